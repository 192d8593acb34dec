/*
 * Implements the command-line commands. runCommand dispatches on the first word, and on the second
 * word for config and station, to a handler. Each handler checks its words, reaches a box through
 * the box-access functions, reads or writes configuration or firmware, and reports through Output
 * as text and JSON. Failures throw CommandFailure with an exit code and id; successes return an
 * exit code. withStationSettings fills options from the saved station settings before dispatch.
 * RecordedVisit wraps update and config set so that a journal line is written and sent however the
 * visit ends.
 */
#include "cli/Commands.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>

#include "cli/ExitCode.h"
#include "cli/Files.h"
#include "cli/Help.h"
#include "cli/Record.h"
#include "cli/Service.h"
#include "cli/Station.h"
#include "cli/SyncText.h"
#include "cli/VisitTrace.h"
#include "config/ConfigBlock.h"
#include "config/Presets.h"
#include "config/Profile.h"
#include "config/RemoteCommands.h"
#include "history/ServiceCertificate.h"
#include "history/VisitWords.h"
#include "journal/BoxPast.h"
#include "journal/JournalScan.h"
#include "journal/JournalWriter.h"
#include "journal/StationSettings.h"
#include "paper/CertificatePdf.h"
#include "serial/EnumComPorts.h"

namespace vek {

namespace {

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

// Every usage error exits with kExitUsage and the id "usage"; being noreturn lets callers use it
// as a guard.
[[noreturn]] void usage(const std::string& message) {
    throw CommandFailure(kExitUsage, "usage", message);
}

// The positional argument at index, after the command's own words.
std::string argument(const Invocation& inv, qsizetype index, const char* what) {
    // words[0] is the command, and for config and station words[1] is the subcommand, so callers
    // pass indexes past those. A missing word is a usage error that names what was expected.
    if (index >= inv.words.size())
        usage(std::string("falta ") + what);
    return inv.words[index].toStdString();
}

// Allows at most count words. For example, "config set a.json b" with count 3 reports 'b' as the
// extra argument.
void expectArguments(const Invocation& inv, qsizetype count) {
    if (inv.words.size() > count)
        usage("argumento a mais: '" + inv.words[count].toStdString() + "'");
}

// The box on -p, or with none the one box that answers on the USB serial ports, as flashers take
// their one device; none or several is said, with the ports.
ReachedBox reachTheBox(const Invocation& inv, const TComSignal& stop, Output& out) {
    // An explicit -p, which may also be "id:...", bypasses the search entirely.
    if (!inv.port.empty())
        return reachBox(inv.port, stop, inv.wait);
    std::vector<std::string> ports = listPorts();
    // Only ports that may be opened unasked are kept, so the count in the no_box message counts
    // USB ports only.
    std::erase_if(ports, [](const std::string& port) { return !MayOpenUnasked(port); });
    // Links are kept open so the chosen box is used without reopening. Those of the other
    // answering boxes close when probed is destroyed.
    std::vector<ProbedPort> probed = probePorts(ports, stop, inv.wait, true);
    std::erase_if(probed, [](const ProbedPort& p) { return !p.announcement; });
    std::string listed;
    for (const ProbedPort& p : probed)
        listed += (listed.empty() ? "" : ", ") + p.port;
    // Exactly one answering box is used, and the tool says which port it picked. None is a no_box
    // failure, worded by whether any USB port exists. Several is a usage error that lists their
    // ports.
    if (probed.size() == 1) {
        out.message("Usando " + probed.front().port + ", o único Vek que respondeu");
        return {probed.front().port, std::move(probed.front().link), *probed.front().announcement};
    }
    if (probed.empty())
        throw CommandFailure(kExitNoBox, "no_box",
                             ports.empty()
                                 ? "nenhuma porta USB serial presente: conecte o Vek ou "
                                   "diga a porta com -p"
                                 : "nenhum Vek respondeu nas portas USB (" +
                                       std::to_string(ports.size()) + "); diga a porta com -p");
    usage("há " + std::to_string(probed.size()) + " Vek ligados (" + listed +
          "): diga qual com -p PORTA");
}

// ---- files ----

// A profile's problems, all of them: one line, or a line each under a count.
[[noreturn]] void profileRefused(const std::string& file,
                                 const std::vector<ProfileError>& problems) {
    // A problem without a field is written as its message alone.
    const auto line = [](const ProfileError& p) {
        return (p.field.empty() ? "" : p.field + ": ") + p.message;
    };
    std::string message = file + ": ";
    if (problems.size() == 1) {
        message += line(problems.front());
    } else {
        message += std::to_string(problems.size()) + " problemas";
        for (const ProfileError& problem : problems)
            message += "\n  " + line(problem);
    }
    throw CommandFailure(kExitInvalidProfile, "invalid_profile", message);
}

Profile loadProfile(const std::string& file) {
    // parseProfile returns either the profile or the full list of problems; the list is refused as
    // a whole.
    auto parsed = parseProfile(readFile(file, kProfileMaxBytes));
    if (const auto* problems = std::get_if<std::vector<ProfileError>>(&parsed))
        profileRefused(file, *problems);
    return std::get<Profile>(std::move(parsed));
}

// The name a record gives the profile: its own, or its file's.
std::string profileName(const Profile& profile, const std::string& file) {
    // completeBaseName drops only the last suffix; for example, "linha.a.json" gives "linha.a".
    return profile.name.empty() ? QFileInfo(text(file)).completeBaseName().toStdString()
                                : profile.name;
}

// The window's checks of the panel, in its order and with its messages.
EncodedConfig checkedBlock(const std::string& file, const PanelValues& panel) {
    // writeProblems runs before encoding, and any problem it finds refuses the profile with every
    // problem listed.
    if (const auto problems = writeProblems(panel); !problems.empty())
        profileRefused(file, problems);
    return std::get<EncodedConfig>(encodeConfigBlock(panel));
}

// ---- boxes ----

ReachedBox reachBootloaderBox(const Invocation& inv, const TComSignal& stop, Output& out) {
    // A box in operating mode is identified to the user and then refused with kExitOperatingMode.
    // Callers can therefore rely on the announcement having a status.
    ReachedBox box = reachTheBox(inv, stop, out);
    if (box.announcement.operatingMode()) {
        out.message(identificationText(box.announcement));
        throw CommandFailure(kExitOperatingMode, "operating_mode",
                             "o Vek em " + box.port + " está em modo de operação");
    }
    return box;
}

// Requires a status in the announcement. This holds for boxes returned by reachBootloaderBox.
const DeviceInfo& infoOf(const ReachedBox& box) {
    return *box.announcement.status;
}

// Refuses hardware for which decideDeviceAction has no action, quoting the hardware type.
void requireKnownHardware(const ReachedBox& box) {
    if (decideDeviceAction(infoOf(box).version) == DeviceAction::None)
        throw CommandFailure(kExitNotSupported, "unknown_hardware",
                             "hardware desconhecido (tipo " +
                                 std::to_string(infoOf(box).version[0]) + ") em " + box.port);
}

BoxLink::Progress progressOf(Output& out, const std::string& what) {
    // Captures out by reference, so the Output must outlive the returned function.
    return [&out, what](uint32_t done, uint32_t total) { out.progress(what, done, total); };
}

ConfigBlockBytes readStoredBlock(ReachedBox& box, Output& out) {
    // Reads the block at the box's own config base, then closes the progress line.
    out.message("Buscando configuração interna...");
    const ConfigBlockBytes block =
        box.link->readConfig(infoOf(box).configBase, progressOf(out, "Lendo configuração"));
    out.endProgress();
    return block;
}

PanelValues storedPanelOf(const ConfigBlockBytes& block, const std::string& port) {
    // A stored block that storedPanel cannot read fails with kExitInvalidStore.
    auto panel = storedPanel(block);
    if (!panel)
        throw CommandFailure(kExitInvalidStore, "invalid_stored_configuration",
                             "Configuração inválida! (o bloco guardado pelo Vek em " + port +
                                 " não passa na leitura; nada foi gravado)");
    return *panel;
}

QString sha256Of(std::span<const uint8_t> bytes) {
    // Hex digest of the bytes, used as the "sha256" field of the JSON output.
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())),
                                 QCryptographicHash::Sha256)
            .toHex());
}

