#pragma once

#include <QFile>
#include <QString>
#include <cstdint>

namespace vek::journal {

// Which file a name or an open handle leads to, so that a journal renamed or replaced under a
// running program is noticed.
struct FileIdentity {
    uint64_t device = 0, node = 0;
    bool known = false;
};

FileIdentity identityOf(const QFile& open);
FileIdentity identityOf(const QString& path);
// Unknown identities (a system that cannot tell) count as the same file.
inline bool sameFile(const FileIdentity& a, const FileIdentity& b) {
    return !a.known || (b.known && a.device == b.device && a.node == b.node);
}

}  // namespace vek::journal
