/*
 * Finds boxes on serial ports, opens them, and describes what they announce. listPorts and openBox
 * turn port errors into CommandFailure, each with an exit code and an id. probePorts opens many
 * ports at once, one thread per port, and waits on each for an announcement. reachBox takes either
 * a port name or an "id:" identifier; an identifier probes the ports and keeps the box whose
 * status carries it. identificationJson and identificationText render an Announcement for JSON and
 * for people, and give the firmware decision only for a box in bootloader mode.
 */
#include "cli/BoxAccess.h"

#include <QString>
#include <cstdio>
#include <thread>

#include "cli/ExitCode.h"
#include "serial/EComPort.h"
#include "serial/EnumComPorts.h"
#include "serial/OpenFailure.h"

namespace vek {

namespace {

// Uses the specific reason that openFailureReason gives for the system code. When it gives null,
// the generic system error text is used instead.
std::string openFailureText(const std::string& port, const EComPort& error) {
    const char* reason = openFailureReason(error.SystemCode());
    return "não foi possível abrir a porta " + port + ": " +
           (reason ? reason : systemErrorText(error.SystemCode()));
}

// Maps the classified system code to a stable id for JSON output. OpenFailure::Other falls out of
// the switch to the generic "port_unavailable".
const char* openFailureId(const EComPort& error) {
    switch (classifyOpenFailure(error.SystemCode())) {
        case OpenFailure::NoPermission:
            return "port_no_permission";
        case OpenFailure::Absent:
            return "port_absent";
        case OpenFailure::Busy:
            return "port_busy";
        case OpenFailure::Other:
            break;
    }
    return "port_unavailable";
}

// Formats the wait in seconds with one decimal for messages. For example, 2500 ms becomes "2.5".
std::string seconds(std::chrono::milliseconds wait) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", double(wait.count()) / 1000);
    return text;
}

// Probes every listed port and keeps its link open, so the matching box needs no second open. The
// first port in list order whose status carries the identifier wins. Operating-mode announcements
// without a status never match.
ReachedBox reachById(const std::array<uint32_t, 3>& id, const TComSignal& stop,
                     std::chrono::milliseconds wait) {
    const std::vector<std::string> ports = listPorts();
    std::vector<ProbedPort> probed = probePorts(ports, stop, wait, true);
    for (ProbedPort& p : probed) {
        // The links of the other probed ports close when probed goes out of scope. Only the
        // winner's link is moved out.
        if (p.announcement && p.announcement->status && p.announcement->status->id == id)
            return {p.port, std::move(p.link), *p.announcement};
    }
    // The count in the message is of every listed port, including those probePorts skipped as not
    // USB.
    throw CommandFailure(
        kExitNoBox, "no_box",
        "nenhum Vek com o identificador " + identifierText(id, '-') + " respondeu " +
            (ports.size() == 1 ? std::string("na única porta")
                               : "em " + std::to_string(ports.size()) + " portas"));
}

}  // namespace

// Collects the system's serial port names. An enumeration failure becomes kExitPortUnavailable
// with id "no_port_list", so callers see only CommandFailure.
std::vector<std::string> listPorts() {
    std::vector<std::string> ports;
    try {
        EnumComPorts(ports);
    } catch (const EComPort& error) {
        throw CommandFailure(kExitPortUnavailable, "no_port_list",
                             "não foi possível listar as portas seriais (" +
                                 systemErrorText(error.SystemCode()) + ")");
    }
    return ports;
}

// Opens the port by constructing a BoxLink. Any EComPort thrown by its constructor becomes a
// CommandFailure with kExitPortUnavailable, and the message depends on the error.
std::unique_ptr<BoxLink> openBox(const std::string& port, const TComSignal& stop, PaceLoop* loop) {
    try {
        return std::make_unique<BoxLink>(port, stop, loop);
    } catch (const EComPort& error) {
        // Only an error code of 1 gets an id and a reason from classifying the system code. Every
        // other code is reported as "port_unavailable".
        if (error.ErrorCode() == 1)
            throw CommandFailure(kExitPortUnavailable, openFailureId(error),
                                 openFailureText(port, error));
        // notASerialPort picks between saying the path is not a serial port and quoting the system
        // error text.
        throw CommandFailure(kExitPortUnavailable, "port_unavailable",
                             notASerialPort(error.SystemCode())
                                 ? port + " não é uma porta serial"
                                 : "não foi possível preparar a porta " + port + ": " +
                                       systemErrorText(error.SystemCode()));
    }
}

// Reaches one box either by port name or, with the "id:" prefix, by searching all ports for that
// identifier. Either way it returns a ReachedBox with an open link and an announcement.
ReachedBox reachBox(const std::string& named, const TComSignal& stop,
                    std::chrono::milliseconds wait) {
    if (named.starts_with("id:")) {
        // Parses the text after "id:"; a failed parse is a usage error that quotes that text.
        const auto id = parseIdentifier(std::string_view(named).substr(3));
        if (!id)
            throw CommandFailure(
                kExitUsage, "usage",
                "identificador inválido: '" + named.substr(3) +
                    "' (24 dígitos hexadecimais, como 0011A2B3-44C5D6E7-8899FA0B)");
        return reachById(*id, stop, wait);
    }
    // The link is opened before the wait, so open failures surface as the port errors from openBox
    // and not as "no_box".
    ReachedBox box{named, openBox(named, stop), {}};
    // A nullopt means the port stayed silent, or sent only packets that were rejected or
    // undecodable, for the whole wait.
    auto announcement = box.link->waitForAnnouncement(wait);
    if (!announcement)
        throw CommandFailure(
            kExitNoBox, "no_box",
            "nenhum Vek respondeu em " + named + " (nenhum status em " + seconds(wait) + " s)");
    box.announcement = std::move(*announcement);
    return box;
}