// How long a single command waits for the history server to take its line.
constexpr auto kSyncGrace = std::chrono::seconds(3);

// The one visit of update or config set, recorded in the journal that --record names: its line
// is written however the visit ends, and the ending goes on. The box reached is kept here so that
// where a transfer stopped can still be read when it failed.
class RecordedVisit {
  public:
    // Without --record there is no journal or sync, and run only traces the visit. With a journal,
    // room is required at once. A sync is added only when history servers are set.
    RecordedVisit(const Invocation& inv, const std::string& profile, Output& out)
        : inv_(inv), out_(out), trace_(inv.port, profile, inv.operatorName) {
        if (inv.record.empty())
            return;
        record_ = std::make_unique<journal::JournalWriter>(inv.record, inv.station);
        // Before the box is touched: a visit done and left out of the journal is what the
        // journal is there to prevent.
        record_->requireRoom();
        if (!inv.servers.isEmpty())
            sync_ = std::make_unique<journal::JournalSync>(
                journal::SyncSettings{inv.record, inv.servers, inv.token},
                journal::JournalSync::Listeners{{},
                                                [this](const QString& notice) {
                                                    out_.message("vekctl: " + notice.toStdString());
                                                },
                                                [this] { record_->startNewJournal(); }});
    }

    // The box is moved into the visit, so its link outlives the body and can be inspected by
    // trace_.failed. Callers work on the returned reference and must not keep their own copy.
    ReachedBox& reached(ReachedBox box) {
        box_ = std::move(box);
        trace_.reachedOn(box_.port);
        if (box_.announcement.status)
            trace_.identified(*box_.announcement.status);
        trace_.begin("identify");
        return box_;
    }
    VisitTrace& trace() { return trace_; }

    // Runs the visit body and writes exactly one journal line for it. On any exception, the
    // failure, with the link's state, is appended and sent; the exception is then rethrown. A
    // journal error while recording a failure is only printed, so the original failure still
    // propagates. Failures for which portHeldElsewhere holds write no line.
    template <typename Body>
    int run(Body body) {
        int code = kExitOk;
        try {
            code = body();
        } catch (...) {
            const VisitRecord& v = trace_.failed(std::current_exception(), box_.link.get());
            if (record_ && !portHeldElsewhere(v)) {
                try {
                    record_->append(v);
                    sendJournal();
                } catch (const journal::JournalError& failure) {
                    out_.error(failure.what());
                }
            }
            throw;
        }
        // On success the line is appended after the body returns. A journal error here propagates
        // to the caller.
        if (record_) {
            record_->append(trace_.succeeded());
            sendJournal();
        }
        return code;
    }

  private:
    // The journal's new line, and any left from before, to the history server; one that is away
    // leaves them for the next time, never failing the visit.
    void sendJournal() {
        // Notifies the sync of the new line, then waits up to kSyncGrace. Lines still in the
        // backlog, or refused, are only mentioned, and the visit keeps its result.
        if (!sync_)
            return;
        sync_->lineAppended();
        const journal::SyncState state = sync_->drain(kSyncGrace);
        if (state.backlog > 0 || state.refused > 0)
            out_.message("vekctl: " + syncEnding(state, inv_.record));
    }

    const Invocation& inv_;
    Output& out_;
    std::unique_ptr<journal::JournalWriter> record_;
    std::unique_ptr<journal::JournalSync> sync_;  // goes before the record it tells of a fork
    VisitTrace trace_;
    ReachedBox box_;
};

// ---- commands ----

int list(const Invocation& inv, Output& out, const TComSignal& stop) {
    // Takes no words beyond "list". Probing is optional, and links are closed right after each
    // wait, since nothing is used afterwards.
    expectArguments(inv, 1);
    const std::vector<std::string> ports = listPorts();
    std::vector<ProbedPort> probed;
    if (inv.probe)
        probed = probePorts(ports, stop, inv.wait, false);

    QJsonArray rows;
    std::string table;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string stable = StableName(ports[i]);
        QJsonObject row{{"port", text(ports[i])}};
        if (!stable.empty())
            row.insert("stable_name", text(stable));
        std::string line = ports[i] + (stable.empty() ? "" : "  " + stable);
        if (inv.probe) {
            // probePorts returns one entry per port in the same order, so the index matches.
            const ProbedPort& p = probed[i];
            // Each probed port gets one of three endings: a box's description, the probe's error,
            // or "nobody answered".
            if (p.announcement) {
                row.insert("box", identificationJson(p.port, *p.announcement));
                const auto& status = p.announcement->status;
                line += p.announcement->operatingMode() ? "  modo de operação" : "  bootloader";
                if (status)
                    line += "  " + identifierText(status->id, '-') + "  v" +
                            versionText(status->version) + "  hw " +
                            std::to_string(status->version[0]);
            } else if (!p.error.empty()) {
                row.insert("error", text(p.error));
                line += "  (" + p.error + ")";
            } else {
                line += "  (nenhum Vek respondeu)";
            }
        }
        rows.append(row);
        table += line + "\n";
    }
    // An empty port list replaces the table text; the JSON still carries an empty "ports" array.
    if (ports.empty())
        table = "nenhuma porta serial encontrada\n";
    out.result(table, {{"ok", true}, {"ports", rows}});
    return kExitOk;
}

