#pragma once

#include <QStringList>
#include <chrono>
#include <string>
#include <vector>

#include "cli/BoxAccess.h"
#include "cli/Output.h"

namespace vek {

// A command line, parsed: the command and its words, and the options given.
struct Invocation {
    QStringList words;  // "config", "get", ...; the positional arguments follow the command
    std::string port;   // -p, or VEKCTL_PORT
    std::vector<std::string> ports;  // every -p given, for provision
    std::string output;
    std::string raw;
    bool force = false;
    bool downgrade = false;    // update: a box with newer firmware gets the carried one
    bool oldFirmware = false;  // config set: writes to a box whose firmware is due
    bool probe = false;
    // provision and report
    std::string profile;
    std::string record;        // the journal that provision, update and config set append to
    std::string station;       // the name the journal's lines carry
    std::string operatorName;  // who does the visits
    QStringList servers;       // the history's servers (--sync, --to, VEKCTL_SYNC), first to answer
    // Where a box's past is looked up: the journal and servers given or set up for the station,
    // whether or not this command records.
    std::string historyJournal;
    QStringList historyServers;
    std::string fromHistory, atVisit;  // config get --from-history BOX [--at VISIT]
    std::string visit;                 // certificate --visit VISIT, or --last
    bool last = false;
    std::string journal;  // certificate: the journal to look in, when not the station's
    QString token;        // the station's token there
    bool resendRefused = false;
    bool assigned = false;            // provision: what the history assigns each box
    std::string unassigned = "skip";  // provision --assigned: what a box with none gets
    bool all = false;
    bool watch = false;
    bool csv = false;
    int jobs = 64;
    std::chrono::milliseconds wait = kDefaultStatusWait;
};

// Fills what the command line left out (the journal for commands that record, the servers,
// the token, the station and operator names) from the station's settings, then the defaults; a
// spoiled settings file is told and left aside.
void withStationSettings(Invocation& inv, const std::string& command, Output& out);

// Runs one command and returns its exit code; failures come as CommandFailure, Ctrl-C as
// Interrupted, misuse as CommandFailure with kExitUsage.
int runCommand(const Invocation& invocation, Output& out, const TComSignal& stop);

}  // namespace vek
