/*
 * Turns the window's port and box events into visit records. boxIdentified opens a visit; the
 * step, read, write, failure and assignment events update it. Identifying another box or closing
 * the port finishes the visit into a VisitRecord, which is returned for the caller to journal.
 * wrote_ and failedLast_ carry over the visit and choose its result, and the step clock restarts
 * at each port opening.
 */
#include "journal/WindowVisit.h"

#include <QDateTime>

#include "config/Profile.h"
#include "serial/EnumComPorts.h"

namespace vek::journal {

WindowVisit::WindowVisit(std::string operatorName, std::string toolVersion)
    : operator_(std::move(operatorName)), toolVersion_(std::move(toolVersion)) {}

// Restarting the clock here makes the first box's identify time count from the port's opening.
void WindowVisit::portOpened(const std::string& port) {
    port_ = port;
    steps_ = StepClock();
}

const std::string& WindowVisit::identifier() const {
    // Static, so the returned reference stays valid while no visit is open.
    static const std::string none;
    return visit_ ? visit_->identifier : none;
}

std::optional<VisitRecord> WindowVisit::boxIdentified(const DeviceInfo& info) {
    const std::string identifier = identifierText(info.id, '-');
    // Only firmwareAfter is refreshed here; the visit's start, actions and step timing carry on
    // unchanged.
    if (visit_ && visit_->identifier == identifier) {
        // The same box again, after its upload: what it runs now.
        visit_->firmwareAfter = versionText(info.version);
        return std::nullopt;
    }
    // A different box ends the visit under way first, and that record is returned so the caller
    // can journal it.
    std::optional<VisitRecord> ended = finish(std::nullopt);
    visit_ = VisitRecord{};
    visit_->tool = "vektool";
    visit_->operatorName = operator_;
    visit_->toolVersion = toolVersion_;
    visit_->time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    visit_->port = port_;
    visit_->stableName = StableName(port_);
    visit_->identifier = identifier;
    visit_->hardwareType = info.version[0];
    visit_->firmwareBefore = visit_->firmwareAfter = versionText(info.version);
    visit_->actions.push_back("identify");
    // The identification took from the port's opening, or from the box before on it.
    steps_.begin("identify", visit_->stepMs);
    // Mode 0 marks the visit failed unless a later upload, read or write clears failedLast_.
    if (info.mode == 0) {
        visit_->reason = "operating_mode";
        visit_->error = "o Vek está em modo de operação";
        failedLast_ = true;
    }
    started_ = std::chrono::steady_clock::now();
    return ended;
}

void WindowVisit::stepBegun(const std::string& step) {
    if (!visit_)
        return;
    visit_->actions.push_back(step);
    steps_.begin(step, visit_->stepMs);
}

void WindowVisit::uploadCompleted() {
    wrote_ = true;
    failedLast_ = false;
}

void WindowVisit::configRead(const ConfigBlockBytes& block) {
    if (!visit_)
        return;
    // What the box held before anything was written to it, and what it holds now.
    if (!wrote_ && visit_->blockBefore.empty()) {
        visit_->blockBefore = blockHash(block);
        visit_->configBefore = storedPanel(block);
    }
    visit_->blockAfter = blockHash(block);
    visit_->configAfter = storedPanel(block);
    failedLast_ = false;
}

void WindowVisit::configWritten(const ConfigBlockBytes& block) {
    if (!visit_)
        return;
    visit_->block = visit_->blockAfter = blockHash(block);
    visit_->configAfter = storedPanel(block);
    wrote_ = true;
    failedLast_ = false;
}

void WindowVisit::failed(const std::string& reason, const std::string& error,
                         std::optional<StoppedAt> stoppedAt) {
    if (!visit_)
        return;
    visit_->reason = reason;
    visit_->error = error;
    visit_->stoppedAt = std::move(stoppedAt);
    failedLast_ = true;
}

void WindowVisit::following(const QJsonObject& assignment) {
    if (visit_)
        visit_->assignment = assignment;
}

void WindowVisit::assignmentApplied(bool applied, const QString& why) {
    if (!visit_ || visit_->assignment.isEmpty())
        return;
    visit_->assignment.insert("applied", applied);
    // A successful apply after a failed one removes the earlier why, so an applied assignment
    // never carries one.
    if (!applied)
        visit_->assignment.insert("why", why);
    else
        visit_->assignment.remove("why");
}

std::optional<VisitRecord> WindowVisit::portClosed(std::optional<StoppedAt> underWay) {
    std::optional<VisitRecord> ended = finish(std::move(underWay));
    port_.clear();
    return ended;
}

std::optional<VisitRecord> WindowVisit::finish(std::optional<StoppedAt> underWay) {
    if (!visit_)
        return std::nullopt;
    steps_.end(visit_->stepMs);
    VisitRecord v = std::move(*visit_);
    visit_.reset();
    // A step still under way at closing gives "interrupted". Otherwise a pending failure gives
    // "failed". Otherwise the result is "serviced" when anything was written and "current" when
    // nothing was.
    if (underWay) {
        v.result = "interrupted";
        v.reason.clear();
        // Only a read step is named as such; any other step is reported as a transfer.
        v.error = "a porta foi fechada durante a " +
                  std::string(underWay->step == "read" ? "leitura" : "transferência");
        v.stoppedAt = std::move(underWay);
    } else if (failedLast_) {
        v.result = "failed";
    } else {
        v.result = wrote_ ? "serviced" : "current";
        v.reason.clear();
        v.error.clear();
        v.stoppedAt.reset();
    }
    // An assignment that was followed but never confirmed is recorded as not applied. Its why
    // carries the failure's text when there is one.
    if (v.assignment.contains("id") && !v.assignment.contains("applied")) {
        v.assignment.insert("applied", false);
        v.assignment.insert("why", v.error.empty()
                                       ? "a visita terminou antes de conferir o perfil"
                                       : "a visita falhou: " + QString::fromStdString(v.error));
    }
    // The visit's length counts from the identification, not from the port's opening.
    v.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // Reset so the next box's result does not inherit this visit's write or failure.
    wrote_ = failedLast_ = false;
    return v;
}

}  // namespace vek::journal