// The box's past in one line, when the station has a history to ask or a journal to look in.
std::optional<journal::BoxPastAnswer> tellBoxPast(const Invocation& inv, Output& out,
                                                  const ReachedBox& box) {
    // Looks only when there is a history source and the box gave a status. The one-line answer is
    // always printed, and returned for callers that compare configurations.
    if ((inv.historyServers.isEmpty() && inv.historyJournal.empty()) || !box.announcement.status)
        return std::nullopt;
    journal::BoxPast past(inv.historyJournal, inv.historyServers, inv.token);
    const journal::BoxPastAnswer answer =
        past.lookUpNow(QString::fromStdString(identifierText(box.announcement.status->id, '-')));
    out.message(journal::pastLine(answer).toStdString());
    return answer;
}

int info(const Invocation& inv, Output& out, const TComSignal& stop) {
    expectArguments(inv, 1);
    // Reaches any box, including one in operating mode, since info only describes it.
    const ReachedBox box = reachTheBox(inv, stop, out);
    tellBoxPast(inv, out, box);
    QJsonObject object = identificationJson(box.port, box.announcement);
    const bool operating = box.announcement.operatingMode();
    // A box whose hardware takes no firmware of the tool's is told as update tells it.
    const bool supported = operating || takesCarriedFirmware(box.announcement.status->version[0]);
    object.insert("ok", !operating && supported);
    out.result(identificationText(box.announcement), object);
    // Operating mode takes precedence over support. A bootloader box whose hardware takes no
    // carried firmware gets kExitNotSupported.
    return operating ? kExitOperatingMode : supported ? kExitOk : kExitNotSupported;
}

// The box's firmware, c.d of its version, as people write it: "2.36".
std::string firmwareText(uint8_t major, uint8_t minor) {
    return std::to_string(major) + "." + std::to_string(minor);
}

// The decision to upload comes from three things: the firmware action, --force, and --downgrade
// when the box's firmware is newer. A box that is already current returns without touching it. An
// upload is traced under "upload", and the version after is what uploadFirmware returns.
int updateBox(const Invocation& inv, Output& out, const TComSignal& stop, RecordedVisit& visit) {
    ReachedBox& box = visit.reached(reachBootloaderBox(inv, stop, out));
    tellBoxPast(inv, out, box);
    const DeviceInfo before = infoOf(box);
    const DeviceAction action = decideDeviceAction(before.version);
    // Hardware that takes no carried firmware is refused, with the decision id as the failure id.
    if (!takesCarriedFirmware(before.version[0])) {
        out.message(identificationText(box.announcement));
        throw CommandFailure(kExitNotSupported, decisionId(action),
                             "o Vek em " + box.port + " (hardware " +
                                 std::to_string(before.version[0]) +
                                 ") não recebe o firmware do VekTool");
    }
    // version[2] and version[3] are the firmware's major and minor parts; the same positions are
    // used in setBox.
    const std::array<uint8_t, 2> boxFirmware{before.version[2], before.version[3]};
    const std::string from = firmwareText(boxFirmware[0], boxFirmware[1]),
                      to = firmwareText(kCarriedFirmware[0], kCarriedFirmware[1]);
    // std::array compares element by element, major part first. For example, {3,1} is newer than
    // {2,36}, but {2,9} is not newer than {2,36}.
    const bool newer = boxFirmware > kCarriedFirmware;
    // --force alone never downgrades. With --force and --downgrade together, the downgrade goes
    // ahead.
    if (newer && inv.force && !inv.downgrade)
        usage("o Vek em " + box.port + " tem o firmware " + from +
              ", mais novo que o do VekTool (" + to +
              "); --force não volta o firmware: para voltar a " + to + ", use --downgrade");
    QJsonObject end{{"event", "end"},
                    {"ok", true},
                    {"port", text(box.port)},
                    {"identifier", text(identifierText(before.id, '-'))},
                    {"version_before", text(versionText(before.version))}};
    const bool upload =
        action == DeviceAction::UploadFirmware || inv.force || (newer && inv.downgrade);
    if (!upload) {
        end.insert("action", "none");
        end.insert("version_after", text(versionText(before.version)));
        out.result(kUpToDateText, end);
        return kExitOk;
    }
    // The begin event is emitted only in JSON mode; the text messages follow in both modes.
    if (out.json())
        out.jsonLine({{"event", "begin"},
                      {"operation", "update"},
                      {"port", text(box.port)},
                      {"identifier", text(identifierText(before.id, '-'))},
                      {"version_before", text(versionText(before.version))}});
    out.message(identificationText(box.announcement));
    out.message(newer ? "Voltando o firmware de " + from + " para " + to + "..."
                      : std::string("Iniciando atualização..."));
    visit.trace().begin("upload");
    // The final progress call, with done equal to total, closes the progress line and announces
    // success before the result is built.
    const auto after = uploadFirmware(*box.link, [&](uint32_t done, uint32_t total) {
        out.progress("Atualizando firmware", done, total);
        if (done == total) {
            out.endProgress();
            out.message("Atualização concluída com sucesso!");
        }
    });
    // A newer box means a downgrade, an action of UploadFirmware means an upload, and anything
    // else is a forced rewrite of the same firmware.
    end.insert("action", newer                                    ? "downgraded"
                         : action == DeviceAction::UploadFirmware ? "uploaded"
                                                                  : "rewritten");
    visit.trace().firmwareNow(after);
    end.insert("version_after", text(versionText(after.version)));
    const std::string version = " (v" + versionText(after.version) + ")";
    out.result(newer ? "Firmware voltou de " + from + " para " + to + version
               : action == DeviceAction::UploadFirmware
                   ? kUpToDateText + version
                   : "Firmware " + to + " gravado de novo" + version,
               end);
    return kExitOk;
}

