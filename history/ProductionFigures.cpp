/*
 * Turns parsed journal lines into production facts and computes figures from the stored counts.
 * productionFactsOf gives each line its station-local day, hour and shift, its pass or fail, and
 * its step durations. durationBucket turns a duration into a logarithmic bucket, and bucketMs and
 * percentileMs turn buckets back into approximate times. markPortsThatStandOut flags a port whose
 * failure rate exceeds the other ports' by three standard errors. ProductionPeriod's yields are
 * ratios that read 0 when their base is 0.
 */
#include "history/ProductionFigures.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <cmath>

namespace vek::history {

namespace {

// Bucket b holds durations from 1.05^(b-1) up to 1.05^b ms, so each bucket spans 5%. A duration of
// 1000 ms falls in bucket 142, which reads back as about 996 ms.
constexpr double kBucketWidth = 1.05;
constexpr int kDayShiftStart = 6, kEveningShiftStart = 14, kNightShiftStart = 22;

// "-03:00" as seconds east of UTC; anything else as UTC.
int offsetSeconds(const QString& utcOffset) {
    // Any text that is not exactly a sign followed by hh:mm is read as 0, that is, UTC.
    if (utcOffset.size() != 6 || (utcOffset[0] != '+' && utcOffset[0] != '-') ||
        utcOffset[3] != ':')
        return 0;
    const int seconds = utcOffset.mid(1, 2).toInt() * 3600 + utcOffset.mid(4, 2).toInt() * 60;
    return utcOffset[0] == '-' ? -seconds : seconds;
}

}  // namespace

// Shift 3 runs from 22 to 06, so hours 0 to 5 belong to the night shift of the day before, which
// the bool flags.
std::pair<int, bool> shiftOfHour(int hour) {
    if (hour < kDayShiftStart)
        return {3, true};
    if (hour < kEveningShiftStart)
        return {1, false};
    return {hour < kNightShiftStart ? 2 : 3, false};
}

QString shiftHours(int shift) {
    static const char* const kHours[] = {"", "06–14", "14–22", "22–06"};
    return shift >= 1 && shift <= 3 ? QString::fromUtf8(kHours[shift]) : QString();
}

// At 01:30Z with an offset of -03:00, the local time is 22:30 of the previous day, which falls in
// shift 3 of that previous day.
WorkingTime workingTimeOf(const QString& timeUtc, const QString& utcOffset) {
    const QDateTime local =
        QDateTime::fromString(timeUtc, Qt::ISODateWithMs).toOffsetFromUtc(offsetSeconds(utcOffset));
    WorkingTime at;
    at.day = local.date().toString(Qt::ISODate);
    at.hour = local.time().hour();
    const auto [shift, dayBefore] = shiftOfHour(at.hour);
    at.shift = shift;
    at.shiftDay = dayBefore ? local.date().addDays(-1).toString(Qt::ISODate) : at.day;
    return at;
}

ProductionFacts productionFactsOf(const JournalLine& line) {
    ProductionFacts facts;
    facts.at = workingTimeOf(line.time, line.chain.utcOffset);
    facts.port = line.fields.value("port").toString();
    // current counts as passed just as serviced does; interrupted is neither passed nor failed.
    facts.passed = line.result == "serviced" || line.result == "current";
    facts.failed = line.result == "failed";
    if (facts.failed) {
        facts.failReason = line.fields.value("reason").toString();
        // Without a stopped_at step, the last action in the list names the failing step.
        facts.failStep = line.fields.value("stopped_at").toObject().value("step").toString();
        const QJsonArray actions = line.fields.value("actions").toArray();
        if (facts.failStep.isEmpty() && !actions.isEmpty())
            facts.failStep = actions.last().toString();
    }
    // The whole visit's duration is stored under the step named visit, in ms: 12.3456 s gives
    // 12346.
    if (line.durationSeconds > 0)
        facts.stepMs["visit"] = qRound64(line.durationSeconds * 1000);
    const QJsonObject steps = line.fields.value("step_ms").toObject();
    for (auto step = steps.begin(); step != steps.end(); ++step)
        if (step.value().isDouble())
            facts.stepMs[step.key()] = step.value().toInteger();
    return facts;
}

int durationBucket(qint64 ms) {
    // Durations of 0 or less go to bucket 0, which bucketMs reads back as 0.
    return ms <= 0 ? 0 : 1 + int(std::floor(std::log(double(ms)) / std::log(kBucketWidth)));
}

qint64 bucketMs(int bucket) {
    return bucket <= 0 ? 0 : qRound64(std::pow(kBucketWidth, double(bucket) - 0.5));
}

// Returns the time of the first bucket whose running count reaches share of the total. Counts
// {10:1, 20:2, 30:1} with share 0.5 give a wanted count of 2; the running count goes 1 and then 3,
// so the result is bucket 20.
std::optional<qint64> percentileMs(const std::map<int, qint64>& countsByBucket, double share) {
    qint64 total = 0;
    for (const auto& [bucket, count] : countsByBucket)
        total += count;
    if (total == 0)
        return std::nullopt;
    const double wanted = share * double(total);
    qint64 below = 0;
    for (const auto& [bucket, count] : countsByBucket) {
        below += count;
        if (double(below) >= wanted)
            return bucketMs(bucket);
    }
    // Reached only when share is above 1.
    return bucketMs(countsByBucket.rbegin()->first);
}

// Compares each port's failure rate with the pooled rate of all other ports. A port with 10
// failures in 100 visits, against others with 10 in 900, has z = 0.0889 / 0.0148, about 6, so it
// stands out.
void markPortsThatStandOut(std::vector<PortCount>& ports) {
    constexpr double kStandardErrors = 3.0;
    constexpr qint64 kLeastFailures = 3;
    qint64 visits = 0, failed = 0;
    for (const PortCount& port : ports) {
        visits += port.visits;
        failed += port.failed;
    }
    for (PortCount& port : ports) {
        const qint64 otherVisits = visits - port.visits, otherFailed = failed - port.failed;
        // Ports with fewer than 3 failures, with no visits, or with no visits at other ports keep
        // their standsOut as it was.
        if (port.failed < kLeastFailures || otherVisits == 0 || port.visits == 0)
            continue;
        const double rate = double(port.failed) / double(port.visits);
        const double otherRate = double(otherFailed) / double(otherVisits);
        const double pooled = double(failed) / double(visits);
        const double error = std::sqrt(pooled * (1 - pooled) *
                                       (1.0 / double(port.visits) + 1.0 / double(otherVisits)));
        port.standsOut = error > 0 && (rate - otherRate) / error >= kStandardErrors;
    }
}

}  // namespace vek::history

