#pragma once

#include <QJsonObject>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/ConfigBlock.h"
#include "config/ConfigPanel.h"

namespace vek::journal {

// Where a visit stopped short: the step under way and the packet it had reached.
struct StoppedAt {
    std::string step;  // "upload", "read", "write" or "verify"
    uint32_t packet = 0, packets = 0;
};

// One visit of a box, by vekctl or by the window, as its journal line says it.
struct VisitRecord {
    std::string tool = "vekctl";  // what made the visit: "vekctl" or "vektool", the window
    std::string operatorName;     // who did it
    std::string time;             // the visit's start, ISO 8601 UTC
    std::string toolVersion;
    std::string port, stableName, identifier;
    int hardwareType = -1;  // -1: not identified
    std::string firmwareBefore, firmwareAfter;
    std::string profile;
    std::string block;  // SHA-256 of the block written, or "unchanged"
    // SHA-256 of the block read before any write, and of the block held after the visit, with
    // the configuration each holds, as a profile's fields
    std::string blockBefore, blockAfter;
    std::optional<PanelValues> configBefore, configAfter;
    // The assignment the visit followed: its id and profile's version, whether it was applied
    // (read back equal) and, when not, why; empty when the visit followed none.
    QJsonObject assignment;
    std::vector<std::string> actions;       // the steps begun, in order
    std::map<std::string, int64_t> stepMs;  // how long each step took, in milliseconds
    std::optional<StoppedAt> stoppedAt;
    std::string result;  // "serviced", "current", "failed" or "interrupted"
    std::string reason;  // why it failed, a stable identifier
    std::string error;   // the error's text
    double seconds = 0;
};

// How long a visit's steps take: identify from the visit's start, then each step until the next
// begins or the visit ends.
class StepClock {
  public:
    StepClock();
    // A step begins, ending the one under way; the same step again goes on.
    void begin(const std::string& step, std::map<std::string, int64_t>& into);
    void end(std::map<std::string, int64_t>& into);

  private:
    using Clock = std::chrono::steady_clock;
    std::string step_ = "identify";
    Clock::time_point since_;
};

// The visit's own fields, as its journal line holds them besides its place in the journal; every
// text within what the history takes.
QJsonObject visitFields(const VisitRecord& visit);

// SHA-256 of a configuration block, in hex, as a line names it.
std::string blockHash(const ConfigBlockBytes& block);

// The host's name, the station's name unless it is given one.
std::string defaultStationName();
// The system's name of the user running the program, the operator unless one is given.
std::string defaultOperatorName();

}  // namespace vek::journal
