#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "history/JournalLine.h"

namespace vek::history {

// Where a visit falls in its station's working time: the station's own calendar day and hour, and
// the shift it belongs to. Shifts run 06-14, 14-22 and 22-06; a night shift belongs to the day it
// began.
struct WorkingTime {
    QString day;  // "yyyy-MM-dd", the station's
    int hour = 0;
    QString shiftDay;
    int shift = 0;  // 1, 2 or 3
};
WorkingTime workingTimeOf(const QString& timeUtc, const QString& utcOffset);
// "06–14" and the like.
QString shiftHours(int shift);
// The shift an hour of the day belongs to, and whether it began the day before.
std::pair<int, bool> shiftOfHour(int hour);

// What one visit adds to a station's production figures.
struct ProductionFacts {
    WorkingTime at;
    QString port;         // the hub slot's stable name when the line has it, else the port's name
    bool passed = false;  // serviced or already current
    bool failed = false;
    QString failReason, failStep;      // of a failed visit: its reason and the step it stopped in
    std::map<QString, qint64> stepMs;  // "visit" (the whole of it) and each step's own
};
ProductionFacts productionFactsOf(const JournalLine& line);

// Durations counted in buckets about 5 % wide, so that medians and 95th percentiles come from
// counts kept with each insert.
int durationBucket(qint64 ms);
// The duration a bucket stands for (its middle).
qint64 bucketMs(int bucket);
// The duration below which the share of the counted visits lies; nullopt with none counted.
std::optional<qint64> percentileMs(const std::map<int, qint64>& countsByBucket, double share);

struct PortCount {
    QString port;
    qint64 visits = 0, failed = 0;
    bool standsOut = false;
};
// Marks the ports whose failure rate is well above that of the station's other ports taken
// together: a one-sided two-proportion test at about three standard errors, with a few failures
// at least, so that a person looks at them with their counts.
void markPortsThatStandOut(std::vector<PortCount>& ports);

}  // namespace vek::history

namespace vek::history {

// A station's figures over one day, one shift or the whole of the period asked.
struct ProductionPeriod {
    QString day;    // empty for the whole period
    int shift = 0;  // 0 when by day
    qint64 visits = 0, passed = 0, failed = 0;
    qint64 boxes = 0, firstPassed = 0, finallyPassed = 0;  // the boxes first seen in it
    qint64 boxVisits = 0;                                  // all those boxes' visits at the station
    qint64 workingHours = 0;                               // hours with at least one visit
    std::map<QString, std::map<int, qint64>> durations;    // by step ("visit" for the whole)

    double visitYield() const;
    double firstPassYield() const;
    double finalYield() const;
    double retestsPerBox() const;
    double unitsPerHour() const;
    std::optional<qint64> medianMs(const QString& step) const;
    std::optional<qint64> p95Ms(const QString& step) const;
    void add(const ProductionPeriod& other);
};

// A station's first failure of a box: why, and in which step, with how many boxes.
struct FirstFailure {
    QString reason, step;
    qint64 boxes = 0;
};

struct StationProduction {
    QString station;
    std::vector<ProductionPeriod> periods;  // oldest first
    ProductionPeriod total;
    std::vector<PortCount> ports;             // by port
    std::vector<FirstFailure> firstFailures;  // most boxes first
};

struct ProductionQuery {
    QString station;   // empty: every station
    QString from, to;  // the stations' days, "yyyy-MM-dd", both included
    bool byShift = false;
};

// The steps a visit's duration is told in, in the order they run.
const std::vector<QString>& productionSteps();

}  // namespace vek::history
