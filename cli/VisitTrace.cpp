/*
 * Fills one VisitRecord as a visit to a box goes on. The constructor stamps the operator, the UTC
 * time, the tool version, the port and the profile. The visit's code then reports identity,
 * firmware, the steps begun and the blocks read, held or written. succeeded or failed then closes
 * the record with its result and duration.
 */
#include "cli/VisitTrace.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <algorithm>

#include "cli/ExitCode.h"
#include "config/Profile.h"
#include "serial/EnumComPorts.h"

namespace vek {

// Busy alone is not enough: a port that turned busy after a box on it was identified still counts
// as that box's visit.
bool portHeldElsewhere(const VisitRecord& visit) {
    return visit.reason == "port_busy" && visit.identifier.empty();
}

VisitTrace::VisitTrace(const std::string& port, const std::string& profile,
                       const std::string& operatorName)
    : started_(std::chrono::steady_clock::now()) {
    visit_.operatorName = operatorName;
    // Wall-clock UTC for the record; the duration is measured separately from the steady clock in
    // started_.
    visit_.time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    visit_.toolVersion = VEK_VERSION;
    reachedOn(port);
    visit_.profile = profile;
}

void VisitTrace::reachedOn(const std::string& port) {
    visit_.port = port;
    visit_.stableName = StableName(port);
}

void VisitTrace::identified(const DeviceInfo& info) {
    visit_.identifier = identifierText(info.id, '-');
    visit_.hardwareType = info.version[0];
    // Before and after start equal, so a visit without an update shows no change; firmwareNow
    // overwrites only the after.
    visit_.firmwareBefore = visit_.firmwareAfter = versionText(info.version);
}

void VisitTrace::firmwareNow(const DeviceInfo& info) {
    visit_.firmwareAfter = versionText(info.version);
}

void VisitTrace::begin(const char* step) {
    visit_.actions.push_back(step);
    steps_.begin(step, visit_.stepMs);
}

void VisitTrace::blockRead(const ConfigBlockBytes& block) {
    // A read sets before and after together; blockHeld later moves only the after, and block is
    // left to blockWritten or blockUnchanged.
    visit_.blockBefore = visit_.blockAfter = blockHash(block);
    visit_.configBefore = visit_.configAfter = storedPanel(block);
}

void VisitTrace::blockHeld(const ConfigBlockBytes& block) {
    visit_.blockAfter = blockHash(block);
    visit_.configAfter = storedPanel(block);
}

void VisitTrace::blockWritten(const ConfigBlockBytes& block) {
    visit_.block = blockHash(block);
}

const VisitRecord& VisitTrace::succeeded() {
    // A box that was written to was serviced, even with what it held already.
    const auto& steps = visit_.actions;
    // Actions identify, read, verify give "current"; identify, write, verify give "serviced".
    const bool wrote = std::find(steps.begin(), steps.end(), "upload") != steps.end() ||
                       std::find(steps.begin(), steps.end(), "write") != steps.end();
    visit_.result = wrote ? "serviced" : "current";
    if (visit_.assignment.contains("id"))
        visit_.assignment.insert("applied", true);
    finish();
    return visit_;
}

const VisitRecord& VisitTrace::failed(std::exception_ptr failure, const BoxLink* link) {
    visit_.result = "failed";
    try {
        // The catch clauses are tried in order, so std::exception takes only what the more
        // specific clauses above it do not.
        std::rethrow_exception(failure);
    } catch (const CommandFailure& error) {
        visit_.reason = error.id();
        visit_.error = error.what();
    } catch (const LinkError& error) {
        visit_.reason = "link_failed";
        visit_.error = error.title() + ": " + error.what();
    } catch (const Interrupted&) {
        // Interruption replaces the failed result and leaves reason unset.
        visit_.result = "interrupted";
        visit_.error = "interrompido";
    } catch (const std::exception& error) {
        // Out of memory or threads: this visit fails, the others go on.
        visit_.reason = "internal_error";
        visit_.error = error.what();
    }
    if (visit_.assignment.contains("id")) {
        visit_.assignment.insert("applied", false);
        visit_.assignment.insert("why", QString::fromStdString("a visita falhou: " + visit_.error));
    }
    // A step begun after the identification stopped short: where, by the transfer's packets.
    if (link && visit_.actions.size() > 1) {
        const TransferState& reached = link->transferState();
        visit_.stoppedAt = StoppedAt{visit_.actions.back(), reached.PacketNo, reached.PacketCount};
    }
    finish();
    return visit_;
}

// Closes the last step's timing and takes seconds from the steady clock, so clock changes during
// the visit do not skew it.
void VisitTrace::finish() {
    steps_.end(visit_.stepMs);
    visit_.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

}  // namespace vek
