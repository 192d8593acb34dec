#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config/ConfigBlock.h"
#include "journal/VisitRecord.h"
#include "link/DeviceStatus.h"

namespace vek::journal {

// A visit of the window, told by its handlers as it goes: a box identified on a port, until the
// port closes or another box is identified there. It ends serviced when firmware or a
// configuration was written, current when nothing was, failed when its last transfer or read
// failed, interrupted when the port closed under one.
class WindowVisit {
  public:
    WindowVisit(std::string operatorName, std::string toolVersion);

    void portOpened(const std::string& port);
    // The visit that another box's identification ended, to be recorded.
    std::optional<VisitRecord> boxIdentified(const DeviceInfo& info);
    void stepBegun(const std::string& step);  // "upload", "read", "write"
    void uploadCompleted();
    void configRead(const ConfigBlockBytes& block);
    void configWritten(const ConfigBlockBytes& block);
    void failed(const std::string& reason, const std::string& error,
                std::optional<StoppedAt> stoppedAt);
    // The assignment the visit follows, and whether it was applied (read back equal) or why not.
    void following(const QJsonObject& assignment);
    void assignmentApplied(bool applied, const QString& why = {});
    // The visit as the port closes (nothing when no box was identified); underWay is where the
    // transfer or read running then stood.
    std::optional<VisitRecord> portClosed(std::optional<StoppedAt> underWay);

    // The box of the visit under way, empty when none.
    const std::string& identifier() const;

  private:
    std::optional<VisitRecord> finish(std::optional<StoppedAt> underWay);

    const std::string operator_, toolVersion_;
    std::string port_;
    std::optional<VisitRecord> visit_;
    std::chrono::steady_clock::time_point started_;
    StepClock steps_;          // from the port's opening
    bool wrote_ = false;       // firmware or a configuration written
    bool failedLast_ = false;  // the last transfer or read failed
};

}  // namespace vek::journal
