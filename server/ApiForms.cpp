#include "server/ApiForms.h"

#include <QDate>
#include <QDateTime>
#include <QJsonObject>

#include "history/VisitWords.h"
#include "server/HistoryServer.h"

namespace vek::history {

namespace {

// A date is the whole day; a time needs its offset. Empty when the text is neither.
QString utcBound(const QString& text, bool until) {
    const QDate day = QDate::fromString(text, Qt::ISODate);
    if (day.isValid() && text.size() == 10)
        return QDateTime(until ? day.addDays(1) : day, QTime(0, 0), Qt::UTC)
            .toString("yyyy-MM-ddTHH:mm:ss.zzz'Z'");
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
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
    if (!req.hasParam(name))
        return fallback;
    const QString value = param(req, name);
    if (!words.contains(value))
        throw Refusal{
            400, "invalid_parameter",
            QString("%1=%2 não é um valor aceito; use %3").arg(name, value, words.join(" ou "))};
    return value;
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
    f.result = param(req, "result").isEmpty() ? QString() : oneOf(req, "result", results, {});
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
    Page page{{}, kDefaultPageSize};
    if (req.hasParam("after")) {
        const auto key = PageKey::fromToken(param(req, "after"));
        if (!key)
            throw Refusal{400, "invalid_parameter", "after não é um marcador de página válido"};
        page.after = *key;
    }
    if (req.hasParam("limit")) {
        bool ok = false;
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

}  // namespace vek::history