int update(const Invocation& inv, Output& out, const TComSignal& stop) {
    expectArguments(inv, 1);
    // The visit has no profile name, since update writes firmware and no configuration.
    RecordedVisit visit(inv, "", out);
    return visit.run([&] { return updateBox(inv, out, stop, visit); });
}

// What a box held after a visit, as the history (or, offline, the station's journal) keeps it.
int configFromHistory(const Invocation& inv, Output& out) {
    // Needs an output file and at least one of a history server or the station journal.
    if (inv.output.empty())
        usage("diga onde gravar o perfil: -o ARQ");
    if (inv.historyServers.isEmpty() && inv.historyJournal.empty())
        usage(
            "sem servidor do histórico (--to URL) nem diário (--record ARQ, ou 'vekctl station "
            "setup') onde procurar o Vek");
    journal::BoxPast past(inv.historyJournal, inv.historyServers, inv.token);
    const QString box = QString::fromStdString(inv.fromHistory);
    const journal::BoxPast::Found found =
        past.configurationNow(box, QString::fromStdString(inv.atVisit));
    // When servers are set but the answer came from the journal, the user is told why the fallback
    // happened.
    if (!found.fromHistory && !inv.historyServers.isEmpty())
        out.message("vekctl: " + found.problem.toStdString() +
                    "; procurando no diário desta estação");
    // The message names the visit when --visit selected one, and names the source searched.
    if (!found.visit)
        throw CommandFailure(
            kExitNoBox, "no_recorded_configuration",
            (inv.atVisit.empty() ? "nenhuma visita do Vek " + inv.fromHistory
                                 : "a visita " + inv.atVisit + " do Vek " + inv.fromHistory) +
                " com a configuração registrada " +
                (found.fromHistory ? "no histórico" : "no diário desta estação"));
    const auto panel = panelOfFields(*found.visit->configAfter);
    if (!panel)
        throw CommandFailure(kExitInvalidProfile, "invalid_profile",
                             "a configuração registrada na visita " +
                                 found.visit->visit.toStdString() + " não é um perfil válido");
    Profile profile;
    profile.panel = *panel;
    profile.source = ProfileSource{inv.fromHistory, {}, found.visit->time.toStdString()};
    // The profile's source holds the box identifier and the visit time, with an empty version.
    writeFile(inv.output, profileJson(profile));
    out.result("Perfil da visita de " +
                   QDateTime::fromString(found.visit->time, Qt::ISODateWithMs)
                       .toLocalTime()
                       .toString("dd/MM/yyyy HH:mm")
                       .toStdString() +
                   " (" + found.visit->station.toStdString() + ") gravado em " + inv.output +
                   (found.fromHistory ? "" : ", do diário desta estação") +
                   "; 'vekctl config set -p PORTA " + inv.output + "' o devolve ao Vek",
               {{"ok", true},
                {"file", text(inv.output)},
                {"visit", found.visit->visit},
                {"from_history", found.fromHistory}});
    return kExitOk;
}

int configGet(const Invocation& inv, Output& out, const TComSignal& stop) {
    // Allows "config get" with no further words. --from-history is handled without touching any
    // box.
    expectArguments(inv, 2);
    if (!inv.fromHistory.empty())
        return configFromHistory(inv, out);
    ReachedBox box = reachBootloaderBox(inv, stop, out);
    requireKnownHardware(box);
    const ConfigBlockBytes block = readStoredBlock(box, out);
    // The raw block is written before decoding, so it is saved even when storedPanelOf then
    // refuses it.
    if (!inv.raw.empty())
        writeFile(inv.raw,
                  QByteArray(reinterpret_cast<const char*>(block.data()), qsizetype(block.size())));
    Profile profile;
    profile.panel = storedPanelOf(block, box.port);
    // The source records the box's identifier and version, and the current UTC time.
    profile.source =
        ProfileSource{identifierText(infoOf(box).id, '-'), versionText(infoOf(box).version),
                      QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString()};
    const QByteArray json = profileJson(profile);
    // Without -o, the profile JSON is itself the result, in both text and JSON form.
    if (inv.output.empty()) {
        out.result(json.toStdString(), QJsonDocument::fromJson(json).object());
        return kExitOk;
    }
    writeFile(inv.output, json);
    out.message("Leitura da configuração interna concluída!");
    out.result("Perfil gravado em " + inv.output,
               {{"ok", true},
                {"port", text(box.port)},
                {"file", text(inv.output)},
                {"identifier", text(profile.source->identifier)}});
    return kExitOk;
}

// Writes a configuration in order: identify, refuse firmware that is due, read the current block
// when recording, write, then read back and verify. Each trace stage is begun before its step, so
// a failure is recorded against the step under way.
int setBox(const Invocation& inv, Output& out, const TComSignal& stop, const std::string& file,
           const EncodedConfig& encoded, RecordedVisit& visit) {
    ReachedBox& box = visit.reached(reachBootloaderBox(inv, stop, out));
    requireKnownHardware(box);
    // past is kept for the configuration change line printed below.
    const auto past = tellBoxPast(inv, out, box);
    const DeviceInfo& info = infoOf(box);
    // The new firmware may keep its configuration elsewhere, so it comes first.
    if (decideDeviceAction(info.version) == DeviceAction::UploadFirmware && !inv.oldFirmware)
        throw CommandFailure(
            kExitFirmwareDue, "firmware_due",
            "o firmware do Vek em " + box.port + " (" +
                firmwareText(info.version[2], info.version[3]) + ") é anterior ao do VekTool (" +
                firmwareText(kCarriedFirmware[0], kCarriedFirmware[1]) +
                "): rode 'vekctl update -p " + box.port +
                "' antes, já que a configuração pode mudar de lugar com o novo firmware (ou use "
                "--allow-old-firmware para gravar assim mesmo)");

    // A journal's line tells what the box held before.
    if (!inv.record.empty()) {
        // Reading the block before writing costs an extra read, so it is done only when there is a
        // journal to record it.
        visit.trace().begin("read");
        visit.trace().blockRead(readStoredBlock(box, out));
        // The change line is printed only when both the box's past and the block read are
        // available, and only when it is not empty.
        if (const auto& held = visit.trace().record().configBefore; past && held)
            if (const QString changed = journal::configChangeLine(*past, *held); !changed.isEmpty())
                out.message(changed.toStdString());
    }
    out.message("Gravando a configuração de " + file + " no Vek " + identifierText(info.id, '-') +
                "...");
    visit.trace().begin("write");
    writeConfiguration(*box.link, encoded, progressOf(out, "Gravando configuração"));
    visit.trace().blockWritten(encoded.block);
    out.endProgress();
    out.message("Configuração enviada; lendo de volta para conferir...");
    visit.trace().begin("verify");
    verifyConfiguration(*box.link, info.configBase, encoded, progressOf(out, "Conferindo"));
    // The block is recorded as held only after verifyConfiguration returns, so a failed verify
    // never records it.
    visit.trace().blockHeld(encoded.block);
    out.endProgress();
    out.result("Configuração gravada e verificada em " + box.port,
               {{"ok", true},
                {"port", text(box.port)},
                {"identifier", text(identifierText(info.id, '-'))},
                {"file", text(file)},
                {"sha256", sha256Of(encoded.block)}});
    return kExitOk;
}

