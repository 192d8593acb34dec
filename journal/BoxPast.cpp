/*
 * Tells a station what the history knows of a box's past, and falls back on what the station
 * itself holds when the history is slow or away. askHistory and getNow send GETs to the first
 * configured server only, and lookUpNow and configurationNow wait for them in a local event loop.
 * lookUpNow writes each history answer that names a visit through keep into the JOURNAL.boxes
 * file, a JSON object keyed by the box's identifier key that records when each entry was fetched.
 * kept reads that file back and weighs it against the station's own journal, read from its end.
 * pastLine and configChangeLine turn an answer into the technician's sentences.
 */
#include "journal/BoxPast.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <limits>

#include "config/Profile.h"
#include "history/JournalLine.h"
#include "history/VisitWords.h"

namespace vek::journal {

namespace {

// How long a visit's technician waits for the history before the station's own knowledge shows.
constexpr int kAnswerLimitMs = 1500;
// How far back in its own journal the station looks for a box.
constexpr qint64 kJournalTail = 8 << 20;

// The kept answers live beside the journal, under its name plus ".boxes": a journal named J keeps
// them in J.boxes.
QString keptPath(const std::string& journal) {
    return QString::fromStdString(journal) + ".boxes";
}

// Reads a visit from a journal line's fields and from a history answer alike. A missing key gives
// an empty string, and config_after counts only when it is an object.
PastVisit pastOf(const QJsonObject& line) {
    PastVisit past{line.value("visit").toString(),   line.value("time").toString(),
                   line.value("station").toString(), line.value("operator").toString(),
                   line.value("result").toString(),  std::nullopt};
    if (line.value("config_after").isObject())
        past.configAfter = line.value("config_after").toObject();
    return past;
}

// The inverse of pastOf, so a kept visit reads back the same way it was written. config_after is
// written only when the visit has one.
QJsonObject jsonOf(const PastVisit& past) {
    QJsonObject o{{"visit", past.visit},
                  {"time", past.time},
                  {"station", past.station},
                  {"operator", past.operatorName},
                  {"result", past.result}};
    if (past.configAfter)
        o.insert("config_after", *past.configAfter);
    return o;
}

// An absent or unreadable file, or content that is not a JSON object, gives an empty object, so
// the first lookup of a station finds nothing kept rather than failing.
QJsonObject keptBoxes(const std::string& journal) {
    QFile file(keptPath(journal));
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                          : QJsonObject();
}

// The station's own last visit of a box that matches, from the end of its journal (the last
// tail bytes of it, or all of it).
std::optional<PastVisit> ownLastVisit(const std::string& journal, const QString& key,
                                      const std::function<bool(const PastVisit&)>& matches,
                                      qint64 tail = kJournalTail) {
    QFile file(QString::fromStdString(journal));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Starts tail bytes before the end (8 MiB by default), or at byte 0 for a smaller file. The
    // first piece read may begin inside a line, and only lines that parse and carry the box's key
    // can match.
    file.seek(std::max<qint64>(0, file.size() - tail));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Walking back from the end returns the latest matching line first.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        // A cheap byte search for the key's last eight characters skips most lines before the
        // costlier parse; the full key comparison below still decides.
        if (!line->contains(key.right(8).toLatin1()))
            continue;
        const history::ParsedLine parsed = history::parseJournalLine(*line);
        if (!parsed.ok() || history::identifierKey(parsed.line.identifier) != key)
            continue;
        const PastVisit past = pastOf(parsed.line.fields);
        if (matches(past))
            return past;
    }
    return std::nullopt;
}

// The matcher for when any visit of the box will do.
bool anyVisit(const PastVisit&) {
    return true;
}

}  // namespace

BoxPast::BoxPast(std::string journal, QStringList servers, QString token)
    : journal_(std::move(journal)), servers_(std::move(servers)), token_(std::move(token)) {}

