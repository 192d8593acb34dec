#pragma once

#include <QJsonObject>
#include <string>
#include <vector>

#include "history/CsvField.h"
#include "history/HistoryStore.h"
#include "server/Http.h"

namespace vek::history {

// The days and stations asked for (station, from, to, by=day|shift); by default the last seven
// days. Throws Refusal naming a date that is none or a range that is backwards or too long.
ProductionQuery productionQueryOf(const Request& req);
// The same from the command line's words; the error names the option.
ProductionQuery productionQuery(const QString& station, const QString& from, const QString& to,
                                const QString& by);

QJsonObject productionJson(const ProductionQuery& query,
                           const std::vector<StationProduction>& stations);
// One row per station and day or shift, then each station's whole period.
std::string productionCsv(const std::vector<StationProduction>& stations, const CsvForm& form);
// "10/12/2026" or "10/12/2026, turno 1 (06–14)"; "o período" for the whole.
QString periodWords(const ProductionPeriod& period);

void addProductionRoutes(Router& router, bool open);

}  // namespace vek::history