int configSet(const Invocation& inv, Output& out, const TComSignal& stop) {
    // words[2] is the profile file after "config set", and no fourth word is allowed.
    const std::string file = argument(inv, 2, "o arquivo do perfil");
    expectArguments(inv, 3);
    // The profile is loaded and checked before the visit starts, so a bad profile fails without
    // touching the journal or the box.
    const Profile profile = loadProfile(file);
    const EncodedConfig encoded = checkedBlock(file, profile.panel);
    RecordedVisit visit(inv, profileName(profile, file), out);
    return visit.run([&] { return setBox(inv, out, stop, file, encoded, visit); });
}

// Runs the same checks as config set, without a box, and prints the digest of the encoded block.
int configCheck(const Invocation& inv, Output& out, const TComSignal&) {
    const std::string file = argument(inv, 2, "o arquivo do perfil");
    expectArguments(inv, 3);
    const EncodedConfig encoded = checkedBlock(file, loadProfile(file).panel);
    out.result(file + ": perfil válido",
               {{"ok", true}, {"file", text(file)}, {"sha256", sha256Of(encoded.block)}});
    return kExitOk;
}

// A profile file, or the configuration of the box on "port:PATH".
PanelValues panelFrom(const std::string& source, const Invocation& inv, Output& out,
                      const TComSignal& stop) {
    // A source without the "port:" prefix is a profile file.
    if (!source.starts_with("port:")) {
        try {
            return loadProfile(source).panel;
        } catch (const CommandFailure& failure) {
            std::error_code error;
            // A "not_a_file" failure on a character device gets a hint to use the "port:" prefix.
            // For example, a device path such as /dev/ttyUSB0 given as a profile gets the hint
            // "port:/dev/ttyUSB0". Every other failure is rethrown unchanged.
            if (failure.id() != "not_a_file" || !std::filesystem::is_character_file(source, error))
                throw;
            throw CommandFailure(failure.exitCode(), failure.id(),
                                 failure.what() +
                                     std::string(" (para ler o Vek nessa porta, use port:") +
                                     source + ")");
        }
    }
    // A copy of the invocation with the port after "port:", so the box is reached on that port
    // alone.
    Invocation onPort = inv;
    onPort.port = source.substr(5);
    ReachedBox box = reachBootloaderBox(onPort, stop, out);
    requireKnownHardware(box);
    return storedPanelOf(readStoredBlock(box, out), box.port);
}

int configDiff(const Invocation& inv, Output& out, const TComSignal& stop) {
    const std::string a = argument(inv, 2, "o primeiro perfil"),
                      b = argument(inv, 3, "o segundo perfil");
    expectArguments(inv, 4);
    // Either side may be a file or a box on a port; differences are listed from A to B.
    const auto found = differences(panelFrom(a, inv, out, stop), panelFrom(b, inv, out, stop));
    QJsonArray rows;
    std::string lines;
    for (const FieldDifference& d : found) {
        rows.append(QJsonObject{{"field", text(d.field)},
                                {"caption", text(d.caption)},
                                {"a", text(d.before)},
                                {"b", text(d.after)}});
        lines += d.caption + ": " + d.before + " → " + d.after + "\n";
    }
    const std::string sides = "A: " + a + "\nB: " + b + "\n";
    out.result(sides + (found.empty() ? "sem diferenças" : "A → B:\n" + lines),
               {{"ok", true}, {"a", text(a)}, {"b", text(b)}, {"differences", rows}});
    // Any difference exits with kExitMismatch, so scripts can test for equality.
    return found.empty() ? kExitOk : kExitMismatch;
}

int preset(const Invocation& inv, Output& out, const TComSignal&) {
    // Only "default" and "trevalo" are accepted; the profile is named after the preset.
    const std::string name = argument(inv, 1, "o nome do preset (default ou trevalo)");
    expectArguments(inv, 2);
    if (name != "default" && name != "trevalo")
        usage("preset desconhecido: '" + name + "' (default ou trevalo)");
    Profile profile;
    profile.name = name;
    profile.panel = presetPanel(name == "default" ? defaultPreset() : trevaloPreset());
    const QByteArray json = profileJson(profile);
    if (inv.output.empty()) {
        out.result(json.toStdString(), QJsonDocument::fromJson(json).object());
        return kExitOk;
    }
    writeFile(inv.output, json);
    out.result("Perfil gravado em " + inv.output, {{"ok", true}, {"file", text(inv.output)}});
    return kExitOk;
}

int remote(const Invocation& inv, Output& out, const TComSignal&) {
    const std::string file = argument(inv, 1, "o arquivo do perfil");
    expectArguments(inv, 2);
    // The command lines for the profile are printed even when some fields were rejected. Rejected
    // fields make ok false and the exit code kExitInvalidProfile.
    const RemoteCommandList list = remoteCommands(loadProfile(file).panel);
    QJsonArray lines;
    std::string shown;
    for (const std::string& line : list.lines) {
        lines.append(text(line));
        shown += line + "\n";
    }
    const bool valid = list.rejectedFields.empty();
    out.result(shown, {{"ok", valid}, {"file", text(file)}, {"commands", lines}});
    return valid ? kExitOk : kExitInvalidProfile;
}