// Builds the answer from two sources. The first is the entry kept for the box, aged from its
// fetched_at to now. The second is the station's own journal, whose visit wins when its time text
// compares greater, and then counts as fresh with age zero.
BoxPastAnswer BoxPast::kept(const QString& identifier, const QString& problem) const {
    const QString key = history::identifierKey(identifier);
    BoxPastAnswer answer;
    answer.problem = problem;
    const QJsonObject entry = keptBoxes(journal_).value(key).toObject();
    if (!entry.isEmpty()) {
        answer.last = pastOf(entry.value("visit").toObject());
        answer.ageSeconds =
            QDateTime::fromString(entry.value("fetched_at").toString(), Qt::ISODateWithMs)
                .secsTo(QDateTime::currentDateTimeUtc());
    }
    // The station's own visit may be newer than the history's last answer.
    if (const auto own = ownLastVisit(journal_, key, anyVisit);
        own && (!answer.last || own->time > answer.last->time)) {
        answer.last = own;
        answer.ageSeconds = 0;
    }
    // unknown is what pastLine uses to tell "out of reach and nothing here" apart from "never seen
    // by the history".
    answer.unknown = !answer.last && entry.isEmpty();
    return answer;
}

// Reads the whole kept file, replaces this box's entry and writes everything back through
// QSaveFile. Its commit replaces the file only after a complete write, so an interrupted write
// leaves the old file. A failed open leaves the answer unkept.
void BoxPast::keep(const QString& identifier, const PastVisit& last) const {
    QJsonObject boxes = keptBoxes(journal_);
    boxes.insert(
        history::identifierKey(identifier),
        QJsonObject{{"fetched_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                    {"visit", jsonOf(last)}});
    QSaveFile file(keptPath(journal_));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(boxes).toJson(QJsonDocument::Compact));
        file.commit();
    }
}

// With no server, done runs at once, before askHistory returns. Otherwise it runs when the reply
// finishes, bounded by the 1.5 s transfer timeout.
void BoxPast::askHistory(const QString& identifier,
                         std::function<void(std::optional<BoxPastAnswer>, QString problem)> done) {
    if (servers_.isEmpty())
        return done(std::nullopt, "nenhum servidor do histórico configurado");
    QNetworkRequest request(
        QUrl(servers_.first() + "/api/v1/boxes/" + identifier + "?order=newest&limit=1"));
    request.setTransferTimeout(kAnswerLimitMs);
    if (!token_.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token_.toUtf8());
    QNetworkReply* reply = network_.get(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QJsonObject o = QJsonDocument::fromJson(reply->readAll()).object();
        BoxPastAnswer answer;
        answer.fromHistory = true;
        // A 200 with a visits array is the history's answer, and its first visit is the newest
        // (order=newest, limit=1). An empty array leaves last empty with fromHistory set, which
        // pastLine words as never seen.
        if (status == 200 && o.value("visits").isArray()) {
            const QJsonArray visits = o.value("visits").toArray();
            if (!visits.isEmpty())
                answer.last = pastOf(visits.first().toObject());
            return done(answer, {});
        }
        // A 404 naming box_not_found reads the same as no visits. Any other status, or none (0),
        // gives no answer, only the problem text.
        if (status == 404 && o.value("error").toString() == "box_not_found")
            return done(answer, {});
        done(std::nullopt,
             status > 0 ? QString("o histórico respondeu %1").arg(status) : reply->errorString());
    });
}

BoxPastAnswer BoxPast::lookUpNow(const QString& identifier) {
    std::optional<BoxPastAnswer> answer;
    QString problem;
    QEventLoop loop;
    bool answered = false;
    // answered guards against done having already run inside askHistory (the no-server case). A
    // quit before exec does not end that later exec, so the call would hang.
    askHistory(identifier, [&](std::optional<BoxPastAnswer> got, QString why) {
        answer = std::move(got);
        problem = std::move(why);
        answered = true;
        loop.quit();
    });
    if (!answered)
        loop.exec();
    // No answer from the history: the answer comes from what the station kept and its journal,
    // carrying why the history failed.
    if (!answer)
        return kept(identifier, problem);
    // Only an answer naming a visit is kept. A never-seen answer leaves any earlier kept entry in
    // place.
    if (answer->last)
        keep(identifier, *answer->last);
    return *answer;
}

// Like askHistory, but waited for here with a caller-chosen limit. status comes back by reference
// and is 0 when no HTTP status arrived; the body must be a JSON object to count.
std::optional<QJsonObject> BoxPast::getNow(const QString& path, int limitMs, int& status) {
    status = 0;
    if (servers_.isEmpty())
        return std::nullopt;
    QNetworkRequest request(QUrl(servers_.first() + path));
    request.setTransferTimeout(limitMs);
    if (!token_.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token_.toUtf8());
    QNetworkReply* reply = network_.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    reply->deleteLater();
    status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonDocument answer = QJsonDocument::fromJson(reply->readAll());
    if (status == 0 || !answer.isObject())
        return std::nullopt;
    return answer.object();
}

