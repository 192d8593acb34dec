#include "cli/Station.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "cli/ExitCode.h"
#include "cli/Record.h"
#include "cli/Service.h"
#include "cli/SyncText.h"
#include "cli/VisitTrace.h"
#include "config/Profile.h"
#include "journal/JournalSync.h"
#include "journal/JournalWriter.h"
#include "serial/EnumComPorts.h"

namespace vek {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr auto kRescan = std::chrono::milliseconds(250);  // how often a watch lists the ports
// How long the end of a run waits for the history server to take the last lines.
constexpr auto kSyncGrace = std::chrono::seconds(3);

// What every visit shares.
struct Context {
    const StationOptions& options;
    StationOutput& out;
    const TComSignal& stop;
    journal::JournalWriter* record;
    journal::JournalSync* sync;
    std::atomic<bool>& recordFailed;
    PaceLoop& loop;
};

// What one box is to be given: a profile's block (none: the box is left as it is), its name, and
// the assignment the visit follows.
struct Wanted {
    std::optional<EncodedConfig> block;
    std::string profileName;
    QJsonObject assignment;
};

std::optional<EncodedConfig> encodedFields(const QJsonObject& fields) {
    const auto panel = panelOfFields(fields);
    if (!panel)
        return std::nullopt;
    const auto encoded = encodeConfigBlock(*panel);
    if (!std::holds_alternative<EncodedConfig>(encoded))
        return std::nullopt;
    return std::get<EncodedConfig>(encoded);
}

// What the history assigns the box (from what the station kept when it is away), else what the
// station does with a box that has no assignment.
Wanted wantedFor(const std::string& port, const DeviceInfo& info, const Context& c) {
    if (!c.options.assignments)
        return {c.options.block, c.options.profileName, {}};
    const journal::AssignmentAnswer answer =
        c.options.assignments->lookUp(QString::fromStdString(identifierText(info.id, '-')));
    if (!answer.fromHistory)
        c.out.message("vekctl: " + port + ": " + answer.problem.toStdString() +
                      (answer.known ? "; usando a atribuição guardada há " +
                                          std::to_string(answer.ageSeconds / 60) + " min"
                                    : std::string("; nenhuma atribuição guardada deste Vek")));
    if (const auto& assigned = answer.assignment) {
        QJsonObject following{{"id", assigned->id},
                              {"profile", assigned->profileName},
                              {"profile_version", assigned->profileVersion}};
        if (!answer.fromHistory)
            following.insert("cache_age_s", answer.ageSeconds);
        const auto block = encodedFields(assigned->fields);
        if (!block)
            throw CommandFailure(kExitInvalidProfile, "invalid_profile",
                                 "o perfil atribuído " + assigned->profileName.toStdString() +
                                     " não pode ser gravado num Vek");
        return {block, assigned->profileName.toStdString(), following};
    }
    const QString why =
        !answer.known ? "atribuição desconhecida: " + answer.problem : QString("sem atribuição");
    if (answer.known && c.options.unassignedGetsProfile)
        return {c.options.block, c.options.profileName,
                QJsonObject{{"none", true}, {"action", "profile"}}};
    return {std::nullopt, {}, QJsonObject{{"none", true}, {"action", "skip"}, {"why", why}}};
}

// One box's visit, from its port's opening to its record line.
VisitRecord visit(const std::string& port, const Context& c) {
    // A visit that could not be recorded is not begun: the station stops taking boxes.
    if (c.record) {
        try {
            c.record->requireRoom();
        } catch (const journal::JournalError& failure) {
            c.recordFailed = true;
            c.out.message(std::string("vekctl: ") + failure.what());
            VisitRecord untouched;
            untouched.port = port;
            untouched.result = "failed";
            untouched.reason = failure.id();
            return untouched;
        }
    }
    VisitTrace trace(port, c.options.profileName, c.options.operatorName);
    c.out.begin(port);
    const auto progress = [&](uint32_t done, uint32_t total) { c.out.progress(port, done, total); };
    const auto begin = [&](const char* step) {
        trace.begin(step);
        c.out.phase(port, step, trace.record().identifier);
    };
    std::unique_ptr<BoxLink> link;
    VisitRecord v;
    try {
        c.out.phase(port, "identify", "");
        link = openBox(port, c.stop, &c.loop);
        const auto announcement = link->waitForAnnouncement(c.options.wait);
        if (!announcement)
            throw CommandFailure(kExitNoBox, "no_box", "nenhum Vek respondeu");
        if (announcement->status)
            trace.identified(*announcement->status);
        if (announcement->operatingMode())
            throw CommandFailure(kExitOperatingMode, "operating_mode",
                                 "o Vek está em modo de operação");
        DeviceInfo info = *announcement->status;
        trace.begin("identify");
        const DeviceAction action = decideDeviceAction(info.version);
        if (action == DeviceAction::None)
            throw CommandFailure(
                kExitNotSupported, "unknown_hardware",
                "hardware desconhecido (tipo " + std::to_string(info.version[0]) + ")");
        const Wanted wanted = wantedFor(port, info, c);
        trace.following(wanted.assignment);
        trace.profileNamed(wanted.profileName);
        if (action == DeviceAction::UploadFirmware) {
            begin("upload");
            info = uploadFirmware(*link, progress);
            trace.firmwareNow(info);
        }
        begin("read");
        const ConfigBlockBytes stored = link->readConfig(info.configBase, progress);
        trace.blockRead(stored);
        // A box with nothing to be given is only read, for its line.
        if (!wanted.block || stored == wanted.block->block) {
            trace.blockUnchanged();
        } else {
            begin("write");
            writeConfiguration(*link, *wanted.block, progress);
            trace.blockWritten(wanted.block->block);
            begin("verify");
            verifyConfiguration(*link, info.configBase, *wanted.block, progress);
            trace.blockHeld(wanted.block->block);
        }
        v = trace.succeeded();
    } catch (...) {
        v = trace.failed(std::current_exception(), link.get());
    }
    if (c.record && !portHeldElsewhere(v)) {
        try {
            c.record->append(v);
            if (c.sync)
                c.sync->lineAppended();
        } catch (const journal::JournalError& failure) {
            c.recordFailed = true;
            c.out.message(std::string("vekctl: ") + failure.what() +
                          "; nenhuma visita nova começa sem registro");
        }
    }
    c.out.end(v);
    return v;
}

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

int provision(const StationOptions& options, StationOutput& out, const TComSignal& stop) {
    std::unique_ptr<journal::JournalWriter> record;
    if (!options.recordFile.empty()) {
        record = std::make_unique<journal::JournalWriter>(options.recordFile, options.station);
        if (record->hadPartialLine())
            out.message("vekctl: " + options.recordFile +
                        ": a última linha estava incompleta (de uma execução interrompida) e é "
                        "ignorada");
    }
    // The journal is written first; the server being away never holds up a visit.
    std::unique_ptr<journal::JournalSync> sync;
    if (record && !options.servers.isEmpty())
        sync = std::make_unique<journal::JournalSync>(
            journal::SyncSettings{options.recordFile, options.servers, options.token},
            journal::JournalSync::Listeners{
                [&out](const journal::SyncState& s) { out.sync(s); },
                [&out](const QString& notice) { out.message("vekctl: " + notice.toStdString()); },
                [&record] { record->startNewJournal(); }});
    std::atomic<bool> recordFailed = false;
    // Every box's transfers and reads on one thread; the visits wait for them on theirs.
    PaceLoop loop(stop);
    const Context context{options, out, stop, record.get(), sync.get(), recordFailed, loop};
    std::mutex mutex;  // guards the last visits
    // Each box's last visit (a port's, when no box answered there): a box that failed and was
    // later serviced counts as serviced.
    std::map<std::string, VisitRecord> last;

    // The ports named, each device once whatever name it was given by.
    std::vector<std::string> named;
    std::set<std::string> namedDevices;
    for (const std::string& port : options.ports) {
        const std::string device = DeviceOf(port);
        if (device.empty() || namedDevices.insert(device).second)
            named.push_back(port);
        else
            out.message("vekctl: " + port +
                        " é uma porta já nomeada com outro nome; atendida uma vez");
    }

    std::list<Worker> workers;
    std::deque<std::string> pending;
    // The ports serviced and still there, each with the identity of its device then: a box
    // plugged in again is a new device, so a port whose identity changes is serviced again.
    std::map<std::string, std::string> visited;

    // The ports present: those named, when the system lists the device they lead to; else every
    // port that may be opened unasked.
    const auto present = [&] {
        std::vector<std::string> listed;
        try {
            listed = listPorts();
        } catch (const CommandFailure& failure) {
            out.message(std::string("vekctl: ") + failure.what());
        }
        if (named.empty()) {
            std::erase_if(listed, [](const std::string& p) { return !MayOpenUnasked(p); });
            return listed;
        }
        std::set<std::string> devices;
        for (const std::string& port : listed)
            devices.insert(DeviceOf(port));
        std::vector<std::string> ports;
        for (const std::string& port : named)
            if (devices.contains(DeviceOf(port)))
                ports.push_back(port);
        return ports;
    };
    const auto queueNew = [&](const std::vector<std::string>& ports) {
        for (const std::string& port : ports) {
            const std::string identity = DeviceIdentity(port);
            const auto known = visited.find(port);
            // No identity: nothing tells (Windows), or the device went since the port was listed.
            if (known != visited.end() && (identity.empty() || known->second == identity))
                continue;
            visited[port] = identity;
            pending.push_back(port);
        }
    };
    queueNew(options.watch || options.all ? present() : named);

    auto lastScan = Clock::now();
    std::unique_lock lock(mutex);
    for (;;) {
        workers.remove_if([](Worker& w) {
            if (!*w.finished)
                return false;
            w.thread.join();
            return true;
        });
        // A station that cannot record starts no more visits.
        const bool ending = stop.raised() || recordFailed;
        while (!ending && !pending.empty() && int(workers.size()) < options.jobs) {
            const std::string port = pending.front();
            pending.pop_front();
            Worker& w = workers.emplace_back();
            w.thread = std::thread([&, port, finished = w.finished] {
                VisitRecord v = visit(port, context);
                const std::lock_guard done(mutex);
                last[v.identifier.empty() ? "port " + v.port : v.identifier] = std::move(v);
                *finished = true;
            });
        }
        const bool idle = workers.empty() && pending.empty();
        if (ending ? workers.empty() : (idle && !options.watch))
            break;
        // Short sleeps rather than a timed wait on a condition: a signal handler raises the stop
        // and cannot notify, and GCC 12's thread sanitizer does not see such a wait take its
        // mutex back.
        lock.unlock();
        std::this_thread::sleep_for(kTick);
        lock.lock();
        if (!options.watch || ending || Clock::now() - lastScan < kRescan)
            continue;
        lastScan = Clock::now();
        lock.unlock();
        const std::vector<std::string> ports = present();
        lock.lock();
        // A port that went is forgotten, so that a box plugged in on it again is serviced.
        std::erase_if(visited, [&](const auto& entry) {
            const bool went = std::find(ports.begin(), ports.end(), entry.first) == ports.end();
            if (went)
                out.gone(entry.first);
            return went;
        });
        queueNew(ports);
    }
    lock.unlock();
    out.summary(last);
    if (sync && !stop.raised())
        out.message("vekctl: " + syncEnding(sync->drain(kSyncGrace), options.recordFile));
    std::map<std::string, int> results;
    for (const auto& [box, v] : last)
        ++results[v.result];
    if (recordFailed)
        return kExitFileError;
    if (results["interrupted"] > 0 || (stop.raised() && !options.watch))
        return kExitInterrupted;
    // An unpowered hub is no success: not one box answered.
    const bool noBox = std::all_of(last.begin(), last.end(), [](const auto& entry) {
        return entry.second.reason == "no_box";
    });
    if (!options.watch && noBox) {
        out.message(last.empty() ? "vekctl: nenhuma porta USB serial presente"
                                 : "vekctl: nenhum Vek respondeu");
        return kExitNoBox;
    }
    return results["failed"] > 0 ? kExitSomeFailed : kExitOk;
}

}  // namespace vek