int provisionCommand(const Invocation& inv, Output& out, const TComSignal& stop) {
    expectArguments(inv, 1);
    // --unassigned takes only "skip" or "profile". A value other than skip needs --assigned.
    if (inv.unassigned != "skip" && inv.unassigned != "profile")
        usage(
            "--unassigned quer skip (o padrão: nada é gravado no Vek sem atribuição) ou profile "
            "(ele recebe o --profile)");
    if (!inv.assigned && inv.unassigned != "skip")
        usage("--unassigned vale com --assigned");
    // A profile is required unless --assigned alone decides each box's configuration. With
    // --unassigned profile it is required again, since unassigned boxes receive it.
    if (inv.profile.empty() && (!inv.assigned || inv.unassigned == "profile"))
        usage(inv.assigned ? "--unassigned profile quer o perfil: --profile ARQ"
                           : "falta o perfil: --profile ARQ (ou --assigned, para o que o "
                             "histórico atribui a cada Vek)");
    if (inv.assigned && inv.record.empty())
        usage("--assigned guarda as atribuições ao lado do diário: diga qual com --record ARQ");
    // The equality holds when ports and --all are both absent or both present. Outside watch mode
    // either case is a usage error here. In watch mode, neither is needed, but both together are
    // still refused below.
    if (inv.ports.empty() == !inv.all && !inv.watch)
        usage("diga as portas: -p PORTA (uma ou mais) ou --all");
    if (!inv.ports.empty() && inv.all)
        usage("-p e --all não vão juntos");
    // Provision takes port names only; "id:" forms are refused.
    for (const std::string& port : inv.ports)
        if (port.starts_with("id:"))
            usage("o provision quer portas, não identificadores: " + port);
    StationOptions options;
    if (!inv.profile.empty()) {
        // The profile is loaded and encoded once, up front, and shared by every box.
        const Profile profile = loadProfile(inv.profile);
        options.profileName = profileName(profile, inv.profile);
        options.block = checkedBlock(inv.profile, profile.panel);
    }
    std::unique_ptr<journal::HistoryClient> history;
    std::unique_ptr<journal::Assignments> assignments;
    if (inv.assigned) {
        // Assignments keep a reference to history, and options keep a raw pointer to assignments.
        // Both stay alive in this scope until provision returns.
        history = std::make_unique<journal::HistoryClient>(inv.historyServers, inv.token);
        assignments = std::make_unique<journal::Assignments>(inv.record, *history);
        options.assignments = assignments.get();
        options.unassignedGetsProfile = inv.unassigned == "profile";
    }
    options.station = inv.station;
    options.operatorName = inv.operatorName;
    options.servers = inv.servers;
    options.token = inv.token;
    options.ports = inv.ports;
    options.all = inv.all;
    options.watch = inv.watch;
    options.recordFile = inv.record;
    options.jobs = inv.jobs;
    options.wait = inv.wait;
    StationOutput station(out.json(), inv.watch);
    return provision(options, station, stop);
}

int report(const Invocation& inv, Output& out, const TComSignal&) {
    const std::string file = argument(inv, 1, "o arquivo do registro");
    expectArguments(inv, 2);
    const RecordSummary summary =
        summarizeRecord(readFile(file, std::numeric_limits<int>::max() - 1), file);
    // --csv prints only the last-visit table and an empty JSON object.
    if (inv.csv) {
        out.result(lastVisitsCsv(summary), {});
        return kExitOk;
    }
    QJsonObject totals;
    std::string text = "Visitas: " + std::to_string(summary.visits);
    // Totals are listed per result, in the map's key order, with each result in words.
    for (const auto& [result, n] : summary.totals) {
        totals.insert(QString::fromStdString(result), n);
        text += ", " + history::resultsWords(QString::fromStdString(result)).toStdString() + ": " +
                std::to_string(n);
    }
    if (summary.skippedLines > 0)
        text += " (" + std::to_string(summary.skippedLines) + " linhas incompletas ignoradas)";
    text += "\n\nÚltima visita de cada Vek:\n";
    QJsonArray boxes;
    // One line per box, from its last visit; the reason is added only when one was recorded.
    for (const auto& [key, v] : summary.lastVisit) {
        boxes.append(visitFields(v));
        text += v.identifier + "  " + v.time + "  " + v.port + "  " + v.firmwareAfter + "  " +
                history::resultWords(QString::fromStdString(v.result)).toStdString() +
                (v.reason.empty()
                     ? ""
                     : " (" + history::reasonWords(QString::fromStdString(v.reason)).toStdString() +
                           ")") +
                "\n";
    }
    out.result(text, {{"ok", true},
                      {"visits", summary.visits},
                      {"totals", totals},
                      {"skipped_lines", summary.skippedLines},
                      {"boxes", boxes}});
    return kExitOk;
}

