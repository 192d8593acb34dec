/*
 * Sends a station's journal to the history on a thread of its own and keeps the station told how
 * much is left. JournalSync holds the shared state under mutex_ and wakes the thread; run loops
 * over passes of a Sender made on that thread, pausing between them with a doubling back-off after
 * failures. Each pass reads the new whole lines, sets aside those the history would never take,
 * asks the history how far it holds each journal, then posts resend lines before file lines in
 * batches. What is confirmed is written per journal to the sync record so a restart resumes. A
 * failure moves to the next server unless the token or the file is at fault.
 */
#include "journal/JournalSync.h"
#include "files/SystemWords.h"
#include "journal/StationProxy.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "journal/FileIdentity.h"
#include "journal/JournalScan.h"
#include "journal/SyncRecord.h"

namespace vek::journal {

namespace {

using namespace std::chrono_literals;

// A batch ends at 500 lines or before going past 4 MiB of text (4 << 20 bytes), whichever comes
// first.
constexpr int kLinesPerRequest = 500;
constexpr qint64 kBytesPerRequest = 4 << 20;
constexpr auto kRequestLimit = 20s;  // unless VEKCTL_SYNC_TIMEOUT_MS says otherwise
// After failures the pause doubles from 0.5 s up to 30 s. After a success the sender looks again
// every 5 s, or sooner on an append.
constexpr auto kFirstPause = 500ms;
constexpr auto kLongestPause = 30s;
constexpr auto kIdleLook = 5s;  // lines appended by another program

// How long one request may take: a slow link may need longer, a test shorter.
std::chrono::milliseconds requestLimit() {
    // The environment is read on the first call only. A value that is absent, unparsable or not
    // positive keeps 20 s.
    static const std::chrono::milliseconds limit = [] {
        bool given = false;
        const int ms = qEnvironmentVariableIntValue("VEKCTL_SYNC_TIMEOUT_MS", &given);
        return given && ms > 0 ? std::chrono::milliseconds(ms)
                               : std::chrono::milliseconds(kRequestLimit);
    }();
    return limit;
}

// UTC with milliseconds and a literal Z, sent as the station's clock with each request.
QString utcNow() {
    return QDateTime::currentDateTimeUtc().toString("yyyy-MM-ddTHH:mm:ss.zzz'Z'");
}

QString visitText(const QUuid& visit) {
    return visit.toString(QUuid::WithoutBraces);
}

// What the history said it holds of a journal.
struct HistoryView {
    // Seqs up to lastSeq are held except those inside a missing range.
    qint64 lastSeq = 0;
    QByteArray lastHash;
    std::vector<std::pair<qint64, qint64>> missing;  // seq ranges it never received

    // For example, with lastSeq 10 and missing [[4, 6]], holds(5) is false, holds(7) is true and
    // holds(11) is false.
    bool holds(qint64 seq) const {
        if (seq > lastSeq)
            return false;
        return std::none_of(missing.begin(), missing.end(), [seq](const auto& range) {
            return range.first <= seq && seq <= range.second;
        });
    }
};

// A journal head as the history's answer gives it; nullopt when it is no such answer.
std::optional<HistoryView> viewOf(const QJsonObject& head) {
    // Only an object with a numeric last_seq and a string journal is a head. A range without two
    // numbers reads as [0, 0], since toInteger gives 0.
    if (!head.value("last_seq").isDouble() || !head.value("journal").isString())
        return std::nullopt;
    HistoryView view;
    view.lastSeq = head.value("last_seq").toInteger();
    view.lastHash = head.value("last_hash").toString().toLatin1();
    for (const QJsonValue& range : head.value("missing").toArray())
        view.missing.emplace_back(range[0].toInteger(), range[1].toInteger());
    return view;
}

// One HTTP exchange as the sender sees it.
struct Exchange {
    bool answered = false;  // an HTTP answer came, whatever its status
    int status = 0;
    QString type;
    QByteArray body;
    QString failure;  // when none came: why, in the technician's words
};

// The timeout wording uses the configured limit in seconds with a decimal comma: 20000 ms gives
// "20 s" and 1500 ms gives "1,5 s".
QString networkFailure(QNetworkReply::NetworkError error, const QString& detail,
                       const QString& proxy) {
    switch (error) {
        case QNetworkReply::ConnectionRefusedError:
            return "o servidor recusou a conexão (ele está rodando nesse endereço e porta?)";
        case QNetworkReply::HostNotFoundError:
            return "o nome do servidor não foi encontrado (confira o endereço)";
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError:
            return QString("o servidor não respondeu em %1 s")
                .arg(QString::number(double(requestLimit().count()) / 1000.0).replace('.', ','));
        case QNetworkReply::RemoteHostClosedError:
            return "o servidor fechou a conexão antes de responder";
        case QNetworkReply::SslHandshakeFailedError:
            return "falha de TLS: o certificado do servidor não foi aceito (" + detail + ")";
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
            return "o proxy " + proxy + " não pôde ser usado (" + detail + ")";
        case QNetworkReply::ProxyAuthenticationRequiredError:
            return "o proxy " + proxy + " pede autenticação";
        default:
            return "falha de rede: " + detail;
    }
}

}  // namespace

// Empty when url is a strict http or https address with a host and no query or fragment, otherwise
// the message to show. A path after the host is accepted.
QString serverAddressProblem(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (parsed.isValid() && (parsed.scheme() == "http" || parsed.scheme() == "https") &&
        !parsed.host().isEmpty() && parsed.query().isEmpty() && parsed.fragment().isEmpty())
        return {};
    return url +
           " não é um endereço de servidor do histórico: use http://HOST:PORTA ou "
           "https://HOST:PORTA";
}

// The sender's own state, made and used on the sender's thread alone.
class JournalSync::Sender {
  public:
    // Starts from the shared state, whose backlog JournalSync's constructor counted from the file,
    // until the first pass recounts it.
    explicit Sender(JournalSync& sync)
        : sync_(sync),
          settings_(sync.settings_),
          journal_(QString::fromStdString(settings_.journal)),
          state_(sync.state()) {  // the backlog counted from the file, until a pass counts it
        useStationProxies();
    }

