#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "config/ConfigBlock.h"
#include "journal/BoxPast.h"
#include "journal/JournalSync.h"
#include "journal/StationSettings.h"
#include "journal/WindowVisit.h"
#include "link/DeviceStatus.h"

namespace vek {

// The window's visits in the station's journal, sent to the history, and each box's past told
// when it is identified: what the window does when the station's settings exist. It keeps to the
// window's thread; the sync's news reach the log through its event loop. Nothing here slows a
// visit: lines are written when it ends, the history is asked in the background.
class StationRecorder : public QObject {
  public:
    using Log = std::function<void(const QString& line, bool red)>;

    StationRecorder(journal::StationSettings settings, Log log);
    ~StationRecorder() override;

    void portOpened(const std::string& port);
    void boxIdentified(const DeviceInfo& info);
    void stepBegun(const char* step);
    void uploadCompleted();
    void configRead(const ConfigBlockBytes& block);
    void configWritten(const ConfigBlockBytes& block);
    void failed(const std::string& reason, const std::string& error,
                std::optional<journal::StoppedAt> stoppedAt);
    void portClosed(std::optional<journal::StoppedAt> underWay);

  private:
    void record(const journal::VisitRecord& visit);
    void syncChanged(const journal::SyncState& state);

    const journal::StationSettings settings_;
    const Log log_;
    journal::WindowVisit visit_;
    journal::BoxPast past_;
    std::optional<journal::BoxPastAnswer> pastOfBox_;  // of the box in hand, once known
    bool comparedConfig_ = false;
    QString syncShown_;
    std::unique_ptr<journal::JournalSync> sync_;
};

}  // namespace vek
