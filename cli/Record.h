#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "journal/VisitRecord.h"

namespace vek {

using journal::StoppedAt;
using journal::visitFields;
using journal::VisitRecord;

// What a record holds: the totals by result and the last visit of each box.
struct RecordSummary {
    std::map<std::string, int> totals;             // by result
    std::map<std::string, VisitRecord> lastVisit;  // by identifier
    int visits = 0;
    int skippedLines = 0;  // lines that are no visit (a partial line left by a crash)
};
// CommandFailure kExitFileError when file holds lines but none is a visit: it is no record.
RecordSummary summarizeRecord(const QByteArray& contents, const std::string& file);

// The last visits as CSV, a header and a row per box, for a spreadsheet.
std::string lastVisitsCsv(const RecordSummary& summary);

}  // namespace vek