    // One pass: what is pending, post it, set aside, confirm; tried on each server in turn
    // while one is away. False when an exchange failed.
    bool pass();
    const SyncState& state() const { return state_; }
    // Read under the mutex because the owner sets stopping_ from another thread.
    bool stopping() const {
        const std::lock_guard lock(sync_.mutex_);
        return sync_.stopping_;
    }

  private:
    struct Outgoing {
        std::size_t index;  // in lines_, or in resend_ when resending
        QByteArray bytes;
    };

    bool sendPending();
    bool open();
    bool rescan();
    void noticeMovedJournal();
    void setAsideUnsendable();
    bool askHeads();
    // Takes the history's word on how far it holds a journal: lines the station counted as held
    // that it lacks (a backup restored under a running station) go again, and it says so.
    void learnHeld(const QString& journal, const HistoryView& view);
    bool done(const ScannedLine& line) const;
    qint64 backlog() const;
    std::vector<Outgoing> nextBatch(bool fromSetAside);
    bool post(std::vector<Outgoing> batch, bool fromSetAside);
    void keepRecord();
    void fork(const QString& journal);
    Exchange exchange(const QString& path, const QByteArray* body, const QString& station,
                      const QString& journal);
    bool fail(SyncProblem problem, const QString& why);
    bool refuse(const Exchange& answer);
    qint64 lastSeqOf(const QString& journal) const;

