#include "journal/FileIdentity.h"

namespace vek::journal {

// The journal's writer shares its file for reading only: Windows refuses to rename or replace
// it while a station runs, so there is nothing to notice.
FileIdentity identityOf(const QFile&) {
    return {};
}

FileIdentity identityOf(const QString&) {
    return {};
}

}  // namespace vek::journal
