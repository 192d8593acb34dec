/*
 * Serves the desired-state API: the profiles' versions, a manager's assignment, the list of
 * assignments, one box's assignment with its profile's fields, and the drift as a JSON page or a
 * streamed CSV. Each handler reaches the database through threadStore(), checks its query
 * parameters before reading anything, and refuses by throwing Refusal, which the guarded wrapper
 * turns into the API's refusal answer. addDesiredStateRoutes binds each handler to its path with
 * the access level it needs.
 */
#include "server/DesiredApi.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "history/CsvField.h"
#include "server/Access.h"
#include "server/ApiForms.h"
#include "server/Assigning.h"
#include "server/HistoryServer.h"
#include "server/ThreadStore.h"

namespace vek::history {

namespace {

// Each call of the drift CSV's part function asks the store for at most this many boxes; a full
// part makes the stream ask for another, starting after the last identifier sent.
constexpr int kDriftPart = 500;  // boxes per part of the drift's CSV

// The profile's fields are stored as JSON text and parsed back here; text that is not a JSON
// object turns into an empty object rather than a refusal.
QJsonObject profileJson(const ProfileVersion& profile) {
    return {{"name", profile.name},
            {"version", profile.version},
            {"added_by", profile.addedBy},
            {"added_at", profile.addedAt},
            {"fields", QJsonDocument::fromJson(profile.fields.toUtf8()).object()}};
}

// Each name's newest version, or every version of one name.
void getProfiles(const Request& req, Response& res, const Caller&) {
    // Any query parameter but name is refused before the store is read.
    requireKnownParams(req, {"name"});
    QJsonArray list;
    for (const ProfileVersion& profile : threadStore().profiles(param(req, "name")))
        list.append(profileJson(profile));
    sendJson(res, {{"profiles", list}});
}

// An absent field gives an empty list, so boxes may be left out when boxes_csv or where chooses
// the boxes; one item that is not a string refuses the whole list, naming the field.
QStringList textList(const QJsonValue& value, const char* field) {
    if (value.isUndefined())
        return {};
    if (!value.isArray())
        throw Refusal{400, "invalid_field", QString("%1 é uma lista de textos").arg(field)};
    QStringList texts;
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isString())
            throw Refusal{400, "invalid_field", QString("%1 é uma lista de textos").arg(field)};
        texts << item.toString();
    }
    return texts;
}

// {"profile": "frota@3f2a", "firmware": "2.36", "boxes": [...] | "boxes_csv": "..." |
// "where": "station=bancada-1"}: the manager's decision, kept whole or not at all.
void postAssignment(const Request& req, Response& res, const Caller& caller) {
    // A body that does not parse gives a null document, so it meets the same malformed_json
    // refusal as an array or a bare value; the parse error itself is not reported.
    QJsonParseError error;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &error);
    if (!document.isObject())
        throw Refusal{400, "malformed_json", "o corpo deve ser um objeto JSON"};
    const QJsonObject body = document.object();
    // Keys outside the five are refused, not ignored, so a misspelt key cannot quietly drop part
    // of the decision.
    for (auto field = body.begin(); field != body.end(); ++field)
        if (!QStringList{"profile", "firmware", "boxes", "boxes_csv", "where"}.contains(
                field.key()))
            throw Refusal{400, "unknown_field",
                          "campo desconhecido: " + field.key() +
                              "; use profile, firmware, boxes, boxes_csv ou where"};
    // Absent profile, firmware or where become empty strings; chosenBy stays empty unless a CSV is
    // given; a caller with no name, as on an open server, is recorded as "(servidor aberto)".
    AssignmentAsked asked{body.value("profile").toString(),
                          body.value("firmware").toString(),
                          textList(body.value("boxes"), "boxes"),
                          body.value("where").toString(),
                          {},
                          caller.name.isEmpty() ? QString("(servidor aberto)") : caller.name};
    try {
        if (body.contains("boxes_csv")) {
            // Only a non-empty boxes list clashes with boxes_csv; an empty boxes array next to
            // boxes_csv passes.
            if (!asked.boxes.isEmpty())
                throw AssignmentRefused{"boxes", "diga as caixas por boxes ou por boxes_csv"};
            asked.boxes = boxesOfCsv(body.value("boxes_csv").toString().toUtf8(), "o CSV");
            // The record keeps the count, e.g. a CSV naming 3 boxes gives "caixas de um CSV (3)".
            asked.chosenBy = QString("caixas de um CSV (%1)").arg(asked.boxes.size());
        }
        const Assignment made = makeAssignment(threadStore(), asked);
        sendJson(res, {{"assignment", assignmentJson(made)}}, 201);
    } catch (const AssignmentRefused& refused) {
        // Each refusal's field becomes the error code, e.g. a profile the history lacks answers
        // 400 invalid_profile.
        throw Refusal{400, "invalid_" + refused.field, refused.message};
    }
}

void getAssignments(const Request& req, Response& res, const Caller&) {
    // Only the page's limit reaches the store; no after cursor is read here.
    requireKnownParams(req, {"limit"});
    const Page page = pageOf(req);
    QJsonArray list;
    for (const Assignment& assignment : threadStore().assignments(page.limit))
        list.append(assignmentJson(assignment));
    sendJson(res, {{"assignments", list}});
}

