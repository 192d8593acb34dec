#pragma once

#include <QStringList>
#include <chrono>
#include <string>
#include <vector>

#include "cli/BoxAccess.h"
#include "cli/StationOutput.h"
#include "config/ConfigBlock.h"
#include "journal/Assignments.h"

namespace vek {

struct StationOptions {
    std::string profileName;
    EncodedConfig block;             // the profile, checked and encoded
    std::vector<std::string> ports;  // the ports named; with all, every USB port present
    bool all = false;
    bool watch = false;
    std::string recordFile;    // none when empty
    std::string station;       // the name its record lines carry
    std::string operatorName;  // who works at it
    QStringList servers;       // the history's servers the record's lines go to; none when empty
    QString token;
    // With --assigned: each box gets what the history assigns it; a box with none gets block
    // (unassignedGetsProfile) or is left as it is.
    journal::Assignments* assignments = nullptr;
    bool unassignedGetsProfile = false;
    int jobs = 64;
    std::chrono::milliseconds wait = kDefaultStatusWait;
};

// The provisioning station: each box identified, its firmware brought up to date, the profile
// written unless the box holds it already, read back and verified, and the visit recorded. Ports
// are serviced in parallel, each on a thread of its own, at most jobs at once, their transfers and
// reads paced together on one more thread. With watch it runs until stop, servicing each box once
// per plug-in. Returns the exit code: all succeeded, some failed, or interrupted.
int provision(const StationOptions& options, StationOutput& out, const TComSignal& stop);

}  // namespace vek
