/*
 * Follows one window's visits and keeps the station's records of them. Each window event goes to
 * the WindowVisit, and a visit it reports as ended is written to the journal by the ordered
 * worker, which then prompts the sync. On a new box, the history is asked for the box's past, and,
 * with assignments on, for the profile assigned to it. Answers come back through queued calls on
 * this object's thread and are dropped if another box is in hand by then. An assignment moves from
 * Waiting to Writing to Verifying to Done, driven by configRead and configWritten.
 */
#include "app/StationRecorder.h"

#include <QMetaObject>

#include "config/Profile.h"
#include "journal/JournalWriter.h"
#include "update/VersionRecord.h"

namespace vek {

namespace {

// Formats kOwnVersion as major, minor and a letter, joined by dots: major 2, minor 36 and letter
// 'b' give "2.36.b".
std::string toolVersion() {
    return QString::asprintf("%d.%d.%c", kOwnVersion.major, kOwnVersion.minor,
                             char(kOwnVersion.letter))
        .toStdString();
}

// An empty value takes the fallback, so a blank setting behaves like an absent one.
std::string orDefault(const std::string& value, const std::string& fallback) {
    return value.empty() ? fallback : value;
}

}  // namespace

StationRecorder::StationRecorder(journal::StationSettings settings, Window window)
    : settings_(std::move(settings)),
      window_(std::move(window)),
      visit_(orDefault(settings_.operatorName, journal::defaultOperatorName()), toolVersion()),
      past_(settings_.journal, settings_.servers, settings_.token) {
    // assignments_ is given a reference to *history_. history_ is declared before it, so history_
    // is destroyed after it.
    if (settings_.applyAssigned) {
        history_ = std::make_unique<journal::HistoryClient>(settings_.servers, settings_.token);
        assignments_ = std::make_unique<journal::Assignments>(settings_.journal, *history_);
    }
    // With no servers there is no sync_, and record then skips lineAppended.
    if (settings_.servers.isEmpty())
        return;
    sync_ = std::make_unique<journal::JournalSync>(
        journal::SyncSettings{settings_.journal, settings_.servers, settings_.token},
        journal::JournalSync::Listeners{
            [this](const journal::SyncState& state) {
                // The state is copied into a queued call on this object, so syncChanged runs on
                // this object's thread whatever thread the listener runs on.
                QMetaObject::invokeMethod(
                    this, [this, state] { syncChanged(state); }, Qt::QueuedConnection);
            },
            [this](const QString& notice) { logFromAside(notice, false); },
            {}});
}

// The worker is finished before sync_ is reset, so a journal task that is still pending can reach
// sync_->lineAppended.
StationRecorder::~StationRecorder() {
    // The last visit's line is written before the window goes.
    worker_.finish();
    sync_.reset();
}

// Tasks run on worker_ one after another, in the order they were posted, so journal lines keep the
// order in which their visits ended.
void StationRecorder::aside(std::function<void()> work) {
    worker_.post(std::move(work));
}

// Queued to this object, so log_ always runs on the window's thread even when the worker calls
// this.
void StationRecorder::logFromAside(const QString& line, bool red) {
    QMetaObject::invokeMethod(
        this, [this, line, red] { log_(line, red); }, Qt::QueuedConnection);
}

void StationRecorder::portOpened(const std::string& port) {
    visit_.portOpened(port);
}

// visit_.boxIdentified may end the previous visit, which is recorded first. When the identifier
// stays the same, the box keeps its past, its config comparison and its assignment state.
void StationRecorder::boxIdentified(const DeviceInfo& info) {
    const std::string before = visit_.identifier();
    if (const auto ended = visit_.boxIdentified(info))
        record(*ended);
    if (visit_.identifier() == before)
        return;
    // A different box: everything learned about the previous one is cleared before its own lookups
    // start.
    pastOfBox_.reset();
    comparedConfig_ = false;
    applying_.reset();
    const QString identifier = QString::fromStdString(visit_.identifier());
    if (assignments_)
        lookUpAssignment(identifier);
    // An answer whose last visit is known is kept in the local store, on the worker. Without an
    // answer, the worker falls back to what was kept for the box, together with the problem, and
    // returns it through the event loop.
    past_.askHistory(identifier, [this, identifier](std::optional<journal::BoxPastAnswer> answer,
                                                    QString problem) {
        if (answer) {
            if (answer->last)
                aside([this, identifier, last = *answer->last] { past_.keep(identifier, last); });
            return tellPast(identifier, *answer);
        }
        aside([this, identifier, problem] {
            const journal::BoxPastAnswer kept = past_.kept(identifier, problem);
            QMetaObject::invokeMethod(
                this, [this, identifier, kept] { tellPast(identifier, kept); },
                Qt::QueuedConnection);
        });
    });
}

void StationRecorder::tellPast(const QString& identifier, const journal::BoxPastAnswer& answer) {
    // A box unplugged meanwhile has its answer no more.
    if (QString::fromStdString(visit_.identifier()) != identifier)
        return;
    // Kept for configRead, which compares the box's current block with its past once.
    pastOfBox_ = answer;
    log_(journal::pastLine(answer), false);
}

void StationRecorder::stepBegun(const char* step) {
    visit_.stepBegun(step);
}

void StationRecorder::uploadCompleted() {
    visit_.uploadCompleted();
}

// applying_ exists from the start, so a configRead that arrives before the answer still stores the
// held block. The lookup itself runs on the worker.
void StationRecorder::lookUpAssignment(const QString& identifier) {
    applying_ = Applying{};
    aside([this, identifier] {
        const journal::AssignmentAnswer answer = assignments_->lookUp(identifier);
        QMetaObject::invokeMethod(
            this,
            [this, identifier, answer] {
                // Dropped if the box changed, or if applying_ was reset meanwhile.
                if (QString::fromStdString(visit_.identifier()) != identifier || !applying_)
                    return;
                // When the answer did not come from the history, its problem is logged with the
                // stored assignment's age in whole minutes. For example, 450 s gives "há 7 min".
                if (!answer.fromHistory)
                    log_(answer.problem + (answer.known ? QString("; atribuição guardada há %1 min")
                                                              .arg(answer.ageSeconds / 60)
                                                        : QString("; nenhuma atribuição guardada")),
                         false);
                // With no assignment the process ends here, and nothing is written.
                if (!answer.assignment) {
                    log_("Sem atribuição do histórico para este Vek.", false);
                    applying_.reset();
                    return;
                }
                const journal::AssignedProfile& assigned = *answer.assignment;
                const auto panel = panelOfFields(assigned.fields);
                const auto encoded = panel ? encodeConfigBlock(*panel)
                                           : std::variant<EncodedConfig, ConfigRejection>{};
                // The fields must give a panel, and that panel must encode. A failure of either is
                // logged in red and ends the apply.
                if (!panel || !std::holds_alternative<EncodedConfig>(encoded)) {
                    log_("O perfil atribuído " + assigned.profileName +
                             " não pode ser gravado num Vek.",
                         true);
                    applying_.reset();
                    return;
                }
                applying_->assigned = assigned;
                applying_->block = std::get<EncodedConfig>(encoded);
                visit_.following({{"id", assigned.id},
                                  {"profile", assigned.profileName},
                                  {"profile_version", assigned.profileVersion}});
                log_(QString("Atribuído a este Vek: perfil %1 (versão %2).")
                         .arg(assigned.profileName, assigned.profileVersion.left(12)),
                     false);
                // Goes on at once if the box's block has already been read. Otherwise the next
                // configRead triggers it.
                applyAssignment();
            },
            Qt::QueuedConnection);
    });
}

// Does nothing until both the encoded block and the held block are known.
void StationRecorder::applyAssignment() {
    if (!applying_ || !applying_->block || !applying_->held)
        return;
    // Each step uses this comparison: in Waiting it decides whether a write is needed, and in
    // Verifying it is the result of the read-back.
    const bool there = *applying_->held == applying_->block->block;
    switch (applying_->step) {
        case Applying::Step::Waiting:
            // A box that already holds the block is counted as applied without any write.
            if (there) {
                visit_.assignmentApplied(true);
                log_("O Vek já tem o perfil atribuído.", false);
                applying_->step = Applying::Step::Done;
                return;
            }
            log_("Aplicando o perfil atribuído " + applying_->assigned->profileName + "...", false);
            applying_->step = Applying::Step::Writing;
            window_.write(applying_->block->block);
            return;
        case Applying::Step::Verifying:
            visit_.assignmentApplied(there, "a configuração lida de volta não confere");
            log_(there ? "Perfil atribuído aplicado e conferido."
                       : "O perfil atribuído foi gravado, mas a leitura de volta não confere.",
                 !there);
            applying_->step = Applying::Step::Done;
            return;
        // The move from Writing to Verifying comes from configWritten, so a read during Writing
        // does nothing here.
        case Applying::Step::Writing:
        case Applying::Step::Done:
            return;
    }
}

// Each read replaces the held block. In Verifying, this read is the read-back.
void StationRecorder::configRead(const ConfigBlockBytes& block) {
    visit_.configRead(block);
    if (applying_) {
        applying_->held = block;
        applyAssignment();
    }
    const auto panel = storedPanel(block);
    // The block is compared with the box's past only once per box, and only after both the past
    // and a decodable panel exist. A read that comes before the past is known is skipped, and a
    // later read does the comparison.
    if (comparedConfig_ || !pastOfBox_ || !panel)
        return;
    comparedConfig_ = true;
    if (const QString changed = journal::configChangeLine(*pastOfBox_, *panel); !changed.isEmpty())
        log_(changed, true);
}

// Only a write, during Writing, of exactly the assigned block starts the read-back. Any other
// write leaves the step unchanged.
void StationRecorder::configWritten(const ConfigBlockBytes& block) {
    visit_.configWritten(block);
    // The assigned block is read back before it counts as applied.
    if (applying_ && applying_->step == Applying::Step::Writing && applying_->block &&
        block == applying_->block->block) {
        applying_->step = Applying::Step::Verifying;
        window_.readBack();
    }
}

void StationRecorder::failed(const std::string& reason, const std::string& error,
                             std::optional<journal::StoppedAt> stoppedAt) {
    visit_.failed(reason, error, std::move(stoppedAt));
}

// Closing the port may end the visit in hand. If it does, that visit is recorded.
void StationRecorder::portClosed(std::optional<journal::StoppedAt> underWay) {
    if (const auto ended = visit_.portClosed(std::move(underWay)))
        record(*ended);
}

// The visit is copied into the task. The writer is opened for this one line and closed at the end
// of the scope, and room is checked before the append. A JournalError is logged in red and the
// sync is not prompted.
void StationRecorder::record(const journal::VisitRecord& visit) {
    aside([this, visit] {
        try {
            // Held only while the line is written, so that vekctl may record on it too.
            journal::JournalWriter writer(
                settings_.journal, orDefault(settings_.station, journal::defaultStationName()));
            writer.requireRoom();
            writer.append(visit);
        } catch (const journal::JournalError& error) {
            logFromAside(
                "Esta visita não foi registrada no diário: " + QString::fromUtf8(error.what()),
                true);
            return;
        }
        logFromAside(
            "Visita registrada no diário " + QString::fromStdString(settings_.journal) + ".",
            false);
        if (sync_)
            sync_->lineAppended();
    });
}

// Logs only when the text changes. Backlog 0 gives "Histórico em dia."; backlog 3 with a problem
// gives "Histórico: 3 visita(s) por enviar (problem)."
void StationRecorder::syncChanged(const journal::SyncState& state) {
    const QString shown =
        state.backlog == 0
            ? QString("Histórico em dia.")
            : QString("Histórico: %1 visita(s) por enviar%2.")
                  .arg(state.backlog)
                  .arg(state.problemText.isEmpty() ? QString() : " (" + state.problemText + ")");
    if (shown == syncShown_)
        return;
    syncShown_ = shown;
    log_(shown, false);
}

}  // namespace vek
