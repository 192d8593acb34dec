/*
 * Tells POSIX files apart by device and inode, through fstat on an open handle or stat on a path.
 */
#include <sys/stat.h>

#include "journal/FileIdentity.h"

namespace vek::journal {

namespace {
FileIdentity fromStat(int result, const struct stat& status) {
    // A failed stat gives an unknown identity, which sameFile counts as the same file, so a path
    // that cannot be examined raises no notice.
    if (result != 0)
        return {};
    return {uint64_t(status.st_dev), uint64_t(status.st_ino), true};
}
}  // namespace

FileIdentity identityOf(const QFile& open) {
    struct stat status {};
    return fromStat(::fstat(open.handle(), &status), status);
}

FileIdentity identityOf(const QString& path) {
    struct stat status {};
    // encodeName gives the path in the system's file name encoding, as stat expects.
    return fromStat(::stat(QFile::encodeName(path).constData(), &status), status);
}

}  // namespace vek::journal
