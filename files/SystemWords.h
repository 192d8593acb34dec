#pragma once

#include <QString>
#include <string>
#include <system_error>

namespace vek {

// A system's error text (as the C library or Qt words it, in English) with the common failures of
// files, disks and connections put in Portuguese ("sem espaço no disco"); other texts pass as they
// are, since a text the system gave is better than none.
QString inOurWords(const QString& systemText);
std::string inOurWords(const std::error_code& code);

}  // namespace vek