int syncCommand(const Invocation& inv, Output& out, const TComSignal& stop) {
    // With a station set up, its journal unless another is named.
    const std::string journal = inv.words.size() < 2 && !inv.record.empty()
                                    ? inv.record
                                    : argument(inv, 1, "o diário (o arquivo de --record)");
    expectArguments(inv, 2);
    if (inv.servers.isEmpty())
        usage("falta o servidor do histórico: --to URL (ou a variável VEKCTL_SYNC)");
    requireRegularFile(journal, false);
    // Only the first line of the first 64 KiB is checked. A set-aside file is refused, with a hint
    // naming its journal. For example, "d.jsonl.refused" loses its 8-character ".refused" suffix
    // and becomes "d.jsonl".
    if (journal::looksLikeSetAsideLog(readFile(journal, 64 * 1024).split('\n').value(0)))
        usage(journal +
              " guarda as linhas recusadas, não é um diário; para enviá-las de novo, "
              "rode 'vekctl sync --resend-refused " +
              (journal.ends_with(".refused") ? journal.substr(0, journal.size() - 8)
                                             : std::string("DIÁRIO")) +
              "'");
    const QString proxy = journal::proxyFor(inv.servers.first());
    out.message("Enviando " + journal + " a " + inv.servers.first().toStdString() +
                (proxy.isEmpty() ? "" : " pelo proxy " + proxy.toStdString()) + "...");
    journal::JournalSync sync(
        journal::SyncSettings{journal, inv.servers, inv.token, inv.resendRefused},
        journal::JournalSync::Listeners{
            [&out](const journal::SyncState& state) {
                out.progress("Enviando ao histórico", 0, uint32_t(state.backlog));
            },
            [&out](const QString& notice) { out.message("vekctl: " + notice.toStdString()); },
            {}});
    journal::SyncState state;
    // Drains in 250 ms slices, so a raised stop is noticed between slices. The loop stops once the
    // backlog is empty or a problem is reported.
    while (!stop.raised()) {
        state = sync.drain(std::chrono::milliseconds(250));
        if (state.backlog == 0 || state.problem != journal::SyncProblem::None)
            break;
    }
    out.endProgress();
    if (stop.raised())
        throw Interrupted();
    const bool reached = state.problem == journal::SyncProblem::None;
    const QJsonObject object{{"ok", state.backlog == 0 && state.refused == 0},
                             {"journal", text(journal)},
                             {"server", state.server},
                             {"reached", reached},
                             {"sent", state.sent},
                             {"backlog", state.backlog},
                             {"refused", state.refused},
                             {"problem", state.problemText}};
    // A token refusal comes before the unreached case, and both come before refused lines. Refused
    // lines exit with kExitSyncRefused only after a result is printed.
    if (state.problem == journal::SyncProblem::Token)
        throw CommandFailure(kExitSyncToken, "sync_token",
                             "o histórico recusou o token: " + state.problemText.toStdString() +
                                 "; nada foi confirmado, as visitas ficam no diário");
    if (!reached)
        throw CommandFailure(
            kExitSyncUnreached, "sync_unreached",
            (state.backlog > 0
                 ? "o histórico não recebeu " + std::to_string(state.backlog) + " visita(s)"
                 : std::string("não foi possível confirmar com o histórico o que "
                               "ele guarda deste diário")) +
                " (" + state.problemText.toStdString() +
                "); as visitas ficam no diário: rode 'vekctl sync' de novo");
    out.result(state.refused == 0
                   ? "Histórico em dia: " + std::to_string(state.sent) + " visita(s) enviada(s)"
                   : std::to_string(state.refused) +
                         " visita(s) recusada(s) pelo histórico; veja " + journal +
                         ".refused (depois de corrigir a causa, 'vekctl sync --resend-refused " +
                         journal + "' as envia de novo)",
               object);
    return state.refused == 0 ? kExitOk : kExitSyncRefused;
}

// The journal's line of the visit asked for (--visit, or --last), whole and readable.
QByteArray visitLine(const Invocation& inv, const std::string& journalPath) {
    // Anything that is not a UUID gives a null QUuid. It is refused unless --last is given, which
    // ignores it.
    const QUuid wanted = QUuid::fromString(text(inv.visit));
    if (!inv.last && wanted.isNull())
        usage(
            "--visit quer o identificador de uma visita: o UUID do campo \"visit\" da sua linha "
            "no diário");
    if (!QFileInfo::exists(text(journalPath)))
        throw CommandFailure(kExitFileError, "journal_missing",
                             "o diário " + journalPath +
                                 " não existe: confira o caminho dado em --journal, ou o diário "
                                 "da estação com 'vekctl station show'");
    const QByteArray bytes = readFile(journalPath, std::numeric_limits<int>::max() - 1);
    qint64 consumed = 0;
    // Offset 0 scans the whole file; consumed is not used here.
    const std::vector<journal::ScannedLine> lines = journal::scanJournal(bytes, 0, consumed);
    // A line a crash cut short, or one the history would refuse, is no visit's paper.
    const auto found = std::find_if(lines.rbegin(), lines.rend(), [&](const auto& line) {
        return line.refusal.reason.isEmpty() && (inv.last || line.visit == wanted);
    });
    if (found == lines.rend())
        throw CommandFailure(
            kExitUnknownVisit, "unknown_visit",
            inv.last ? "o diário " + journalPath + " não tem nenhuma visita inteira"
                     : "nenhuma visita " + inv.visit + " no diário " + journalPath +
                           ": confira o identificador; uma visita feita em outra estação tem o "
                           "certificado no histórico (o link \"certificado\" na página da caixa)");
    // The exact bytes of the line, as they sit in the journal, are returned for the certificate
    // and its hash.
    return bytes.sliced(found->offset, found->length);
}

int certificate(const Invocation& inv, Output& out, const TComSignal&) {
    expectArguments(inv, 1);
    // The equality holds when both --last and --visit are given, or neither; exactly one is
    // required.
    if (inv.last == !inv.visit.empty())
        usage("diga a visita: --visit VISITA ou --last (a última do diário)");
    if (inv.output.empty())
        usage("diga onde gravar o certificado: -o ARQ.pdf");
    // An explicit --journal takes precedence over the station's journal.
    const std::string journalPath = inv.journal.empty() ? inv.historyJournal : inv.journal;
    if (journalPath.empty())
        usage(
            "sem diário onde procurar a visita: diga qual com --journal ARQ, ou configure a "
            "estação com 'vekctl station setup --record ARQ'");
    const history::ServiceCertificate paper =
        history::serviceCertificate(history::parseJournalLine(visitLine(inv, journalPath)).line);
    // The PDF shows times in the system time zone.
    writeFile(inv.output, paper::certificatePdf(paper, QTimeZone::systemTimeZone()));
    out.result("Certificado da visita " + paper.visit.toStdString() + " (" +
                   paper.subject.toStdString() + ") gravado em " + inv.output +
                   "; SHA-256 da linha: " + paper.hash.toStdString(),
               {{"ok", true},
                {"file", text(inv.output)},
                {"visit", paper.visit},
                {"journal", text(journalPath)},
                {"line_sha256", paper.hash}});
    return kExitOk;
}

int stationSetup(const Invocation& inv, Output& out) {
    expectArguments(inv, 2);
    journal::StationSettings settings;
    settings.journal = inv.record;
    settings.servers = inv.servers;
    settings.token = inv.token;
    settings.station = inv.station;
    settings.operatorName = inv.operatorName;
    settings.applyAssigned = inv.assigned;
    // The settings are checked before saving, and a problem is a usage error. A save that fails
    // exits with kExitFileError.
    if (const QString problem = journal::stationSettingsProblem(settings); !problem.isEmpty())
        usage(problem.toStdString() + "; 'vekctl help station setup' mostra as opções");
    if (!journal::saveStationSettings(settings))
        throw CommandFailure(
            kExitFileError, "settings_unwritable",
            "não foi possível gravar " + journal::stationSettingsLocation().toStdString());
    out.result("Estação configurada em " + journal::stationSettingsLocation().toStdString() +
                   ": o VekTool e o vekctl registram as visitas em " + settings.journal,
               {{"ok", true}, {"settings", journal::stationSettingsLocation()}});
    return kExitOk;
}

