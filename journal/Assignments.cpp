/*
 * Looks up a box's assigned profile from the history within three seconds, and keeps each definite
 * answer in a JSON file beside the journal. A later lookup that cannot reach the history then
 * falls back on what was last fetched and how old it is. A found assignment and an explicit
 * no_assignment are both kept; any other status or a failure reads the kept entry instead. Reads
 * and writes of that file go through one mutex, and a write replaces the file whole through
 * QSaveFile.
 */
#include "journal/Assignments.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

#include "history/JournalLine.h"

namespace vek::journal {

namespace {

// How long a box in hand waits for the history before what the station kept is used.
constexpr int kAnswerLimitMs = 3000;

QString keptPath(const std::string& journal) {
    return QString::fromStdString(journal) + ".assignments";
}

// An empty or missing assignment object means none; the fields come from the sibling profile
// object, which jsonOf writes back in the same shape.
std::optional<AssignedProfile> assignmentOf(const QJsonObject& o) {
    const QJsonObject assignment = o.value("assignment").toObject();
    if (assignment.isEmpty())
        return std::nullopt;
    return AssignedProfile{
        assignment.value("id").toInteger(), assignment.value("profile_name").toString(),
        assignment.value("profile_version").toString(), assignment.value("firmware").toString(),
        o.value("profile").toObject().value("fields").toObject()};
}

QJsonObject jsonOf(const AssignedProfile& a) {
    return {{"assignment", QJsonObject{{"id", a.id},
                                       {"profile_name", a.profileName},
                                       {"profile_version", a.profileVersion},
                                       {"firmware", a.firmware}}},
            {"profile", QJsonObject{{"fields", a.fields}}}};
}

QJsonObject keptAnswers(const std::string& journal) {
    QFile file(keptPath(journal));
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                          : QJsonObject();
}

}  // namespace

Assignments::Assignments(std::string journal, HistoryClient& history)
    : journal_(std::move(journal)), history_(history) {}

AssignmentAnswer Assignments::lookUp(const QString& identifier) {
    const HistoryAnswer answer =
        history_.get("/api/v1/boxes/" + identifier + "/assignment", kAnswerLimitMs);
    const QJsonObject o = QJsonDocument::fromJson(answer.body).object();
    // Only 200 with an assignment object and 404 with no_assignment count as answers; anything
    // else, including a 200 without the object, falls back to the kept copy.
    if (answer.status == 200 && o.value("assignment").isObject()) {
        const auto assignment = assignmentOf(o);
        keep(identifier, assignment);
        return {true, assignment, true, 0, {}};
    }
    if (answer.status == 404 && o.value("error").toString() == "no_assignment") {
        keep(identifier, std::nullopt);
        return {true, std::nullopt, true, 0, {}};
    }
    // A status above zero means the history replied, so the problem names its status and message;
    // zero means no reply, and the client's failure text is used.
    return kept(identifier, answer.status > 0 ? QString("o histórico respondeu %1 %2")
                                                    .arg(answer.status)
                                                    .arg(o.value("message").toString())
                                              : answer.failure);
}

AssignmentAnswer Assignments::kept(const QString& identifier, const QString& problem) const {
    const std::lock_guard lock(mutex_);
    const QJsonObject entry =
        keptAnswers(journal_).value(history::identifierKey(identifier)).toObject();
    AssignmentAnswer answer;
    answer.problem = problem;
    // No kept entry leaves known false: neither the history nor the station has an answer.
    if (entry.isEmpty())
        return answer;
    answer.known = true;
    answer.assignment = assignmentOf(entry);
    // An unparsable fetched_at gives an invalid QDateTime, whose secsTo is 0.
    answer.ageSeconds =
        QDateTime::fromString(entry.value("fetched_at").toString(), Qt::ISODateWithMs)
            .secsTo(QDateTime::currentDateTimeUtc());
    return answer;
}

void Assignments::keep(const QString& identifier,
                       const std::optional<AssignedProfile>& assignment) {
    const std::lock_guard lock(mutex_);
    QJsonObject answers = keptAnswers(journal_);
    // A kept "none" is an entry holding only fetched_at, which assignmentOf reads back as nullopt
    // while known is true.
    QJsonObject entry = assignment ? jsonOf(*assignment) : QJsonObject();
    entry.insert("fetched_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    answers.insert(history::identifierKey(identifier), entry);
    QSaveFile file(keptPath(journal_));
    // When the file cannot be opened, the answer is still returned to the caller but is not kept.
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(answers).toJson(QJsonDocument::Compact));
        file.commit();
    }
}

}  // namespace vek::journal
