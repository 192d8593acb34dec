/*
 * Shows a station's visits in the modes chosen at construction: JSON events on stdout, timestamped
 * lines on stdout, and a live table redrawn on stderr. Lines and the table can be active together.
 * Every entry point takes mutex_, so visit threads can call it concurrently. Each updates the
 * per-port Row in rows_ and totals_, then emits. begin resets a port's row, phase and progress
 * fill it in, and end marks it finished. gone acts only on finished rows. redrawLocked rebuilds
 * the whole table from rows_ and moves the cursor back over the previous frame using drawnWidths_.
 */
#include "cli/StationOutput.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "cli/Console.h"
#include "cli/SyncText.h"

namespace vek {

namespace {

using Clock = std::chrono::steady_clock;
// Limits table redraws caused by progress alone; forced redraws ignore it.
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
// Limits JSON progress events per port; a packet with done >= total is still sent.
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
// Fixed column widths of the table, in characters.
constexpr std::size_t kIdentifierWidth = 26;
constexpr std::size_t kPhaseWidth = 12;
constexpr std::size_t kProgressWidth = 10;

void jsonLine(const QJsonObject& object) {
    // Compact JSON plus a newline gives exactly one event per line.
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.data(), 1, std::size_t(line.size()), stdout);
    // Flushing makes each event visible to a reader on a pipe at once.
    std::fflush(stdout);
}

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

// Columns a text takes: its characters, not its bytes.
std::size_t widthOf(const std::string& s) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "ç" (two bytes)
    // counts as one column.
    return std::size_t(
        std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// s in exactly width columns: cut with "…" at the end (or at the start, for a port, whose end
// tells it apart) or padded.
std::string fitted(const std::string& s, std::size_t width, bool keepEnd = false) {
    const std::size_t has = widthOf(s);
    if (has <= width)
        return s + std::string(width - has, ' ');
    if (width == 0)
        return {};
    // keep is width - 1 characters; the remaining column holds "…".
    std::size_t keep = width - 1, at = 0, count = 0;
    if (keepEnd) {
        // Skip has - keep characters from the start.
        for (; at < s.size() && count < has - keep; ++at)
            if ((s[at] & 0xC0) != 0x80 && count++ == has - keep)
                break;
        // Steps past any continuation bytes so the cut never splits a character.
        while (at < s.size() && (s[at] & 0xC0) == 0x80)
            ++at;
        return "…" + s.substr(at);
    }
    // Stops at the lead byte of character number keep, so exactly keep characters remain.
    // "identificação" at width 8 becomes "identif…".
    for (; at < s.size(); ++at)
        if ((s[at] & 0xC0) != 0x80 && count++ == keep)
            break;
    return s.substr(0, at) + "…";
}

std::string percentAndLeft(uint32_t done, uint32_t total, Clock::duration spent) {
    // A total of 0 means no progress has come in yet in this phase; the column stays empty.
    if (total == 0)
        return "";
    const double share = double(done) / total;
    char shown[48];
    // At 0% there is no estimate, since share would be zero in the division below.
    if (done == 0) {
        std::snprintf(shown, sizeof shown, "%3d%%", 0);
    } else {
        // Linear extrapolation of the elapsed time. For 30 s spent at 25%, 30 / 0.25 × 0.75 = 90
        // s, shown as " 25% 1:30".
        const double left = std::chrono::duration<double>(spent).count() / share * (1 - share);
        std::snprintf(shown, sizeof shown, "%3d%% %d:%02d", int(share * 100), int(left) / 60,
                      int(left) % 60);
    }
    return shown;
}

std::string resultText(const VisitRecord& v) {
    // Any other result is treated as serviced, and only the upload and write actions are named.
    // Actions {"read","write"} give "atendido: configuração gravada".
    if (v.result == "failed")
        return "FALHOU: " + v.error;
    if (v.result == "interrupted")
        return "interrompido";
    if (v.result == "current")
        return "já em dia";
    std::string done;
    for (const std::string& a : v.actions)
        if (a == "upload" || a == "write")
            done += std::string(done.empty() ? "" : " e ") +
                    (a == "upload" ? "firmware atualizado" : "configuração gravada");
    return "atendido: " + done;
}

// The same, short enough for a row of the table.
std::string shortResult(const VisitRecord& v) {
    // Only serviced visits get a shorter text; every other result reads as in resultText.
    if (v.result != "serviced")
        return resultText(v);
    std::string done;
    for (const std::string& a : v.actions)
        if (a == "upload" || a == "write")
            done +=
                std::string(done.empty() ? "" : " e ") + (a == "upload" ? "firmware" : "config");
    return "ok: " + done;
}

// The phase as the technician reads it.
const char* phaseText(const std::string& phase) {
    if (phase == "identify")
        return "identificação";
    if (phase == "upload")
        return "firmware";
    if (phase == "read")
        return "leitura";
    if (phase == "verify")
        return "conferência";
    // Any other phase, "write" among them, reads as "gravação".
    return "gravação";
}

// Ports in the order a person counts them: ttyACM2 before ttyACM10.
bool portBefore(const std::string& a, const std::string& b) {
    // Runs of digits are compared by value and other characters one by one. For "ttyACM2" and
    // "ttyACM10" the prefixes match, then 2 < 10.
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            const unsigned long long x = std::stoull(a.substr(i, ei - i)),
                                     y = std::stoull(b.substr(j, ej - j));
            if (x != y)
                return x < y;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // When one name runs out, the one with less left sorts first; equal names give false.
    return a.size() - i < b.size() - j;
}

std::string stamp() {
    // Local time, to the second.
    return QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString();
}

}  // namespace

// The table needs stderr to be a terminal. Lines appear when stdout is not a terminal or there is
// no table, so with both on a terminal only the table shows. Colour requires the table and an
// empty or unset NO_COLOR.
StationOutput::StationOutput(bool json, bool watch)
    : json_(json),
      watch_(watch),
      table_(!json && stderrIsTerminal()),
      lines_(!json && (!stdoutIsTerminal() || !table_)),
      colour_(table_ && qEnvironmentVariableIsEmpty("NO_COLOR")) {}

void StationOutput::line(const std::string& port, const std::string& text) {
    std::printf("%s %s: %s\n", stamp().c_str(), port.c_str(), text.c_str());
    std::fflush(stdout);
}

void StationOutput::begin(const std::string& port) {
    const std::lock_guard lock(mutex_);
    // A port that is visited again starts from a fresh row, dropping its previous result and gone
    // mark.
    rows_[port] = Row{};
    if (json_)
        return jsonLine({{"event", "begin"}, {"port", text(port)}});
    if (lines_)
        line(port, "começo da visita");
    if (table_)
        redrawLocked(true);
}

void StationOutput::phase(const std::string& port, const char* phase,
                          const std::string& identifier) {
    const std::lock_guard lock(mutex_);
    Row& row = rows_[port];
    row.identifier = identifier;
    row.phase = phase;
    // Clearing done and total blanks the progress column until the phase reports. phaseStarted is
    // the base for the time estimate.
    row.done = row.total = 0;
    row.phaseStarted = Clock::now();
    if (json_)
        return jsonLine({{"event", "phase"},
                         {"port", text(port)},
                         {"phase", phase},
                         {"identifier", text(identifier)}});
    if (lines_)
        line(port, std::string(phaseText(phase)) + (identifier.empty() ? "" : " " + identifier));
    if (table_)
        redrawLocked(true);
}

void StationOutput::progress(const std::string& port, uint32_t done, uint32_t total) {
    // Called for every packet of every box: a log shows no progress, and takes no lock for it.
    if (!table_ && !json_)
        return;
    const auto now = Clock::now();
    const std::lock_guard lock(mutex_);
    Row& row = rows_[port];
    row.done = done;
    row.total = total;
    if (table_)
        redrawLocked(false);
    if (!json_ || (done < total && now - row.lastShown < kProgressEvery))
        return;
    row.lastShown = now;
    jsonLine({{"event", "progress"},
              {"port", text(port)},
              {"phase", text(row.phase)},
              {"done", qint64(done)},
              {"total", qint64(total)}});
}

void StationOutput::end(const VisitRecord& visit) {
    const std::lock_guard lock(mutex_);
    ++totals_[visit.result];
    if (json_) {
        // In JSON mode the ended row is dropped, so rows_ holds only visits under way.
        rows_.erase(visit.port);
        QJsonObject event = visitFields(visit);
        event.insert("event", "end");
        return jsonLine(event);
    }
    if (lines_)
        line(visit.port, resultText(visit));
    // In the other modes the row stays, marked finished, so the table can still show it.
    Row& row = rows_[visit.port];
    row.identifier = visit.identifier;
    row.result = shortResult(visit);
    row.finished = true;
    row.failed = visit.result == "failed";
    row.ended = Clock::now();
    if (table_)
        redrawLocked(true);
}

void StationOutput::gone(const std::string& port) {
    const std::lock_guard lock(mutex_);
    const auto row = rows_.find(port);
    // Only a visit that ended can be marked as taken out; a port unplugged mid-visit is ignored
    // here.
    if (row == rows_.end() || !row->second.finished)
        return;
    row->second.gone = true;
    if (json_)
        return jsonLine({{"event", "unplugged"}, {"port", text(port)}});
    if (lines_)
        line(port, "retirado");
    if (table_)
        redrawLocked(true);
}

void StationOutput::message(const std::string& text) {
    const std::lock_guard lock(mutex_);
    // drawnWidths_ being non-empty means a frame is on screen.
    if (table_ && !drawnWidths_.empty()) {
        // Above the table, which is drawn again below it.
        std::fprintf(stderr, "\r\033[J%s\n", text.c_str());
        // With no widths remembered, the redraw starts a fresh frame below the message instead of
        // moving up over the old one.
        drawnWidths_.clear();
        return redrawLocked(true);
    }
    std::fprintf(stderr, "%s\n", text.c_str());
}

void StationOutput::sync(const journal::SyncState& state) {
    // The sync text is built before taking the lock.
    const std::string shown = syncLine(state);
    const std::lock_guard lock(mutex_);
    if (json_)
        return jsonLine({{"event", "sync"},
                         {"backlog", state.backlog},
                         {"problem", state.problemText},
                         {"server", state.server},
                         {"refused", state.refused}});
    if (lines_) {
        std::printf("%s %s\n", stamp().c_str(), shown.c_str());
        std::fflush(stdout);
    }
    // The footer mentions sync only while lines are waiting or refused.
    syncLine_ = state.backlog == 0 && state.refused == 0 ? "" : shown;
    if (table_)
        redrawLocked(true);
}

std::string StationOutput::footerLocked() const {
    const auto count = [&](const char* result) {
        const auto it = totals_.find(result);
        return it == totals_.end() ? 0 : it->second;
    };
    // Rows not finished are visits under way.
    const auto underWay = std::count_if(rows_.begin(), rows_.end(),
                                        [](const auto& row) { return !row.second.finished; });
    std::string footer = "atendidos " + std::to_string(count("serviced")) + " · já em dia " +
                         std::to_string(count("current")) + " · falharam " +
                         std::to_string(count("failed")) + " · em andamento " +
                         std::to_string(underWay);
    if (watch_)
        footer += underWay == 0 ? " · aguardando Vek…" : "";
    if (!syncLine_.empty())
        footer += " · " + syncLine_;
    return footer;
}

void StationOutput::summary(const std::map<std::string, VisitRecord>& lastVisits) {
    // Counts come from lastVisits, one per box, not from totals_, one per visit. A box that failed
    // and was later serviced therefore counts once, as serviced.
    std::map<std::string, int> results, failures;
    std::vector<const VisitRecord*> pending;
    for (const auto& [box, visit] : lastVisits) {
        ++results[visit.result];
        if (visit.result == "failed") {
            ++failures[visit.reason];
            pending.push_back(&visit);
        }
    }
    const std::lock_guard lock(mutex_);
    // operator[] yields 0 for a result that never occurred.
    const auto count = [&](const char* result) { return results[result]; };
    if (json_) {
        QJsonObject reasons;
        for (const auto& [reason, n] : failures)
            reasons.insert(text(reason), n);
        QJsonArray waiting;
        for (const VisitRecord* v : pending)
            waiting.append(QJsonObject{{"identifier", text(v->identifier)},
                                       {"port", text(v->port)},
                                       {"reason", text(v->reason)},
                                       {"error", text(v->error)}});
        return jsonLine({{"event", "summary"},
                         {"serviced", count("serviced")},
                         {"current", count("current")},
                         {"failed", count("failed")},
                         {"interrupted", count("interrupted")},
                         {"failures", reasons},
                         {"pending", waiting}});
    }
    // A last forced frame on stderr, before the summary on stdout.
    if (table_)
        redrawLocked(true);
    std::string reasons;
    for (const auto& [reason, n] : failures)
        reasons += (reasons.empty() ? " (" : ", ") + reason + ": " + std::to_string(n);
    // Failure reasons follow the failed count in parentheses, e.g. "falharam: 3 (x: 2, y: 1)".
    std::printf("Atendidos: %d, já em dia: %d, falharam: %d%s, interrompidos: %d\n",
                count("serviced"), count("current"), count("failed"),
                reasons.empty() ? "" : (reasons + ")").c_str(), count("interrupted"));
    if (!pending.empty()) {
        std::printf("Pendentes (a última visita falhou):\n");
        for (const VisitRecord* v : pending)
            std::printf("  %s  %s  %s\n", v->identifier.empty() ? "-" : v->identifier.c_str(),
                        v->port.c_str(), v->error.c_str());
    }
    std::fflush(stdout);
}

void StationOutput::redrawLocked(bool force) {
    const auto now = Clock::now();
    if (!force && now - lastDrawn_ < kRedrawEvery)
        return;
    lastDrawn_ = now;
    const TerminalSize terminal = stderrTerminalSize();
    // The drawing width is one less than the terminal's columns, and at least 19.
    const std::size_t columns = std::size_t(std::max(terminal.columns, 20)) - 1;

    // The visits under way, then the latest that ended, as many as the terminal holds, shown in
    // port order.
    std::vector<const std::pair<const std::string, Row>*> rows;
    for (const auto& entry : rows_)
        rows.push_back(&entry);
    // Unfinished visits come first, then finished ones, newest first. The stable sort keeps map
    // order among equals.
    std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
        if (a->second.finished != b->second.finished)
            return !a->second.finished;
        return a->second.ended > b->second.ended;
    });
    // Leaves room for the header and footer: a 24-row terminal shows at most 21 visits, and the
    // minimum is one.
    rows.resize(std::min(rows.size(), std::size_t(std::max(terminal.rows - 3, 1))));
    // The rows that survive are shown in natural port order.
    std::sort(rows.begin(), rows.end(),
              [](const auto* a, const auto* b) { return portBefore(a->first, b->first); });

    std::size_t portWidth = 5;
    for (const auto* row : rows)
        portWidth = std::max(portWidth, widthOf(row->first));
    // The port column is at least 5 wide and at most max(8, columns / 6), so 119 columns allow 19.
    portWidth = std::min(portWidth, std::max<std::size_t>(8, columns / 6));
    // The 4 is the single spaces between the five columns.
    const std::size_t fixed = portWidth + kIdentifierWidth + kPhaseWidth + kProgressWidth + 4;
    // On a narrow terminal the result column can be 0 wide, and fitted then yields nothing.
    const std::size_t resultWidth = columns > fixed ? columns - fixed : 0;

    std::vector<std::pair<std::string, std::string>> lines;  // text, colour
    const auto add = [&](std::string shown, std::string colour = {}) {
        // Every line is cut or padded to exactly columns, so none wraps at this width.
        lines.emplace_back(fitted(shown, columns), std::move(colour));
    };
    add(fitted("PORTA", portWidth) + " " + fitted("IDENTIFICADOR", kIdentifierWidth) + " " +
        fitted("FASE", kPhaseWidth) + " " + fitted("PROGRESSO", kProgressWidth) + " RESULTADO");
    for (const auto* entry : rows) {
        const Row& row = entry->second;
        std::string result = row.result;
        if (row.finished && !row.failed)
            result += row.gone ? " · retirado" : " · pode retirar";
        else if (row.finished && row.gone)
            result += " · retirado";
        // Failed rows are bold red, interrupted ones yellow and serviced ones green. "já em dia"
        // and visits under way are uncoloured.
        const char* colour = !row.finished                   ? ""
                             : row.failed                    ? "\033[1;31m"
                             : row.result == "interrompido"  ? "\033[33m"
                             : row.result.starts_with("ok:") ? "\033[32m"
                                                             : "";
        std::string shown = fitted(entry->first, portWidth, true) + " " +
                            fitted(row.identifier, kIdentifierWidth) + " ";
        // A visit that ended has no phase or progress: its result takes their columns too.
        if (row.finished)
            shown += fitted(result, kPhaseWidth + kProgressWidth + 2 + resultWidth);
        else
            shown += fitted(phaseText(row.phase), kPhaseWidth) + " " +
                     fitted(percentAndLeft(row.done, row.total, now - row.phaseStarted),
                            kProgressWidth) +
                     " " + fitted(result, resultWidth);
        add(shown, colour);
    }
    // The footer is dimmed.
    add(footerLocked(), "\033[2m");

    // Back to the top of the last frame, counting the rows its lines take at today's width (a
    // narrower terminal wraps them), and down over it again.
    std::string out;
    std::size_t up = 0;
    for (const std::size_t width : drawnWidths_)
        up += std::max<std::size_t>(1, (width + columns) / (columns + 1));
    if (up > 0)
        out += "\033[" + std::to_string(up) + "A";
    out += "\r\033[J";
    drawnWidths_.clear();
    for (const auto& [shown, colour] : lines) {
        // Each coloured line ends with a reset so its colour cannot spill into the next.
        out += colour_ && !colour.empty() ? colour + shown + "\033[0m\n" : shown + "\n";
        drawnWidths_.push_back(widthOf(shown));
    }
    // The whole frame goes out in one write and one flush.
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace vek