// What a station needs to bring the box it has in hand where it should be: the assignment and
// the profile's fields.
void getBoxAssignment(const Request& req, Response& res, const Caller&) {
    requireKnownParams(req, {});
    HistoryStore& store = threadStore();
    // matches[1] is the identifier captured from the path; no drift found for it is answered 404.
    const auto drift = store.boxDrift(QString::fromStdString(req.matches[1]));
    if (!drift)
        throw Refusal{404, "no_assignment", "nenhuma atribuição para esta caixa"};
    const auto profile =
        store.profile(drift->assignment.profileName, drift->assignment.profileVersion);
    QJsonObject answer = driftJson(*drift);
    // A profile version the store cannot find still lets the answer go out, with an empty profile
    // object.
    answer.insert("profile", profile ? profileJson(*profile) : QJsonObject());
    sendJson(res, answer);
}

// One row per box: differing fields as "field: before -> after" joined by "; ", misses as "station
// time (why)", and changed_outside "yes" when the last visit lists any outside change.
void appendDriftCsvRow(CsvWriter& csv, const BoxDrift& drift) {
    QStringList fields, misses;
    for (const vek::FieldDifference& d : driftDifferences(drift))
        fields << QString::fromStdString(d.field + ": " + d.before + " -> " + d.after);
    for (const AssignmentMiss& miss : drift.misses)
        misses << miss.station + " " + miss.time + " (" + miss.why + ")";
    csv.own(drift.identifier)
        .own(QString::number(drift.assignment.id))
        .text(drift.assignment.profileName)
        .own(drift.assignment.profileVersion)
        .text(drift.assignment.firmware)
        .time(drift.assignedAt)
        .time(drift.last.lastTime)
        .text(drift.last.station)
        .text(drift.last.firmware)
        .text(fields.join("; "))
        .own(drift.last.changedOutside.isEmpty() ? "no" : "yes")
        .text(misses.join("; "))
        .endRow();
}

// The boxes not yet where they should be, by identifier, or all of them as a CSV.
void getDrift(const Request& req, Response& res, const Caller&) {
    requireKnownParams(req, kCsvParams + QStringList{"station", "after", "limit", "format"});
    const QString station = param(req, "station");
    const CsvForm form = csvFormOf(req);
    // The CSV branch ignores limit and after and always starts from the first drifting box.
    if (oneOf(req, "format", {"json", "csv"}, "json") == "csv") {
        res.setHeader("Content-Disposition", "attachment; filename=\"desvios.csv\"");
        // The mutable lambda keeps after and first between parts: the header goes only into the
        // first part, and after moves to the last identifier's key so the next part resumes there.
        res.setStream("text/csv; charset=utf-8", [station, form, after = QString(),
                                                  first = true](std::string& part) mutable {
            CsvWriter csv(part, form);
            if (first)
                csv.header({"identifier", "assignment", "profile", "profile_version",
                            "firmware_assigned", "assigned_at", "last_time", "last_station",
                            "last_firmware", "differing_fields", "changed_outside", "missed_by"},
                           {"assigned_at", "last_time"});
            first = false;
            const std::vector<BoxDrift> rows = threadStore().drift(station, after, kDriftPart);
            for (const BoxDrift& drift : rows)
                appendDriftCsvRow(csv, drift);
            if (!rows.empty())
                after = identifierKey(rows.back().identifier);
            // A full part asks for another; e.g. 1200 boxes come as 500, 500 and 200, the short
            // part ending the stream, while exactly 1000 boxes end with one empty part.
            return int(rows.size()) == kDriftPart;
        });
        return;
    }
    bool counted = false;
    // An absent limit gives kDefaultPageSize (50); a given one must parse as an integer from 1 to
    // kMaxPageSize (500), so "abc", "0" or "501" is refused with 400.
    const int limit =
        req.hasParam("limit") ? param(req, "limit").toInt(&counted) : kDefaultPageSize;
    if (req.hasParam("limit") && (!counted || limit < 1 || limit > kMaxPageSize))
        throw Refusal{400, "invalid_parameter",
                      QString("limit deve ir de 1 a %1").arg(kMaxPageSize)};
    HistoryStore& store = threadStore();
    const std::vector<BoxDrift> rows = store.drift(station, param(req, "after"), limit);
    QJsonArray list;
    for (const BoxDrift& drift : rows)
        list.append(driftJson(drift));
    // The counts are taken without the station filter, so they cover every assigned box.
    const DriftCounts counts = store.driftCounts();
    sendJson(res, {{"boxes", list},
                   {"next", int(rows.size()) < limit
                                ? QJsonValue()
                                : QJsonValue(identifierKey(rows.back().identifier))},
                   {"counts", QJsonObject{{"assigned", counts.assigned},
                                          {"pending", counts.pending},
                                          {"changed_outside", counts.changedOutside}}}});
}

}  // namespace

// The lambda binds open and sendApiRefusal once so each route below names only its access level
// and handler.
void addDesiredStateRoutes(Router& router, bool open) {
    const auto guarded = [open](Access access, Route route) {
        return guardedRoute(access, open, std::move(route), sendApiRefusal);
    };
    router.get("/api/v1/profiles", guarded(Access::Read, getProfiles));
    router.post("/api/v1/assignments", "application/json", guarded(Access::Manage, postAssignment));
    // PUT goes to the same handler as POST, so it too creates a new assignment and answers 201.
    router.put("/api/v1/assignments", "application/json", guarded(Access::Manage, postAssignment));
    router.get("/api/v1/assignments", guarded(Access::Read, getAssignments));
    // The capture takes one path segment, the box's identifier, into req.matches[1].
    router.get(R"(/api/v1/boxes/([^/]+)/assignment)",
               guarded(Access::StationOrReader, getBoxAssignment));
    router.get("/api/v1/drift", guarded(Access::Read, getDrift));
}

}  // namespace vek::history