int stationShow(const Invocation& inv, Output& out) {
    expectArguments(inv, 2);
    const journal::LoadedSettings loaded = journal::loadStationSettings();
    // Unreadable settings are an error here, whereas withStationSettings only warns about them.
    if (!loaded.problem.isEmpty())
        throw CommandFailure(kExitFileError, "settings_invalid", loaded.problem.toStdString());
    if (!loaded.settings) {
        out.result("Nenhuma estação configurada (vekctl station setup --record ARQ ...)",
                   {{"ok", true}, {"configured", false}});
        return kExitOk;
    }
    const journal::StationSettings& s = *loaded.settings;
    // Empty values are shown as a fallback, with the default station and operator names marked as
    // such.
    const auto orNone = [](const std::string& value, const std::string& fallback) {
        return value.empty() ? fallback : value;
    };
    // Labels in one column, values in the next.
    const std::pair<const char*, std::string> rows[] = {
        {"diário:", s.journal},
        {"servidores:", orNone(s.servers.join(", ").toStdString(), "nenhum")},
        {"token:", orNone(journal::maskedToken(s.token).toStdString(), "nenhum")},
        {"estação:", orNone(s.station, journal::defaultStationName() + " (o host)")},
        {"operador:", orNone(s.operatorName, journal::defaultOperatorName() + " (o usuário)")},
        {"atribuições:",
         s.applyAssigned ? "a janela aplica as do histórico" : "a janela não aplica"},
        {"arquivo:", journal::stationSettingsLocation().toStdString()}};
    std::string shown;
    for (const auto& [label, value] : rows)
        shown += (shown.empty() ? "" : "\n") +
                 QString::fromUtf8(label).leftJustified(14).toStdString() + value;
    out.result(shown, {{"ok", true},
                       {"configured", true},
                       {"journal", QString::fromStdString(s.journal)},
                       {"servers", QJsonArray::fromStringList(s.servers)},
                       {"token", journal::maskedToken(s.token)},
                       {"station", QString::fromStdString(s.station)},
                       {"operator", QString::fromStdString(s.operatorName)}});
    return kExitOk;
}

int stationClear(const Invocation& inv, Output& out) {
    expectArguments(inv, 2);
    // Clears the settings without checking whether any existed; the result is the same either way.
    journal::clearStationSettings();
    out.result("Configuração da estação removida: o VekTool não registra mais as visitas",
               {{"ok", true}});
    return kExitOk;
}

}  // namespace

// Fills options the user left empty from the saved station settings, then applies defaults.
// Explicit options always win. The journal is filled only for commands that take --record, and for
// sync. Servers come from the settings only when a journal is in use. The history sources start
// from the settings and are then replaced by any explicit --record and servers.
void withStationSettings(Invocation& inv, const std::string& command, Output& out) {
    const journal::LoadedSettings loaded = journal::loadStationSettings();
    if (!loaded.problem.isEmpty())
        out.message("vekctl: aviso: " + loaded.problem.toStdString());
    if (const auto& settings = loaded.settings) {
        if (inv.record.empty() && (takesOption(command, "record") || command == "sync"))
            inv.record = settings->journal;
        if (inv.servers.isEmpty() && !inv.record.empty())
            inv.servers = settings->servers;
        if (inv.token.isEmpty())
            inv.token = settings->token;
        if (inv.station.empty())
            inv.station = settings->station;
        if (inv.operatorName.empty())
            inv.operatorName = settings->operatorName;
        inv.historyJournal = settings->journal;
        inv.historyServers = settings->servers;
    }
    if (!inv.record.empty())
        inv.historyJournal = inv.record;
    if (!inv.servers.isEmpty())
        inv.historyServers = inv.servers;
    // Station and operator names always end up set, falling back to the defaults.
    if (inv.station.empty())
        inv.station = journal::defaultStationName();
    if (inv.operatorName.empty())
        inv.operatorName = journal::defaultOperatorName();
}

int runCommand(const Invocation& inv, Output& out, const TComSignal& stop) {
    using Handler = std::function<int(const Invocation&, Output&, const TComSignal&)>;
    // Static maps are built once and shared by every call.
    static const std::map<QString, Handler> kCommands{
        {"list", list},
        {"info", info},
        {"update", update},
        {"preset", preset},
        {"remote-commands", remote},
        {"provision", provisionCommand},
        {"report", report},
        {"sync", syncCommand},
        {"certificate", certificate},
    };
    static const std::map<QString, std::function<int(const Invocation&, Output&)>> kStationCommands{
        {"setup", stationSetup}, {"show", stationShow}, {"clear", stationClear}};
    // station is checked first, and value(1) gives an empty string when no subcommand is present,
    // so a bare "station" reaches the usage message.
    if (!inv.words.isEmpty() && inv.words[0] == "station") {
        const auto it = kStationCommands.find(inv.words.value(1));
        if (it == kStationCommands.end())
            usage("diga o que fazer com a estação: setup, show ou clear");
        return it->second(inv, out);
    }
    static const std::map<QString, Handler> kConfigCommands{
        {"get", configGet},
        {"set", configSet},
        {"check", configCheck},
        {"diff", configDiff},
    };
    // Commands other than station need a first word; config also needs a known second word.
    if (inv.words.isEmpty())
        usage("falta o comando; 'vekctl --help' lista os comandos");
    const QString& command = inv.words[0];
    if (command == "config") {
        if (inv.words.size() < 2)
            usage("falta o subcomando de config: get, set, check ou diff");
        const auto it = kConfigCommands.find(inv.words[1]);
        if (it == kConfigCommands.end())
            usage("subcomando de config desconhecido: '" + inv.words[1].toStdString() +
                  "' (get, set, check ou diff)");
        return it->second(inv, out, stop);
    }
    const auto it = kCommands.find(command);
    // An unknown command gets a suggestion when commandSuggestion has one, and otherwise a pointer
    // to the help.
    if (it == kCommands.end())
        usage("comando desconhecido: '" + command.toStdString() + "'" +
              (commandSuggestion(command.toStdString()).empty()
                   ? "; 'vekctl --help' lista os comandos"
                   : "; " + commandSuggestion(command.toStdString())));
    return it->second(inv, out, stop);
}

}  // namespace vek
