/*
 * Checks the production report's parameters into a ProductionQuery and turns the per-station
 * results the store returns into JSON or CSV for the /api/v1/production route. The route refuses
 * unknown parameters first, then builds the query and CSV form, and only then asks the calling
 * thread's store for the stations. Both outputs round yields and rates: JSON to three decimals,
 * CSV to three or one. JSON also carries ports, first failures and the cycle times of every step a
 * period has. CSV keeps only the visit step's median and p95. periodWords gives a period the label
 * used in words rather than data.
 */
#include "server/ProductionReport.h"

#include <QDate>
#include <QJsonArray>

#include "server/Access.h"
#include "server/ApiForms.h"
#include "server/ThreadStore.h"

namespace vek::history {

namespace {

// With no from, the range is seven days ending at last, both included: to=2026-01-10 gives
// from=2026-01-04, since addDays(1 - 7) steps back six days.
constexpr int kDefaultDays = 7;
constexpr int kLongestDays = 366;

// Only ISO dates are accepted, and an impossible one such as 2026-02-30 is invalid too; the
// refusal names the parameter and quotes its text.
QDate dateOf(const QString& text, const char* name) {
    const QDate date = QDate::fromString(text, Qt::ISODate);
    if (!date.isValid())
        throw Refusal{400, "invalid_parameter",
                      QString("%1=%2 não é uma data; use AAAA-MM-DD").arg(name, text)};
    return date;
}

// A missing time becomes JSON null rather than a missing key, so every step listed has both median
// and p95.
QJsonValue optionalMs(const std::optional<qint64>& ms) {
    return ms ? QJsonValue(*ms) : QJsonValue();
}

// Three decimals: 0.98765 becomes 987.65, rounds to 988, and comes back as 0.988.
double rounded(double value) {
    return std::round(value * 1000) / 1000;
}

// The cycle object holds only the steps this period has durations for, in productionSteps' order.
// day and shift are added only when set, so a station's total, whose day is empty, carries
// neither.
QJsonObject periodJson(const ProductionPeriod& p) {
    QJsonObject cycle;
    for (const QString& step : productionSteps())
        if (p.durations.contains(step))
            cycle.insert(step, QJsonObject{{"median", optionalMs(p.medianMs(step))},
                                           {"p95", optionalMs(p.p95Ms(step))}});
    QJsonObject json{{"visits", p.visits},
                     {"passed", p.passed},
                     {"failed", p.failed},
                     {"visit_yield", rounded(p.visitYield())},
                     {"boxes", p.boxes},
                     {"first_pass_yield", rounded(p.firstPassYield())},
                     {"final_yield", rounded(p.finalYield())},
                     {"retests_per_box", rounded(p.retestsPerBox())},
                     {"working_hours", p.workingHours},
                     {"units_per_hour", rounded(p.unitsPerHour())},
                     {"cycle_ms", cycle}};
    if (!p.day.isEmpty())
        json.insert("day", p.day);
    if (p.shift > 0)
        json.insert("shift", p.shift);
    return json;
}

}  // namespace

ProductionQuery productionQuery(const QString& station, const QString& from, const QString& to,
                                const QString& by) {
    // An empty by means by day; any other word than day or shift is refused before the dates are
    // looked at.
    if (!by.isEmpty() && by != "day" && by != "shift")
        throw Refusal{400, "invalid_parameter",
                      QString("by=%1 não é um valor aceito; use day ou shift").arg(by)};
    // With no to, the range ends on the server's current local date.
    const QDate last = to.isEmpty() ? QDate::currentDate() : dateOf(to, "to");
    const QDate first = from.isEmpty() ? last.addDays(1 - kDefaultDays) : dateOf(from, "from");
    // from equal to to is accepted: a range of one day.
    if (first > last)
        throw Refusal{400, "invalid_parameter", "from vem depois de to: troque as datas"};
    // daysTo counts the days between, so 2024-01-01 to 2024-12-31 (365, a whole leap year) passes
    // and one day more is refused.
    if (first.daysTo(last) >= kLongestDays)
        throw Refusal{
            400, "invalid_parameter",
            QString("de from a to vão mais de %1 dias: peça um ano por vez").arg(kLongestDays)};
    // The dates go out in ISO form again whatever was passed in, and byShift is true only for the
    // exact word shift.
    return {station, first.toString(Qt::ISODate), last.toString(Qt::ISODate), by == "shift"};
}

ProductionQuery productionQueryOf(const Request& req) {
    return productionQuery(param(req, "station"), param(req, "from"), param(req, "to"),
                           param(req, "by"));
}

// The by field is derived from byShift, so a query made with an empty by reports day.
QJsonObject productionJson(const ProductionQuery& query,
                           const std::vector<StationProduction>& stations) {
    QJsonArray list;
    for (const StationProduction& s : stations) {
        QJsonArray periods, ports, failures;
        for (const ProductionPeriod& p : s.periods)
            periods.append(periodJson(p));
        for (const PortCount& port : s.ports)
            ports.append(QJsonObject{{"port", port.port},
                                     {"visits", port.visits},
                                     {"failed", port.failed},
                                     {"stands_out", port.standsOut}});
        for (const FirstFailure& f : s.firstFailures)
            failures.append(
                QJsonObject{{"reason", f.reason}, {"step", f.step}, {"boxes", f.boxes}});
        list.append(QJsonObject{{"station", s.station},
                                {"total", periodJson(s.total)},
                                {"periods", periods},
                                {"ports", ports},
                                {"first_failures", failures}});
    }
    return {{"from", query.from},
            {"to", query.to},
            {"by", query.byShift ? "shift" : "day"},
            {"stations", list}};
}

// The header names fourteen columns; the row lambda below must write exactly fourteen fields in
// the same order, or every later cell shifts.
std::string productionCsv(const std::vector<StationProduction>& stations, const CsvForm& form) {
    std::string out;
    CsvWriter csv(out, form);
    csv.header({"station", "day", "shift", "visits", "passed", "failed", "visit_yield", "boxes",
                "first_pass_yield", "final_yield", "retests_per_box", "units_per_hour",
                "cycle_median_ms", "cycle_p95_ms"});
    // A station's total period has an empty day, so its row reads total in the day column with an
    // empty shift.
    const auto row = [&csv](const QString& station, const ProductionPeriod& p) {
        // A missing time becomes an empty cell, not zero.
        const auto ms = [](const std::optional<qint64>& value) {
            return value ? QString::number(*value) : QString();
        };
        csv.text(station)
            .own(p.day.isEmpty() ? "total" : p.day)
            .own(p.shift > 0 ? QString::number(p.shift) : QString())
            .number(QString::number(p.visits).toStdString())
            .number(QString::number(p.passed).toStdString())
            .number(QString::number(p.failed).toStdString())
            .number(p.visitYield(), 3)
            .number(QString::number(p.boxes).toStdString())
            .number(p.firstPassYield(), 3)
            .number(p.finalYield(), 3)
            .number(p.retestsPerBox(), 3)
            .number(p.unitsPerHour(), 1)
            .number(ms(p.medianMs("visit")).toStdString())
            .number(ms(p.p95Ms("visit")).toStdString())
            .endRow();
    };
    // Each station's day or shift rows come first, then its total row.
    for (const StationProduction& s : stations) {
        for (const ProductionPeriod& p : s.periods)
            row(s.station, p);
        row(s.station, s.total);
    }
    return out;
}

// An empty day marks the whole range. Otherwise the ISO day is rewritten as dd/MM/yyyy:
// "2026-12-10" with shift 1 gives "10/12/2026, turno 1 (…)" with shiftHours' text in the brackets.
QString periodWords(const ProductionPeriod& period) {
    if (period.day.isEmpty())
        return "o período";
    const QString day = QDate::fromString(period.day, Qt::ISODate).toString("dd/MM/yyyy");
    return period.shift > 0 ? QString("%1, turno %2 (%3)")
                                  .arg(day)
                                  .arg(period.shift)
                                  .arg(shiftHours(period.shift))
                            : day;
}

// Registers the route behind guardedRoute with read access. open is passed through to it, and
// sendApiRefusal is given as its refusal handler.
void addProductionRoutes(Router& router, bool open) {
    router.get(
        "/api/v1/production",
        guardedRoute(
            Access::Read, open,
            [](const Request& req, Response& res, const Caller&) {
                // Any parameter not in this list, the CSV form's included, is refused before any
                // work is done.
                requireKnownParams(
                    req, kCsvParams + QStringList{"station", "from", "to", "by", "format"});
                // The query and the CSV form are both parsed before the store is touched, so a bad
                // parameter costs no database work.
                const ProductionQuery query = productionQueryOf(req);
                const CsvForm form = csvFormOf(req);
                // format defaults to json.
                const bool csv = oneOf(req, "format", {"json", "csv"}, "json") == "csv";
                // The store is this worker thread's own connection; see threadStore.
                const std::vector<StationProduction> stations = threadStore().production(query);
                if (!csv)
                    return sendJson(res, productionJson(query, stations));
                // The CSV goes out as a download named producao.csv.
                res.setHeader("Content-Disposition", "attachment; filename=\"producao.csv\"");
                res.setContent(productionCsv(stations, form), "text/csv; charset=utf-8");
            },
            sendApiRefusal));
}

}  // namespace vek::history
