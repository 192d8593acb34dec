/*
 * Turns query parameters into the typed inputs of the read API (filters, pages, CSV forms) and
 * turns its results into JSON. Every parser throws Refusal with status 400 and a message naming
 * the parameter at fault. requireKnownParams rejects names outside a route's list. oneOf checks a
 * value against fixed words and is reused by csvFormOf and filterOf. The drift helpers parse the
 * stored configuration JSON of a box's last visit and of its assigned profile into panel values
 * before comparing them.
 */
#include "server/ApiForms.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "config/RemoteCommands.h"
#include "history/VisitWords.h"
#include "server/HistoryServer.h"

namespace vek::history {

namespace {

// A date is the whole day; a time needs its offset. Empty when the text is neither.
QString utcBound(const QString& text, bool until) {
    const QDate day = QDate::fromString(text, Qt::ISODate);
    // Only a bare ten-character date counts as a whole day: since turns 2024-05-31 into
    // 2024-05-31T00:00:00.000Z, and until turns it into the next midnight,
    // 2024-06-01T00:00:00.000Z.
    if (day.isValid() && text.size() == 10)
        return QDateTime(until ? day.addDays(1) : day, QTime(0, 0), Qt::UTC)
            .toString("yyyy-MM-ddTHH:mm:ss.zzz'Z'");
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    // A time with no offset parses as local time and is refused rather than read in the server's
    // zone. 2024-05-31T10:00:00-03:00 becomes 2024-05-31T13:00:00.000Z.
    if (!time.isValid() || time.timeSpec() == Qt::LocalTime)
        return {};
    return time.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzz'Z'");
}

}  // namespace

QString param(const Request& req, const char* name) {
    return QString::fromStdString(req.param(name));
}

const QStringList kFilterParams{"q",       "identifier", "firmware", "profile", "result",
                                "station", "operator",   "tool",     "since",   "until"};
const QStringList kPageParams{"after", "limit"};

void requireKnownParams(const Request& req, const QStringList& taken) {
    // Checks names only, leaving values to the parsers. An empty taken list refuses any parameter
    // at all.
    for (const auto& [name, value] : req.params) {
        const QString given = QString::fromStdString(name);
        if (!taken.contains(given))
            throw Refusal{400, "unknown_parameter",
                          QString("parâmetro desconhecido: %1; este caminho aceita: %2")
                              .arg(given, taken.isEmpty() ? "nenhum" : taken.join(", "))};
    }
}

QString oneOf(const Request& req, const char* name, const QStringList& words,
              const QString& fallback) {
    // An absent parameter gives the fallback, but one present with an empty value is still checked
    // and refused unless the empty word is listed.
    if (!req.hasParam(name))
        return fallback;
    const QString value = param(req, name);
    if (!words.contains(value))
        throw Refusal{
            400, "invalid_parameter",
            QString("%1=%2 não é um valor aceito; use %3").arg(name, value, words.join(" ou "))};
    return value;
}

const QStringList kCsvParams{"sep", "tz", "cells"};

CsvForm csvFormOf(const Request& req) {
    // The defaults are comma and spreadsheet cells, and of the four combinations three are
    // accepted.
    const bool spreadsheet = oneOf(req, "sep", {"comma", "semicolon"}, "comma") == "semicolon";
    const bool verbatim =
        oneOf(req, "cells", {"spreadsheet", "verbatim"}, "spreadsheet") == "verbatim";
    if (!spreadsheet) {
        // Program CSV keeps its times in UTC, so tz is refused rather than silently ignored.
        if (req.hasParam("tz"))
            throw Refusal{400, "invalid_parameter",
                          "tz vale só com sep=semicolon: o CSV para programas dá as horas em UTC"};
        return CsvForm::forPrograms(verbatim ? CsvCells::Verbatim : CsvCells::ForSpreadsheets);
    }
    if (verbatim)
        throw Refusal{400, "invalid_parameter",
                      "cells=verbatim vale só sem sep=semicolon: a planilha rodaria as fórmulas"};
    if (!req.hasParam("tz"))
        return CsvForm::forBrazilianSpreadsheet(QTimeZone::systemTimeZone());
    // The zone is looked up by its IANA name; an unknown name gives an invalid QTimeZone and a
    // 400.
    const QTimeZone zone(param(req, "tz").toUtf8());
    if (!zone.isValid())
        throw Refusal{400, "invalid_parameter",
                      "tz=" + param(req, "tz") +
                          " não é um fuso conhecido; use um nome como America/Sao_Paulo"};
    return CsvForm::forBrazilianSpreadsheet(zone);
}

HistoryFilter filterOf(const Request& req) {
    HistoryFilter f;
    f.search = param(req, "q");
    f.identifier = param(req, "identifier");
    f.firmware = param(req, "firmware");
    f.profile = param(req, "profile");
    f.station = param(req, "station");
    f.operatorName = param(req, "operator");
    f.tool = param(req, "tool");
    QStringList results;
    for (const ResultWords& words : kResultWords)
        results << words.key;
    // The accepted results are the keys of kResultWords. An empty result parameter means no result
    // filter, so only a non-empty value goes through oneOf.
    f.result = param(req, "result").isEmpty() ? QString() : oneOf(req, "result", results, {});
    // Both bounds share the same parsing and write through a pointer into f; the flag gives until
    // the next midnight for a bare date.
    for (const auto& [name, bound, until] :
         {std::tuple{"since", &f.since, false}, std::tuple{"until", &f.until, true}}) {
        const QString text = param(req, name);
        if (text.isEmpty())
            continue;
        *bound = utcBound(text, until);
        if (bound->isEmpty())
            throw Refusal{
                400, "invalid_parameter",
                QString("%1 deve ser uma data (2024-05-31) ou data e hora com fuso").arg(name)};
    }
    return f;
}

Page pageOf(const Request& req) {
    // Starts from a default-constructed key and kDefaultPageSize, which apply when after or limit
    // is absent.
    Page page{{}, kDefaultPageSize};
    if (req.hasParam("after")) {
        const auto key = PageKey::fromToken(param(req, "after"));
        if (!key)
            throw Refusal{400, "invalid_parameter", "after não é um marcador de página válido"};
        page.after = *key;
    }
    if (req.hasParam("limit")) {
        bool ok = false;
        // toInt fails on text such as "ten" or "5.0", and the range check then refuses 0, negative
        // numbers and anything above kMaxPageSize.
        page.limit = param(req, "limit").toInt(&ok);
        if (!ok || page.limit < 1 || page.limit > kMaxPageSize)
            throw Refusal{400, "invalid_parameter",
                          QString("limit deve ir de 1 a %1").arg(kMaxPageSize)};
    }
    return page;
}

QJsonObject boxJson(const BoxState& box) {
    return {{"identifier", box.identifier}, {"last_time", box.lastTime},
            {"last_visit", box.lastVisit},  {"station", box.station},
            {"firmware", box.firmware},     {"profile", box.profile},
            {"result", box.result}};
}

void sendJson(Response& res, const QJsonObject& body, int status) {
    res.status = status;
    res.setContent(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                   "application/json; charset=utf-8");
}

void sendApiRefusal(Response& res, const Refusal& refusal) {
    // The refusal's own status becomes the HTTP status of the answer.
    sendJson(res, {{"error", refusal.reason}, {"message", refusal.message}}, refusal.status);
}

QJsonObject assignmentJson(const Assignment& a) {
    return {{"id", a.id},
            {"made_by", a.madeBy},
            {"made_at", a.madeAt},
            {"profile_name", a.profileName},
            {"profile_version", a.profileVersion},
            {"firmware", a.firmware},
            {"rule", a.rule},
            {"boxes", a.boxes}};
}

namespace {

std::optional<vek::PanelValues> panelOf(const QString& fields) {
    // Text that is not valid JSON yields an empty object, and panelOfFields decides from that
    // whether there is a panel.
    return vek::panelOfFields(QJsonDocument::fromJson(fields.toUtf8()).object());
}

}  // namespace

std::vector<vek::FieldDifference> driftDifferences(const BoxDrift& drift) {
    const auto held = panelOf(drift.last.config), wanted = panelOf(drift.profileFields);
    // Both panels must parse, or no differences are reported, which looks the same as a box that
    // matches its profile.
    return held && wanted ? vek::differences(*held, *wanted) : std::vector<vek::FieldDifference>{};
}

std::optional<std::vector<std::string>> driftRemoteCommands(const BoxDrift& drift) {
    const auto held = panelOf(drift.last.config), wanted = panelOf(drift.profileFields);
    // Unlike driftDifferences, a missing panel gives nullopt, so callers can tell an unknown
    // configuration from one with no differing commands.
    if (!held || !wanted)
        return std::nullopt;
    return vek::differingRemoteCommands(*held, *wanted);
}

QJsonObject driftJson(const BoxDrift& drift) {
    QJsonArray fields, misses;
    for (const vek::FieldDifference& d : driftDifferences(drift))
        fields.append(QJsonObject{{"field", QString::fromStdString(d.field)},
                                  {"held", QString::fromStdString(d.before)},
                                  {"assigned", QString::fromStdString(d.after)}});
    for (const AssignmentMiss& miss : drift.misses)
        misses.append(QJsonObject{{"visit", miss.visit},
                                  {"station", miss.station},
                                  {"time", miss.time},
                                  {"why", miss.why}});
    return {
        {"identifier", drift.identifier},
        {"assignment", assignmentJson(drift.assignment)},
        {"assigned_at", drift.assignedAt},
        {"reached", drift.reached()},
        {"reached_at", drift.reachedAt},
        {"reached_visit", drift.reachedVisit},
        {"last_seen",
         QJsonObject{{"time", drift.last.lastTime},
                     {"visit", drift.last.lastVisit},
                     {"station", drift.last.station},
                     {"firmware", drift.last.firmware},
                     {"profile", drift.last.profile},
                     {"config", QJsonDocument::fromJson(drift.last.config.toUtf8()).object()}}},
        {"differing_fields", fields},
        {"firmware_behind", !drift.assignment.firmware.isEmpty() &&
                                !meetsAssignment(drift.profileFields, drift.last.firmware,
                                                 drift.profileFields, drift.assignment.firmware)},
        {"changed_outside", !drift.last.changedOutside.isEmpty()},
        {"missed_by", misses}};
}

}  // namespace vek::history
