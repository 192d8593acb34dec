#pragma once

#include <QString>
#include <QStringList>
#include <string>

namespace vek::testing {

// What a history holds against what the stations' journals hold: the stations' truth.
struct HistoryAudit {
    int journalVisits = 0;     // distinct visits in the journals
    int stored = 0;            // visits the history lists
    int lost = 0;              // visits of the journals the history lacks
    int duplicates = 0;        // listings of a visit beyond its first
    QStringList brokenChains;  // stations whose chains the history finds broken
    QStringList behind;        // journals the history knows it lacks lines of
    QString failure;           // when the history could not be read: why
};

// Reads the visits' CSV and the stations through the API at url (a reader's token, or none on
// an open server) and the journal files.
HistoryAudit auditHistory(const QString& url, const std::string& token,
                          const QStringList& journals);

}  // namespace vek::testing
