#pragma once

#include <QByteArray>
#include <string>

#include "history/CsvField.h"
#include "history/HistoryStore.h"

namespace vek::history {

void appendVisitCsvHeader(CsvWriter& csv);
// Appends the row of a stored visit: its line's fields, its time and when the server received it.
void appendVisitCsvRow(CsvWriter& csv, const StoredVisit& visit);

}  // namespace vek::history
