#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "config/ConfigBlock.h"
#include "journal/Assignments.h"
#include "journal/BoxPast.h"
#include "journal/JournalSync.h"
#include "journal/OrderedWorker.h"
#include "journal/StationSettings.h"
#include "journal/WindowVisit.h"
#include "link/DeviceStatus.h"

namespace vek {

// The window's visits in the station's journal, sent to the history, and each box's past told
// when it is identified: what the window does when the station's settings exist. Its handlers
// run on the window's thread; files are read and written by a worker of its own, one task after
// another, and the history is asked in the background, so that nothing here slows a visit. What
// they find reaches the log through the window's event loop.
class StationRecorder : public QObject {
  public:
    using Log = std::function<void(const QString& line, bool red)>;
    // What it asks of the window: a line in its log, and (with the station's assignments turned
    // on) a block written as CONFIGURAR writes, then the box read back.
    struct Window {
        Log log;
        std::function<void(const ConfigBlockBytes&)> write;
        std::function<void()> readBack;
    };

    StationRecorder(journal::StationSettings settings, Window window);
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
    void lookUpAssignment(const QString& identifier);
    // Brings the box in hand to what the history assigns it, once both the assignment and what
    // the box holds are known.
    void applyAssignment();
    void tellPast(const QString& identifier, const journal::BoxPastAnswer& answer);
    void syncChanged(const journal::SyncState& state);
    // Runs work on the worker; what it logs reaches the window's thread.
    void aside(std::function<void()> work);
    void logFromAside(const QString& line, bool red);

    const journal::StationSettings settings_;
    const Window window_;
    const Log& log_ = window_.log;
    journal::WindowVisit visit_;
    journal::BoxPast past_;
    std::optional<journal::BoxPastAnswer> pastOfBox_;  // of the box in hand, once known
    bool comparedConfig_ = false;
    QString syncShown_;
    std::unique_ptr<journal::JournalSync> sync_;
    // The assignments of the boxes in hand, when the station applies them.
    std::unique_ptr<journal::HistoryClient> history_;
    std::unique_ptr<journal::Assignments> assignments_;
    struct Applying {
        std::optional<journal::AssignedProfile> assigned;
        std::optional<EncodedConfig> block;
        std::optional<ConfigBlockBytes> held;  // the box's block, as last read
        enum class Step { Waiting, Writing, Verifying, Done } step = Step::Waiting;
    };
    std::optional<Applying> applying_;
    journal::OrderedWorker worker_;  // journal lines in the order their visits ended
};

}  // namespace vek