namespace vek::history {

namespace {

// A whole of zero gives 0 rather than a division by zero.
double share(qint64 part, qint64 whole) {
    return whole == 0 ? 0.0 : double(part) / double(whole);
}

}  // namespace

double ProductionPeriod::visitYield() const {
    return share(passed, visits);
}

double ProductionPeriod::firstPassYield() const {
    return share(firstPassed, boxes);
}

double ProductionPeriod::finalYield() const {
    return share(finallyPassed, boxes);
}

// Extra visits per box beyond its first: a box seen twice adds 1.
double ProductionPeriod::retestsPerBox() const {
    return share(boxVisits - boxes, boxes);
}

double ProductionPeriod::unitsPerHour() const {
    return share(passed, workingHours);
}

std::optional<qint64> ProductionPeriod::medianMs(const QString& step) const {
    const auto counts = durations.find(step);
    return counts == durations.end() ? std::nullopt : percentileMs(counts->second, 0.5);
}

std::optional<qint64> ProductionPeriod::p95Ms(const QString& step) const {
    const auto counts = durations.find(step);
    return counts == durations.end() ? std::nullopt : percentileMs(counts->second, 0.95);
}

// Durations are merged bucket by bucket, so the percentiles of a total come from every period's
// counts. day and shift are left as they are.
void ProductionPeriod::add(const ProductionPeriod& other) {
    visits += other.visits;
    passed += other.passed;
    failed += other.failed;
    boxes += other.boxes;
    firstPassed += other.firstPassed;
    finallyPassed += other.finallyPassed;
    boxVisits += other.boxVisits;
    workingHours += other.workingHours;
    for (const auto& [step, counts] : other.durations)
        for (const auto& [bucket, count] : counts)
            durations[step][bucket] += count;
}

const std::vector<QString>& productionSteps() {
    static const std::vector<QString> kSteps{"visit", "identify", "upload",
                                             "read",  "write",    "verify"};
    return kSteps;
}

}  // namespace vek::history