BoxPast::Found BoxPast::configurationNow(const QString& identifier, const QString& visitId) {
    // A visit qualifies only if it left a configuration, and, when visitId is given, only if it is
    // that visit.
    const auto wanted = [&visitId](const PastVisit& visit) {
        return visit.configAfter && (visitId.isEmpty() || visit.visit == visitId);
    };
    Found found;
    int status = 0;
    // Newest first, a page at a time, until the visit is met.
    QString after;
    // Walks the history's pages of up to 500 visits, following each page's next cursor. The first
    // qualifying visit ends the search; a last page without next ends it with no visit but with
    // fromHistory set.
    for (;;) {
        const auto page = getNow("/api/v1/boxes/" + identifier + "?order=newest&limit=500" +
                                     (after.isEmpty() ? QString() : "&after=" + after),
                                 5000, status);
        // A 404 still reads as a page, so an unknown box gives an empty search from the history.
        // Any other status, or no answer, breaks out to the station's own sources with the
        // problem.
        if (!page || (status != 200 && status != 404)) {
            found.problem = status > 0 ? QString("o histórico respondeu %1").arg(status)
                                       : QString("o histórico não respondeu");
            break;
        }
        found.fromHistory = true;
        for (const QJsonValue& visit : page->value("visits").toArray())
            if (const PastVisit past = pastOf(visit.toObject()); wanted(past)) {
                found.visit = past;
                return found;
            }
        after = page->value("next").toString();
        if (after.isEmpty())
            return found;
    }
    // With the history away, the whole journal is searched rather than just its tail, by passing
    // the largest limit.
    found.visit = ownLastVisit(journal_, history::identifierKey(identifier), wanted,
                               std::numeric_limits<qint64>::max());
    // The kept entry holds only one last visit, so it serves only when any visit will do.
    if (!found.visit && visitId.isEmpty())
        if (const BoxPastAnswer answer = kept(identifier, {}); answer.last && wanted(*answer.last))
            found.visit = answer.last;
    return found;
}

// With no visit, unknown chooses between "history out of reach and nothing here" and "never seen
// by the history".
QString pastLine(const BoxPastAnswer& answer) {
    if (!answer.last)
        return answer.unknown ? QString(
                                    "Histórico fora do alcance e nada registrado deste Vek "
                                    "nesta estação.")
                              : QString("Este Vek nunca foi visto pelo histórico.");
    const PastVisit& last = *answer.last;
    const QDateTime when = QDateTime::fromString(last.time, Qt::ISODateWithMs).toLocalTime();
    QString line = QString("Última visita: %1, %2%3: %4")
                       .arg(when.toString("dd/MM/yyyy HH:mm"), last.station,
                            last.operatorName.isEmpty() ? QString() : ", " + last.operatorName,
                            history::resultWords(last.result));
    if (answer.fromHistory)
        return line + ".";
    // The age is worded from whole hours. Under 60 s shows no age, under an hour shows minutes,
    // under 48 h shows hours, and anything longer shows days. For example, 7300 s gives 2 h, while
    // 200000 s is 55 h and so gives 2 days.
    const qint64 hours = answer.ageSeconds / 3600;
    return line + QString(" (sem o histórico: do que esta estação guardou%1).")
                      .arg(answer.ageSeconds < 60 ? QString()
                           : hours < 1  ? QString(" há %1 min").arg(answer.ageSeconds / 60)
                           : hours < 48 ? QString(" há %1 h").arg(hours)
                                        : QString(" há %1 dias").arg(hours / 24));
}

// Compares the configuration the last visit left, read back as panel values, with the box's
// present values. It is empty when there is no visit, no configuration, an unreadable
// configuration, or no differing field.
QString configChangeLine(const BoxPastAnswer& answer, const PanelValues& now) {
    if (!answer.last || !answer.last->configAfter)
        return {};
    const auto before = panelOfFields(*answer.last->configAfter);
    if (!before)
        return {};
    QStringList changed;
    for (const FieldDifference& difference : differences(*before, now))
        changed << QString::fromStdString(difference.field + ": " + difference.before + " → " +
                                          difference.after);
    if (changed.isEmpty())
        return {};
    return "A configuração do Vek difere da deixada na última visita (" + changed.join("; ") + ").";
}

}  // namespace vek::journal