    JournalSync& sync_;
    const SyncSettings& settings_;
    const QString journal_;
    QNetworkAccessManager network_;
    QFile file_;
    FileIdentity identity_;
    // Makes the moved-journal notice be given once per run.
    bool movedTold_ = false;
    qint64 scanned_ = 0;               // bytes of the file read into lines_
    std::vector<ScannedLine> lines_;   // the file's whole lines, in order
    std::vector<ScannedLine> resend_;  // set-aside lines to send again
    std::vector<SetAsideLine> setAsideLog_;
    // Visits set aside or confirmed, whatever their journal. setAside_ starts from the set-aside
    // log.
    std::set<QUuid> setAside_, confirmed_;
    std::map<QString, HistoryView> views_;  // what the history said it holds of each journal
    // Journals whose history diverges from this file; their lines are judged by the record alone.
    std::set<QString> forked_;
    SyncRecord record_;
    // needHeads_ asks the heads again before posting. It is set at the start and by every failure.
    bool opened_ = false, needHeads_ = true;
    // Index into settings_.servers of the server now in use.
    int server_ = 0;
    SyncState state_;
};

// Records the problem and moves to the next server, except for token or file problems that no
// other server could cure. For example, with three servers, index 2 moves to 0. It always returns
// false, so callers can return fail(...) directly.
bool JournalSync::Sender::fail(SyncProblem problem, const QString& why) {
    state_.problem = problem;
    state_.problemText = why;
    needHeads_ = true;
    // Another server in front of the same database may answer; a token is refused by all.
    if (problem != SyncProblem::Token && problem != SyncProblem::File &&
        settings_.servers.size() > 1) {
        server_ = (server_ + 1) % int(settings_.servers.size());
        state_.server = settings_.servers[server_];
    }
    return false;
}

bool JournalSync::Sender::open() {
    file_.setFileName(journal_);
    if (!file_.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return fail(SyncProblem::File,
                    "o diário não pôde ser lido (" + inOurWords(file_.errorString()) + ")");
    identity_ = identityOf(file_);
    // The set-aside log is read first, and its visits are never posted from the file again.
    setAsideLog_ = readSetAside(settings_.journal);
    setAside_ = setAsideVisits(setAsideLog_);
    if (settings_.resendSetAside) {
        // What the history may take now that its cause is mended: lines it can parse.
        for (std::size_t i = 0; i < setAsideLog_.size(); ++i) {
            qint64 consumed = 0;
            std::vector<ScannedLine> scanned =
                scanJournal(setAsideLog_[i].line + '\n', qint64(i), consumed);
            // Only a line the parser now accepts leaves the set-aside visits and joins resend_;
            // the rest stay set aside.
            if (scanned.size() == 1 && scanned[0].refusal.reason.isEmpty()) {
                setAside_.erase(scanned[0].visit);
                resend_.push_back(std::move(scanned[0]));
            }
        }
    }
    record_ = readSyncRecord(settings_.journal);
    opened_ = rescan();
    if (!opened_)
        return false;
    // What the record says is trusted only where the journal still holds the line it names.
    for (auto held = record_.journals.begin(); held != record_.journals.end();) {
        const auto line = std::find_if(lines_.begin(), lines_.end(), [&](const ScannedLine& l) {
            return l.journal == held->first && l.seq == held->second.seq;
        });
        held = line != lines_.end() && line->hash == held->second.hash
                   ? std::next(held)
                   : record_.journals.erase(held);
    }
    // The record counts the file's leading legacy lines as sent and names the hash of the last of
    // them. The count stands only if the file still starts with that many legacy lines and the
    // last has that hash. For example, a record of 3 over a file with only 2 leading legacy lines
    // resets to 0.
    qint64 legacy = 0;
    for (const ScannedLine& line : lines_) {
        if (!line.legacy || legacy == record_.legacyLines)
            break;
        if (++legacy == record_.legacyLines && line.hash != record_.legacyHash)
            record_.legacyLines = 0;
    }
    if (legacy < record_.legacyLines)
        record_.legacyLines = 0;
    for (const QString& journal : record_.forked)
        forked_.insert(journal);
    return true;
}

bool JournalSync::Sender::rescan() {
    const qint64 size = file_.size();
    // A file shorter than what was already read was cut or replaced, so everything is read again
    // from byte 0.
    if (size < scanned_) {
        // Cut short under us: read afresh.
        lines_.clear();
        scanned_ = 0;
    }
    if (size == scanned_)
        return true;
    if (!file_.seek(scanned_))
        return fail(SyncProblem::File,
                    "o diário não pôde ser lido (" + inOurWords(file_.errorString()) + ")");
    const QByteArray bytes = file_.read(size - scanned_);
    if (file_.error() != QFileDevice::NoError)
        return fail(SyncProblem::File,
                    "o diário não pôde ser lido (" + inOurWords(file_.errorString()) + ")");
    // Only whole lines advance scanned_. A line still being written is read again, with its end,
    // on a later rescan.
    qint64 consumed = 0;
    for (ScannedLine& line : scanJournal(bytes, scanned_, consumed))
        lines_.push_back(std::move(line));
    scanned_ += consumed;
    return true;
}

void JournalSync::Sender::noticeMovedJournal() {
    // Compares the identity of the file opened with what the name leads to now, and tells the
    // listener only the first time they differ.
    if (movedTold_ || sameFile(identity_, identityOf(journal_)))
        return;
    movedTold_ = true;
    if (sync_.listeners_.notice)
        sync_.listeners_.notice(journal_ +
                                " foi movido ou trocado por outro arquivo: esta execução continua "
                                "gravando e enviando o arquivo que abriu; a próxima usa o que "
                                "estiver com esse nome");
}

// Lines the history would never take (cut by a crash, spoiled by hand, too long) are set aside
// by the station itself, with why, rather than sent.
void JournalSync::Sender::setAsideUnsendable() {
    std::vector<SetAsideLine> unsendable;
    for (const ScannedLine& line : lines_) {
        // Skips sendable lines and lines whose visit is already set aside.
        if (line.refusal.reason.isEmpty() || setAside_.contains(line.visit))
            continue;
        if (!line.visit.isNull())
            setAside_.insert(line.visit);
        // The refused line's bytes are read back from the file by offset and length, so the log
        // holds them exactly as written.
        file_.seek(line.offset);
        unsendable.push_back({"refused", line.refusal.reason,
                              line.refusal.message + " (recusada pela estação)",
                              file_.read(line.length)});
    }
    if (unsendable.empty())
        return;
    // A line that is no visit has no identity to remember it by: the log holds it, by its bytes.
    std::erase_if(unsendable, [this](const SetAsideLine& line) {
        return std::any_of(setAsideLog_.begin(), setAsideLog_.end(),
                           [&](const SetAsideLine& kept) { return kept.line == line.line; });
    });
    if (unsendable.empty())
        return;
    // refused and setAsideLog_ grow only when the append succeeds, so they match what the log file
    // holds.
    if (appendSetAside(settings_.journal, unsendable)) {
        setAsideLog_.insert(setAsideLog_.end(), unsendable.begin(), unsendable.end());
        state_.refused += qint64(unsendable.size());
    }
}

// The highest seq among the file's lines of that journal, or 0 when it has none; it is sent as
// X-Vek-Journal-Seq.
qint64 JournalSync::Sender::lastSeqOf(const QString& journal) const {
    qint64 last = 0;
    for (const ScannedLine& line : lines_)
        if (line.journal == journal)
            last = std::max(last, line.seq);
    return last;
}

void JournalSync::Sender::fork(const QString& journal) {
    // Acts once per journal, and a second call does nothing. The fork goes into the record at
    // once, so a restart still treats the journal as forked.
    if (!forked_.insert(journal).second)
        return;
    record_.forked << journal;
    keepRecord();
    // The forked listener hears only when the forked journal is the one the file's latest line
    // belongs to.
    if (sync_.listeners_.forked && !lines_.empty() && lines_.back().journal == journal)
        sync_.listeners_.forked();
}

bool JournalSync::Sender::askHeads() {
    // Each non-legacy sendable journal is listed once, in the order its first line appears, and is
    // asked about with the station of that first line.
    std::vector<QString> journals;
    for (const ScannedLine& line : lines_)
        if (!line.legacy && line.refusal.reason.isEmpty() &&
            std::find(journals.begin(), journals.end(), line.journal) == journals.end())
            journals.push_back(line.journal);
    for (const QString& journal : journals) {
        const auto first = std::find_if(lines_.begin(), lines_.end(),
                                        [&](const ScannedLine& l) { return l.journal == journal; });
        const Exchange answer =
            exchange("/api/v1/journals/" + journal, nullptr, first->station, journal);
        // No answer is Unreachable. A non-200 status, a non-JSON type, no head, or a head of
        // another journal is refused.
        if (!answer.answered)
            return fail(SyncProblem::Unreachable, answer.failure);
        if (answer.status != 200)
            return refuse(answer);
        const QJsonObject head = QJsonDocument::fromJson(answer.body).object();
        const std::optional<HistoryView> view = viewOf(head);
        if (!answer.type.startsWith("application/json") || !view ||
            head.value("journal").toString() != journal)
            return refuse(answer);
        const qint64 ours = lastSeqOf(journal);
        const auto atHead = std::find_if(lines_.begin(), lines_.end(), [&](const ScannedLine& l) {
            return l.journal == journal && l.seq == view->lastSeq;
        });
        // The history diverges when it holds seqs this file never reached, or holds the same last
        // seq with another hash. For example, if ours ends at 40 and the history's last_seq is 42,
        // the journal is forked.
        if (view->lastSeq > ours || (atHead != lines_.end() && atHead->hash != view->lastHash))
            fork(journal);
        // Runs for forked journals too, so views_ gets their head, although done ignores it for
        // them.
        learnHeld(journal, *view);
    }
    // Kept now: a pass that finds nothing left to post writes no record of its own.
    keepRecord();
    return true;
}

// Counts the lines the history lacks that the station had counted as held, either confirmed in
// this run (forgotten here so they go again) or within the record's seq. Because the view does not
// hold them, done already treats them as pending; only the count is told.
void JournalSync::Sender::learnHeld(const QString& journal, const HistoryView& view) {
    views_[journal] = view;
    if (forked_.contains(journal))
        return;
    const auto held = record_.journals.find(journal);
    qint64 lost = 0;
    for (const ScannedLine& line : lines_) {
        if (line.journal != journal || !line.refusal.reason.isEmpty() ||
            setAside_.contains(line.visit) || view.holds(line.seq))
            continue;
        const bool counted = confirmed_.erase(line.visit) > 0 ||
                             (held != record_.journals.end() && line.seq <= held->second.seq);
        lost += counted ? 1 : 0;
    }
    if (lost > 0 && sync_.listeners_.notice)
        sync_.listeners_.notice(QString("o histórico não tem %1 linha(s) do diário %2 que a "
                                        "estação já tinha enviado (um backup restaurado?): "
                                        "elas vão de novo")
                                    .arg(lost)
                                    .arg(journal));
}

// A line needs no sending when it is refused, set aside or confirmed. Legacy lines are judged by
// position against the record's count, and other lines by the history's head. Forked journals are
// judged by the record alone, as are journals not yet asked about.
bool JournalSync::Sender::done(const ScannedLine& line) const {
    // A line the history would never take is set aside by the pass that first reads it.
    if (!line.refusal.reason.isEmpty() || setAside_.contains(line.visit) ||
        confirmed_.contains(line.visit))
        return true;
    if (line.legacy) {
        // The position comes from pointer arithmetic, so line must be an element of lines_, as
        // every caller passes.
        const auto index = std::size_t(&line - lines_.data());
        return index < std::size_t(record_.legacyLines);
    }
    const auto held = record_.journals.find(line.journal);
    const bool heldBefore = held != record_.journals.end() && line.seq <= held->second.seq;
    if (forked_.contains(line.journal))
        return heldBefore;
    const auto view = views_.find(line.journal);
    return view != views_.end() ? view->second.holds(line.seq) : heldBefore;
}

// The file's pending lines plus the resend lines neither confirmed nor set aside again.
qint64 JournalSync::Sender::backlog() const {
    qint64 pending = 0;
    for (const ScannedLine& line : lines_)
        pending += done(line) ? 0 : 1;
    for (const ScannedLine& line : resend_)
        pending += setAside_.contains(line.visit) || confirmed_.contains(line.visit) ? 0 : 1;
    return pending;
}

// Collects pending lines from the front of resend_ or lines_ into one request. It stops at 500
// lines, at the first line of another journal, station or legacy kind, or before going past 4 MiB.
// The first line always goes, however long, so lines of 3 MiB each go one per batch.
std::vector<JournalSync::Sender::Outgoing> JournalSync::Sender::nextBatch(bool fromSetAside) {
    std::vector<Outgoing> batch;
    qint64 bytes = 0;
    const std::vector<ScannedLine>& source = fromSetAside ? resend_ : lines_;
    const ScannedLine* first = nullptr;
    for (std::size_t i = 0; i < source.size() && batch.size() < kLinesPerRequest; ++i) {
        const ScannedLine& line = source[i];
        const bool pending =
            fromSetAside ? !confirmed_.contains(line.visit) && !setAside_.contains(line.visit)
                         : !done(line);
        if (!pending || !line.refusal.reason.isEmpty())
            continue;
        // One request carries one journal of one station, as the history files it.
        if (first && (line.journal != first->journal || line.station != first->station ||
                      line.legacy != first->legacy))
            break;
        QByteArray text;
        if (fromSetAside) {
            // For resend lines, offset is the index into setAsideLog_ that open gave them.
            text = setAsideLog_[std::size_t(line.offset)].line;
        } else {
            file_.seek(line.offset);
            text = file_.read(line.length);
        }
        if (!batch.empty() && bytes + text.size() + 1 > kBytesPerRequest)
            break;
        bytes += text.size() + 1;
        first = first ? first : &line;
        // index points back into the source for post, and each line carries its own '\n'.
        batch.push_back({i, text + '\n'});
    }
    return batch;
}

// One request, waited for on a local event loop. The headers tell the history the station, its
// clock and its backlog, and, for a chain journal, its last seq in this file.
Exchange JournalSync::Sender::exchange(const QString& path, const QByteArray* body,
                                       const QString& station, const QString& journal) {
    const QString server = settings_.servers[server_];
    QNetworkRequest request(QUrl(server + path));
    request.setTransferTimeout(int(requestLimit().count()));
    if (!settings_.token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + settings_.token.toUtf8());
    request.setRawHeader("X-Vek-Station", station.toUtf8());
    request.setRawHeader("X-Vek-Station-Time", utcNow().toLatin1());
    request.setRawHeader("X-Vek-Backlog", QByteArray::number(backlog()));
    if (!journal.isEmpty()) {
        request.setRawHeader("X-Vek-Journal", journal.toLatin1());
        request.setRawHeader("X-Vek-Journal-Seq", QByteArray::number(lastSeqOf(journal)));
    }
    QNetworkReply* reply;
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-ndjson");
        reply = network_.post(request, *body);
    } else {
        reply = network_.get(request);
    }
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer stopLook;  // a destructor waiting for the thread ends the wait early
    QObject::connect(&stopLook, &QTimer::timeout, &loop, [&] {
        if (stopping())
            loop.quit();
    });
    // Checked every 100 ms, so a stop request ends the wait without waiting for the transfer
    // timeout.
    stopLook.start(100);
    loop.exec();
    reply->deleteLater();
    Exchange answer;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The errors before the content's own (those of an HTTP status) are the connection's: an
    // answer it cut short is none, whatever its status line said.
    const bool cutShort = reply->error() != QNetworkReply::NoError &&
                          reply->error() < QNetworkReply::ContentAccessDenied;
    // A reply still unfinished means the loop was left for a stop, so it is aborted and nothing
    // counts as answered.
    if (!reply->isFinished()) {
        reply->abort();
        answer.failure = "interrompido";
    } else if (status.isValid() && !cutShort) {
        answer.answered = true;
        answer.status = status.toInt();
        answer.type = reply->header(QNetworkRequest::ContentTypeHeader).toString();
        answer.body = reply->readAll();
    } else if (status.isValid() && reply->error() == QNetworkReply::RemoteHostClosedError) {
        answer.failure = "a conexão caiu no meio da resposta do servidor";
    } else {
        answer.failure = networkFailure(reply->error(), reply->errorString(), proxyFor(server));
    }
    return answer;
}

// An answer that is not the history's confirmation: the token refused, the history's own error,
// or a page of something else at that address.
bool JournalSync::Sender::refuse(const Exchange& answer) {
    // Sorts an answer that confirms nothing. A 401 or 403 with a JSON error is a token problem and
    // keeps the server. Any other JSON error is the server's own, and anything else is not the
    // history; that last case names the proxy when one is in use for the server.
    const QJsonObject error = answer.type.startsWith("application/json")
                                  ? QJsonDocument::fromJson(answer.body).object()
                                  : QJsonObject();
    const QString reason = error.value("error").toString();
    const QString message = error.value("message").toString();
    if (answer.status == 401 && !reason.isEmpty())
        return fail(SyncProblem::Token,
                    "o servidor não aceitou o token (" + message +
                        "): confira o token da estação (VEKCTL_TOKEN ou --token-file)");
    if (answer.status == 403 && !reason.isEmpty())
        return fail(SyncProblem::Token,
                    reason == "forbidden"
                        ? "o token não é de uma estação (" + message + "): use o token da estação"
                        : message);
    if (!reason.isEmpty())
        return fail(SyncProblem::Server,
                    QString("o servidor respondeu %1: %2").arg(answer.status).arg(message));
    const QString proxy = proxyFor(state_.server);
    const QString what =
        QString("%1 %2")
            .arg(answer.status)
            .arg(answer.type.isEmpty() ? QString("sem tipo") : answer.type.section(';', 0, 0));
    return fail(SyncProblem::NotServer,
                proxy.isEmpty()
                    ? "a resposta (" + what +
                          ") não é do servidor do histórico: confira o endereço; nada foi "
                          "confirmado"
                    : "o proxy " + proxy + " respondeu no lugar do servidor do histórico (" + what +
                          "); nada foi confirmado");
}

// Posts a batch as NDJSON and accepts the answer only as a 200 JSON object whose results cover
// every line, numbered from 1, each with the matching visit. Otherwise nothing of the batch is
// confirmed.
bool JournalSync::Sender::post(std::vector<Outgoing> batch, bool fromSetAside) {
    const std::vector<ScannedLine>& source = fromSetAside ? resend_ : lines_;
    QByteArray body;
    for (const Outgoing& line : batch)
        body += line.bytes;
    const ScannedLine& first = source[batch.front().index];
    const Exchange answer =
        exchange("/api/v1/visits", &body, first.station, first.legacy ? QString() : first.journal);
    if (!answer.answered)
        return fail(SyncProblem::Unreachable, answer.failure);
    const QJsonObject o = QJsonDocument::fromJson(answer.body).object();
    if (answer.status != 200 || !answer.type.startsWith("application/json") ||
        !o.value("results").isArray())
        return refuse(answer);
    // Every line sent must have the history's own answer, named by its visit.
    std::map<int, QJsonObject> results;
    // Keyed by the line number the history gives, and a repeated number keeps the last result.
    for (const QJsonValue& result : o.value("results").toArray())
        results[result["line"].toInt()] = result.toObject();
    for (std::size_t n = 0; n < batch.size(); ++n) {
        const auto result = results.find(int(n) + 1);
        if (result == results.end() ||
            result->second.value("visit").toString() != visitText(source[batch[n].index].visit))
            return fail(SyncProblem::NotServer,
                        QString("a resposta não trouxe a confirmação da linha %1 de %2 enviadas: "
                                "não é a do servidor do histórico; nada foi confirmado")
                            .arg(n + 1)
                            .arg(batch.size()));
    }
    std::vector<SetAsideLine> setAside;
    for (std::size_t n = 0; n < batch.size(); ++n) {
        const QJsonObject& result = results[int(n) + 1];
        const ScannedLine& line = source[batch[n].index];
        const QString outcome = result.value("result").toString();
        // stored and duplicate both mean the history holds the line. Any other outcome sets the
        // visit aside, and a seq_taken conflict also marks its journal forked.
        if (outcome == "stored" || outcome == "duplicate") {
            confirmed_.insert(line.visit);
            ++state_.sent;
            continue;
        }
        if (outcome == "conflict" && result.value("reason").toString() == "seq_taken")
            fork(line.journal);
        setAside_.insert(line.visit);
        // Resent lines are already in the log, so only first refusals are appended; chopped drops
        // the '\n' the batch added.
        if (!fromSetAside)
            setAside.push_back({outcome, result.value("reason").toString(),
                                result.value("message").toString(), batch[n].bytes.chopped(1)});
        ++state_.refused;
    }
    // Heads carried in the answer update views_ without another request.
    for (const QJsonValue& head : o.value("journals").toArray())
        if (const std::optional<HistoryView> view = viewOf(head.toObject()))
            learnHeld(head["journal"].toString(), *view);
    // A resend batch rewrites the log without the lines now confirmed. An ordinary batch appends
    // its refusals, if it has any.
    const bool logged = fromSetAside
                            ? rewriteSetAside(settings_.journal,
                                              [&] {
                                                  std::vector<SetAsideLine> still;
                                                  for (const SetAsideLine& line : setAsideLog_)
                                                      if (!confirmed_.contains(line.visit()))
                                                          still.push_back(line);
                                                  return still;
                                              }())
                            : setAside.empty() || appendSetAside(settings_.journal, setAside);
    // When the log cannot be written, keepRecord is not reached, so the record on disk does not
    // advance over this batch.
    if (!logged)
        return fail(SyncProblem::File, "o registro das linhas recusadas (" +
                                           setAsideLogPath(settings_.journal) +
                                           ") não pôde ser gravado");
    setAsideLog_.insert(setAsideLog_.end(), setAside.begin(), setAside.end());
    keepRecord();
    state_.problem = SyncProblem::None;
    state_.problemText.clear();
    return true;
}

// How far the history holds each journal of the file, through lines every one of which is
// confirmed or set aside.
void JournalSync::Sender::keepRecord() {
    // Rebuilds the record from scratch. It keeps the leading legacy lines that are done, then, per
    // journal, the seq and hash of the last line before that journal's first undone one. For
    // example, seqs 1, 2 and 3 of J with 2 undone record J at seq 1. Refused lines are skipped and
    // do not break a journal's run.
    SyncRecord record;
    record.forked = record_.forked;
    std::set<QString> broken;  // journals with an undone line already met
    bool leading = true;
    for (const ScannedLine& line : lines_) {
        const bool lineDone = done(line);
        if (line.legacy && leading && lineDone) {
            ++record.legacyLines;
            record.legacyHash = line.hash;
            continue;
        }
        // Once any line is not a done legacy line, later legacy lines no longer count.
        leading = leading && line.legacy && lineDone;
        if (line.legacy || !line.refusal.reason.isEmpty() || broken.contains(line.journal))
            continue;
        if (!lineDone)
            broken.insert(line.journal);
        else
            record.journals[line.journal] = {line.seq, line.hash};
    }
    record_ = record;
    writeSyncRecord(settings_.journal, record_);
}

bool JournalSync::Sender::pass() {
    // Tries at most once per configured server, because each failed sendPending has already moved
    // fail on to the next. It gives up at once on a token or file problem, or when stopping.
    for (qsizetype tried = 1;; ++tried) {
        const bool reached = sendPending();
        // A failed pass counts what it leaves too: the end of a run and `vekctl sync` tell it.
        if (opened_)
            state_.backlog = backlog();
        if (reached)
            return true;
        if (state_.problem == SyncProblem::Token || state_.problem == SyncProblem::File ||
            tried >= settings_.servers.size() || stopping())
            return false;
    }
}

bool JournalSync::Sender::sendPending() {
    // A failed open is tried again on the next pass.
    if (!opened_ && !open())
        return false;
    if (!rescan())
        return false;
    noticeMovedJournal();
    setAsideUnsendable();
    // As the station's own record has it, until the history says otherwise.
    state_.backlog = backlog();
    // Heads are asked on the first pass and after any failure, since the next answer may come from
    // another server.
    if (needHeads_ && !askHeads())
        return false;
    needHeads_ = false;
    // Set-aside lines to resend go before the file's lines.
    for (const bool fromSetAside : {true, false}) {
        for (std::vector<Outgoing> batch = nextBatch(fromSetAside); !batch.empty();
             batch = nextBatch(fromSetAside)) {
            if (stopping() || !post(std::move(batch), fromSetAside))
                return false;
            state_.backlog = backlog();
            // Published after each batch without counting as a pass's end, so listeners see the
            // backlog fall.
            sync_.publish(state_, false);
        }
    }
    state_.problem = SyncProblem::None;
    state_.problemText.clear();
    return true;
}

// The starting backlog is counted from the file and the sync record before the thread starts:
// non-legacy sendable lines past the record's seq for their journal. Legacy lines are not counted
// here.
JournalSync::JournalSync(SyncSettings settings, Listeners listeners)
    : settings_(std::move(settings)), listeners_(std::move(listeners)) {
    state_.server = settings_.servers.value(0);
    // The backlog from the start, before the sender has asked the history anything.
    {
        QFile file(QString::fromStdString(settings_.journal));
        qint64 consumed = 0;
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            const SyncRecord record = readSyncRecord(settings_.journal);
            for (const ScannedLine& line : scanJournal(bytes, 0, consumed)) {
                const auto held = record.journals.find(line.journal);
                state_.backlog +=
                    line.refusal.reason.isEmpty() && !line.legacy &&
                            (held == record.journals.end() || line.seq > held->second.seq)
                        ? 1
                        : 0;
            }
        }
    }
    thread_.reset(QThread::create([this] {
        run();
        // Released last, and taken by the destructor after the thread's end: a thread checker,
        // which cannot see QThread's end, sees the hand-over through it.
        const std::lock_guard lock(mutex_);
    }));
    thread_->start();
}

