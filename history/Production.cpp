// The production figures: kept with every insert, read back by station and day or shift.
#include <QSqlQuery>
#include <algorithm>
#include <tuple>

#include "history/HistoryStore.h"
#include "history/StoreText.h"

namespace vek::history {

namespace {

// One box at one station, as the batch saw it: its first and last visits, how many, and its
// first failure.
struct StationBox {
    // Times are the UTC text of JournalLine::time, so plain string comparison orders them. An
    // empty failTime means no failure has been seen.
    QString firstTime, firstDay, lastTime, failTime, failReason, failStep;
    // The station-local hour of the first visit, taken from workingTimeOf like firstDay.
    int firstHour = 0;
    bool firstPassed = false, lastPassed = false;
    // Visits of this box at this station in the batch, summed with stored visits on merge.
    qint64 visits = 0;
};

// Station, day and hour; station, day and port.
using HourKey = std::tuple<QString, QString, int>;
using PortKey = std::tuple<QString, QString, QString>;

// passed and failed are added from the facts' flags, so an interrupted visit counts only in
// visits.
struct Tally {
    qint64 visits = 0, passed = 0, failed = 0;
    void add(const ProductionFacts& facts) {
        ++visits;
        passed += facts.passed;
        failed += facts.failed;
    }
};

// Station, day, shift's day, shift, step and bucket.
using DurationKey = std::tuple<QString, QString, QString, int, QString, int>;

// Keeps one box's earliest visit, latest visit and earliest failure, whatever order the batch
// lists its lines in.
void seeVisit(StationBox& box, const JournalLine& line, const ProductionFacts& facts) {
    // The post-increment makes the first visit seen always set the first fields. Times 10:05,
    // 09:50 and 10:20 leave 09:50 as first and 10:20 as last.
    if (box.visits++ == 0 || line.time < box.firstTime) {
        box.firstTime = line.time;
        box.firstDay = facts.at.day;
        box.firstHour = facts.at.hour;
        box.firstPassed = facts.passed;
    }
    // Ties go to the line seen later because of >=. An empty lastTime sorts below any time, so the
    // first visit sets it.
    if (line.time >= box.lastTime) {
        box.lastTime = line.time;
        box.lastPassed = facts.passed;
    }
    // Only a failed result records a failure; an interrupted visit does not.
    if (facts.failed && (box.failTime.isEmpty() || line.time < box.failTime)) {
        box.failTime = line.time;
        box.failReason = facts.failReason;
        box.failStep = facts.failStep;
    }
}

// The period a row of the station's own day and hour falls in.
std::pair<QString, int> periodOf(const QString& day, int hour, bool byShift) {
    // By day, every row gets shift 0, so all hours of a day merge into one period.
    if (!byShift)
        return {day, 0};
    // Hours before 06 belong to the night shift that began the day before: hour 3 of a day goes to
    // shift 3 of the previous day.
    const auto [shift, dayBefore] = shiftOfHour(hour);
    return {dayBefore ? QDate::fromString(day, Qt::ISODate).addDays(-1).toString(Qt::ISODate) : day,
            shift};
}

}  // namespace

// Aggregates the batch in memory first and then writes each table once. Keys repeated within the
// batch become one row, and the ON CONFLICT clauses merge rows across batches.
void HistoryStore::updateProduction(const std::vector<BoxSeen>& visits) {
    // Keyed by station and identifierKey, so the different spellings of one box's identifier share
    // a row.
    std::map<std::pair<QString, QString>, StationBox> boxes;
    std::map<HourKey, Tally> hours;
    std::map<PortKey, Tally> ports;
    std::map<DurationKey, qint64> durations;
    for (const BoxSeen& seen : visits) {
        const JournalLine& line = *seen.line;
        const ProductionFacts facts = productionFactsOf(line);
        // Lines without an identifier still count in hours, ports and durations, but not in
        // station_boxes.
        if (!line.identifier.isEmpty())
            seeVisit(boxes[{seen.station, identifierKey(line.identifier)}], line, facts);
        hours[{seen.station, facts.at.day, facts.at.hour}].add(facts);
        ports[{seen.station, facts.at.day, facts.port}].add(facts);
        // The key holds both the calendar day and the shift's day, so durations can be read back
        // either by day or by shift.
        for (const auto& [step, ms] : facts.stepMs)
            ++durations[{seen.station, facts.at.day, facts.at.shiftDay, facts.at.shift, step,
                         durationBucket(ms)}];
    }
    std::vector<QVariantList> rows;
    // The values must follow the order of the column list passed to insertRows below.
    for (const auto& [key, box] : boxes)
        rows.push_back({text(key.first), text(key.second), text(box.firstTime), text(box.firstDay),
                        box.firstHour, int(box.firstPassed), text(box.lastTime),
                        int(box.lastPassed), box.visits, text(box.failTime), text(box.failReason),
                        text(box.failStep)});
    // Merged whatever order batches arrive in: the earliest visit stays first, the latest last.
    insertRows("station_boxes",
               {{"station", "text"},
                {"identifier_key", "text"},
                {"first_time", "text"},
                {"first_day", "text"},
                {"first_hour", "integer"},
                {"first_passed", "integer"},
                {"last_time", "text"},
                {"last_passed", "integer"},
                {"visits", "bigint"},
                {"fail_time", "text"},
                {"fail_reason", "text"},
                {"fail_step", "text"}},
               "ON CONFLICT (station, identifier_key) DO UPDATE SET"
               " first_day = CASE WHEN excluded.first_time < station_boxes.first_time"
               " THEN excluded.first_day ELSE station_boxes.first_day END,"
               " first_hour = CASE WHEN excluded.first_time < station_boxes.first_time"
               " THEN excluded.first_hour ELSE station_boxes.first_hour END,"
               " first_passed = CASE WHEN excluded.first_time < station_boxes.first_time"
               " THEN excluded.first_passed ELSE station_boxes.first_passed END,"
               " first_time = CASE WHEN excluded.first_time < station_boxes.first_time"
               " THEN excluded.first_time ELSE station_boxes.first_time END,"
               " last_passed = CASE WHEN excluded.last_time >= station_boxes.last_time"
               " THEN excluded.last_passed ELSE station_boxes.last_passed END,"
               " last_time = CASE WHEN excluded.last_time >= station_boxes.last_time"
               " THEN excluded.last_time ELSE station_boxes.last_time END,"
               " visits = station_boxes.visits + excluded.visits,"
               " fail_reason = CASE WHEN excluded.fail_time <> '' AND (station_boxes.fail_time = ''"
               " OR excluded.fail_time < station_boxes.fail_time) THEN excluded.fail_reason"
               " ELSE station_boxes.fail_reason END,"
               " fail_step = CASE WHEN excluded.fail_time <> '' AND (station_boxes.fail_time = ''"
               " OR excluded.fail_time < station_boxes.fail_time) THEN excluded.fail_step"
               " ELSE station_boxes.fail_step END,"
               " fail_time = CASE WHEN excluded.fail_time <> '' AND (station_boxes.fail_time = ''"
               " OR excluded.fail_time < station_boxes.fail_time) THEN excluded.fail_time"
               " ELSE station_boxes.fail_time END",
               rows);
    // rows is reused for each table, and clearing it keeps one table's rows out of the next.
    rows.clear();
    for (const auto& [key, tally] : hours) {
        const auto& [station, day, hour] = key;
        rows.push_back({text(station), text(day), hour, tally.visits, tally.passed, tally.failed});
    }
    // Counts from different batches add up. Each row of one station, day and hour is what
    // production counts as one working hour.
    insertRows("hour_counts",
               {{"station", "text"},
                {"day", "text"},
                {"hour", "integer"},
                {"visits", "bigint"},
                {"passed", "bigint"},
                {"failed", "bigint"}},
               "ON CONFLICT (day, station, hour) DO UPDATE SET"
               " visits = hour_counts.visits + excluded.visits,"
               " passed = hour_counts.passed + excluded.passed,"
               " failed = hour_counts.failed + excluded.failed",
               rows);
    rows.clear();
    for (const auto& [key, tally] : ports) {
        const auto& [station, day, port] = key;
        rows.push_back({text(station), text(day), text(port), tally.visits, tally.failed});
    }
    // passed is not kept per port; only visits and failed feed markPortsThatStandOut.
    insertRows("port_counts",
               {{"station", "text"},
                {"day", "text"},
                {"port", "text"},
                {"visits", "bigint"},
                {"failed", "bigint"}},
               "ON CONFLICT (day, station, port) DO UPDATE SET"
               " visits = port_counts.visits + excluded.visits,"
               " failed = port_counts.failed + excluded.failed",
               rows);
    rows.clear();
    for (const auto& [key, count] : durations) {
        const auto& [station, day, shiftDay, shift, step, bucket] = key;
        rows.push_back(
            {text(station), text(day), text(shiftDay), shift, text(step), bucket, count});
    }
    // Each row counts the visits whose step fell in one bucket, and the median and 95th percentile
    // are later read from these counts.
    insertRows("duration_counts",
               {{"station", "text"},
                {"day", "text"},
                {"shift_day", "text"},
                {"shift", "integer"},
                {"step", "text"},
                {"bucket", "integer"},
                {"visits", "bigint"}},
               "ON CONFLICT (day, station, shift_day, shift, step, bucket) DO UPDATE SET"
               " visits = duration_counts.visits + excluded.visits",
               rows);
}

// Reads the tables over the day range and folds their rows into per-station periods, which are
// then totalled. A station appears only if some table holds rows for it.
std::vector<StationProduction> HistoryStore::production(const ProductionQuery& asked) {
    std::map<QString, StationProduction> stations;
    std::map<QString, std::map<std::pair<QString, int>, ProductionPeriod>> periods;
    // Creates the station and its period on first use. The pointer returned stays valid, because
    // std::map nodes do not move when others are inserted.
    const auto periodAt = [&](const QString& station, const std::pair<QString, int>& period) {
        stations[station].station = station;
        ProductionPeriod& p = periods[station][period];
        std::tie(p.day, p.shift) = period;
        return &p;
    };
    // Every query below is bound to the same values, so each must hold the from, to and optional
    // station placeholders in that order.
    const QString stationClause = asked.station.isEmpty() ? QString() : " AND station = ?";
    // Both ends of the day range are inclusive, compared as ISO date text, which sorts like the
    // dates themselves.
    QVariantList values{text(asked.from), text(asked.to)};
    if (!asked.station.isEmpty())
        values << asked.station;
    const auto read = [&](const QString& sql, const std::function<void(const QSqlQuery&)>& row) {
        runReading(prepared(sql), values, row);
    };
    read(
        "SELECT station, day, hour, SUM(visits), SUM(passed), SUM(failed) FROM hour_counts"
        " WHERE day >= ? AND day <= ?" +
            stationClause + " GROUP BY station, day, hour",
        [&](const QSqlQuery& row) {
            // Hours are regrouped into periods here and not in SQL, because an hour's shift needs
            // shiftOfHour.
            ProductionPeriod* p =
                periodAt(row.value(0).toString(),
                         periodOf(row.value(1).toString(), row.value(2).toInt(), asked.byShift));
            p->visits += row.value(3).toLongLong();
            p->passed += row.value(4).toLongLong();
            p->failed += row.value(5).toLongLong();
            // Each hour row that exists had at least one visit, so unitsPerHour is passed visits
            // per hour that had work.
            ++p->workingHours;
        });
    // Boxes are counted by the day and hour of their first visit at the station. A box retested
    // later counts once, in its first period, with all its visits in boxVisits there.
    read(
        "SELECT station, first_day, first_hour, COUNT(*), SUM(first_passed), SUM(last_passed),"
        " SUM(visits) FROM station_boxes WHERE first_day >= ? AND first_day <= ?" +
            stationClause + " GROUP BY station, first_day, first_hour",
        [&](const QSqlQuery& row) {
            ProductionPeriod* p =
                periodAt(row.value(0).toString(),
                         periodOf(row.value(1).toString(), row.value(2).toInt(), asked.byShift));
            p->boxes += row.value(3).toLongLong();
            p->firstPassed += row.value(4).toLongLong();
            p->finallyPassed += row.value(5).toLongLong();
            p->boxVisits += row.value(6).toLongLong();
        });
    // duration_counts already holds shift_day and shift, so SQL gives the period directly. By day,
    // the shift is the literal 0, which matches periodOf.
    const QString period = asked.byShift ? "shift_day, shift" : "day, 0";
    read("SELECT station, " + period + ", step, bucket, SUM(visits) FROM duration_counts" +
             " WHERE day >= ? AND day <= ?" + stationClause + " GROUP BY station, " +
             (asked.byShift ? "shift_day, shift" : "day") + ", step, bucket",
         [&](const QSqlQuery& row) {
             ProductionPeriod* p =
                 periodAt(row.value(0).toString(), {row.value(1).toString(), row.value(2).toInt()});
             p->durations[row.value(3).toString()][row.value(4).toInt()] +=
                 row.value(5).toLongLong();
         });
    // Ports are summed over the whole range, not per period.
    read(
        "SELECT station, port, SUM(visits), SUM(failed) FROM port_counts"
        " WHERE day >= ? AND day <= ?" +
            stationClause + " GROUP BY station, port ORDER BY station, port",
        [&](const QSqlQuery& row) {
            StationProduction& s = stations[row.value(0).toString()];
            s.station = row.value(0).toString();
            s.ports.push_back(
                {row.value(1).toString(), row.value(2).toLongLong(), row.value(3).toLongLong()});
        });
    // Only boxes with a recorded failure are read, grouped by reason and step, with the most
    // frequent first.
    read(
        "SELECT station, fail_reason, fail_step, COUNT(*) AS n FROM station_boxes"
        " WHERE first_day >= ? AND first_day <= ?" +
            stationClause +
            " AND fail_time <> '' GROUP BY station, fail_reason, fail_step"
            " ORDER BY station, n DESC, fail_reason, fail_step",
        [&](const QSqlQuery& row) {
            StationProduction& s = stations[row.value(0).toString()];
            s.station = row.value(0).toString();
            s.firstFailures.push_back(
                {row.value(1).toString(), row.value(2).toString(), row.value(3).toLongLong()});
        });
    // stations is a std::map, so the result comes out ordered by station name.
    std::vector<StationProduction> found;
    for (auto& [name, station] : stations) {
        // Each period is added to the total before it is moved out; a station's periods come in
        // day and shift order.
        for (auto& [key, p] : periods[name]) {
            station.total.add(p);
            station.periods.push_back(std::move(p));
        }
        // Ports are marked against the sums for the whole range.
        markPortsThatStandOut(station.ports);
        found.push_back(std::move(station));
    }
    return found;
}

}  // namespace vek::history