// Probes ports in parallel: each port that may be opened unasked gets its own thread, which opens
// it and waits up to wait for an announcement. Results keep the order of ports, one entry each.
// With keepOpen false, each link is closed by its own thread once its wait is over.
std::vector<ProbedPort> probePorts(const std::vector<std::string>& ports, const TComSignal& stop,
                                   std::chrono::milliseconds wait, bool keepOpen) {
    // Sized in full before any thread starts, so the vector never reallocates and each thread's
    // reference to its own entry stays valid.
    std::vector<ProbedPort> probed(ports.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        probed[i].port = ports[i];
        // Ports that must not be opened without asking get only an error text and no thread; their
        // link and announcement stay empty.
        if (!MayOpenUnasked(ports[i])) {
            probed[i].error = "não perguntada: não é uma porta USB";
            continue;
        }
        // Captures by reference, so probed, stop, wait and keepOpen must outlive the thread; the
        // joins below ensure it.
        threads.emplace_back([&, i] {
            ProbedPort& p = probed[i];
            try {
                p.link = openBox(p.port, stop);
                p.announcement = p.link->waitForAnnouncement(wait);
            } catch (const Interrupted&) {
                p.error = "interrompido";
            } catch (const std::exception& error) {
                p.error = error.what();
            }
            if (!keepOpen)
                p.link.reset();
        });
    }
    // Every thread is joined before anything else, including the interrupt check below, so no
    // thread outlives probed.
    for (std::thread& t : threads)
        t.join();
    // A stop raised during probing discards all results; the open links close as probed is
    // destroyed while the exception unwinds.
    if (stop.raised())
        throw Interrupted();
    return probed;
}

// Maps the firmware decision to its JSON id. DeviceAction::None falls through to
// "unknown_hardware".
const char* decisionId(DeviceAction action) {
    switch (action) {
        case DeviceAction::UpToDateThenRead:
            return "up_to_date";
        case DeviceAction::UploadFirmware:
            return "upload_due";
        case DeviceAction::DiscontinuedThenRead:
            return "discontinued";
        case DeviceAction::None:
            break;
    }
    return "unknown_hardware";
}

// Builds the JSON object for one announcing box. Port and mode are always present. The stable name
// appears only when StableName finds one. Identifier, version, hardware type and config base need
// a status. The decision is added only in bootloader mode.
QJsonObject identificationJson(const std::string& port, const Announcement& announcement) {
    QJsonObject object{{"port", QString::fromStdString(port)},
                       {"mode", announcement.operatingMode() ? "operating" : "bootloader"}};
    const QString stable = QString::fromStdString(StableName(port));
    if (!stable.isEmpty())
        object.insert("stable_name", stable);
    if (!announcement.status)
        return object;
    const DeviceInfo& info = *announcement.status;
    char base[16];
    // configBase is printed as eight hex digits; for example 0x8000 becomes "0x00008000".
    std::snprintf(base, sizeof base, "0x%08X", unsigned(info.configBase));
    object.insert("identifier", QString::fromStdString(identifierText(info.id, '-')));
    object.insert("version", QString::fromStdString(versionText(info.version)));
    object.insert("hardware_type", info.version[0]);
    object.insert("config_base", QString::fromLatin1(base));
    if (!announcement.operatingMode())
        object.insert("decision", decisionId(decideDeviceAction(info.version)));
    return object;
}

// Words an announcement for people. Operating mode gives the version and identifier line when a
// status exists, then the operating-mode notice. Bootloader mode adds the config base and one line
// chosen by decideDeviceAction.
std::string identificationText(const Announcement& announcement) {
    if (announcement.operatingMode()) {
        std::string text;
        if (announcement.status)
            text = versionAndIdText(*announcement.status) + "\n";
        // Every carriage return becomes a space, so the joined version and identifier text stays
        // on one line.
        for (char& c : text)
            if (c == '\r')
                c = ' ';
        return text + "Modo: operação\n" + operatingModeNoticeText();
    }
    // Here the mode is bootloader. operatingMode is true whenever status is empty, so status is
    // known to be present.
    const DeviceInfo& info = *announcement.status;
    std::string text = versionAndIdText(info);
    // Only the first carriage return is removed in this branch; the operating-mode branch blanks
    // every one.
    text.erase(text.find('\r'), 1);
    char base[64];
    std::snprintf(base, sizeof base, "\nModo: bootloader\nBase da configuração: 0x%08X\n",
                  unsigned(info.configBase));
    text += base;
    // Each known action returns its own ending. DeviceAction::None falls out of the switch to the
    // unknown-hardware line, which quotes version[0].
    switch (decideDeviceAction(info.version)) {
        case DeviceAction::UpToDateThenRead:
            return text + kUpToDateText + "\n";
        case DeviceAction::UploadFirmware:
            return text + "Firmware desatualizado: a atualização para " +
                   std::to_string(kCarriedFirmware[0]) + "." + std::to_string(kCarriedFirmware[1]) +
                   " é necessária\n";
        case DeviceAction::DiscontinuedThenRead:
            return text + kDiscontinuedWarning + "\n";
        case DeviceAction::None:
            break;
    }
    return text + "Hardware desconhecido (tipo " + std::to_string(info.version[0]) +
           "): nada é feito com este Vek\n";
}

// Joins the notice lines, each ended by a newline.
std::string operatingModeNoticeText() {
    std::string text;
    for (const char* line : kOperatingModeNotice)
        text += std::string(line) + "\n";
    return text;
}

}  // namespace vek