// Sets stopping_ and wakes the sender, whose exchange wait checks it every 100 ms.
JournalSync::~JournalSync() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The system's word that the thread has ended, whether it ran to its end or not; then its last
    // release of the mutex.
    thread_->wait();
    const std::lock_guard lock(mutex_);
}

// Counts the new line into the backlog at once; the sender's next pass, woken here, recounts it
// from the file.
void JournalSync::lineAppended() {
    SyncState now;
    {
        const std::lock_guard lock(mutex_);
        appended_ = true;
        ++state_.backlog;
        now = state_;
    }
    wake_.notify_all();
    if (listeners_.changed)
        listeners_.changed(now);
}

SyncState JournalSync::state() const {
    const std::lock_guard lock(mutex_);
    return state_;
}

// Wakes the sender and waits, up to limit, for a pass that begins after this call to end. If a
// pass is running, begun is n and ended is n-1, so ended must reach n+1, which only the next pass
// brings. The state is returned either way.
SyncState JournalSync::drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    appended_ = true;
    wake_.notify_all();
    const uint64_t before = passesBegun_;
    progressed_.wait_for(lock, limit, [&] { return passesEnded_ > before; });
    return state_;
}

// Replaces the shared state and, when a pass ends, counts it for drain. Listeners hear, outside
// the lock, only when the backlog, the problem text, the refused count or the server changed.
void JournalSync::publish(const SyncState& now, bool passEnded) {
    bool changed = false;
    {
        const std::lock_guard lock(mutex_);
        changed = state_.backlog != now.backlog || state_.problemText != now.problemText ||
                  state_.refused != now.refused || state_.server != now.server;
        state_ = now;
        if (passEnded)
            ++passesEnded_;
        progressed_.notify_all();
    }
    if (changed && listeners_.changed)
        listeners_.changed(now);
}

// The sender is built here, so its network objects belong to this thread.
void JournalSync::run() {
    Sender sender(*this);
    QString serverTold = settings_.servers.value(0);
    auto pause = kFirstPause;
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            appended_ = false;
            ++passesBegun_;
        }
        const bool reached = sender.pass();
        publish(sender.state(), true);
        // The notice names the new server once each time it changes.
        if (sender.state().server != serverTold && listeners_.notice) {
            serverTold = sender.state().server;
            listeners_.notice("o histórico agora vai para " + serverTold);
        }
        std::unique_lock lock(mutex_);
        if (stopping_)
            return;
        if (!reached) {
            // Away or refusing: try again later, whatever is appended meanwhile.
            wake_.wait_for(lock, pause, [&] { return stopping_; });
            // Doubles on each failure: 0.5, 1, 2, 4, 8 and 16 s, then 30 s from there on.
            pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
            continue;
        }
        // A success resets the back-off, and the idle wait ends early on an append or a stop.
        pause = kFirstPause;
        wake_.wait_for(lock, kIdleLook, [&] { return stopping_ || appended_; });
    }
}

}  // namespace vek::journal
