/*
 * Builds the frame every fleet page shares and sends it. page wraps an already-built body in the
 * document with its menu, stylesheet, script and a footer stamped with the generation time.
 * sendHtml sets the status and the security headers on the response. sendPageRefusal turns a
 * Refusal into such a page, with advice chosen by status. The small builders (href, boxLink,
 * resultBadge, foldedValues) escape each value they insert, while page inserts the body and menu
 * as given, so callers must escape their own values.
 */
#include "server/pages/PageFrame.h"

#include <QDateTime>
#include <array>
#include <tuple>

#include "history/VisitWords.h"
#include "server/pages/Html.h"

namespace vek::history {

namespace {

// Nothing but the server's own files: no inline script or style, no frame, no other origin.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

}  // namespace

QString utcText(const QDateTime& time) {
    // Converting to UTC first keeps the local offset out; the milliseconds and Z suffix match the
    // ISO form that timeElement accepts.
    return time.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzz'Z'");
}

void sendHtml(Response& res, const QString& html, int status) {
    res.status = status;
    res.setHeader("Content-Security-Policy", kContentSecurityPolicy);
    res.setHeader("Referrer-Policy", "same-origin");
    // toStdString gives UTF-8 bytes, matching the charset declared in the content type.
    res.setContent(html.toStdString(), "text/html; charset=utf-8");
}

QString page(Section section, const QString& title, const QString& body) {
    // The array's order is the menu's order; Section::None matches no entry, so an error page
    // marks no item.
    static const std::array<std::tuple<Section, const char*, const char*>, 5> kSections{
        {{Section::Overview, "/", "Visão geral"},
         {Section::Boxes, "/caixas", "Caixas"},
         {Section::Drift, "/desvios", "Desvios"},
         {Section::Production, "/producao", "Produção"},
         {Section::Stations, "/estacoes", "Estações"}}};
    QString nav;
    for (const auto& [which, path, words] : kSections)
        nav += QString("<a href=\"%1\"%2>%3</a>")
                   .arg(path, which == section ? " aria-current=\"page\"" : "", words);
    // The multi-argument arg substitutes all four markers in one pass, so a "%2" inside the title
    // or body is not replaced again; only the title is escaped here.
    return QString(
               "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
               "<title>%1 · Histórico de serviço VekTool</title>"
               "<link rel=\"icon\" href=\"/static/icon.svg\" type=\"image/svg+xml\">"
               "<link rel=\"stylesheet\" href=\"/static/fleet.css\">"
               "<script src=\"/static/fleet.js\" defer></script></head><body>"
               "<header><span class=\"brand\">VekTool · histórico de serviço</span>"
               "<nav>%2</nav></header><main>%3</main>"
               "<footer>Página gerada em %4. Horários em UTC e, com scripts ligados, também no "
               "fuso deste computador.</footer></body></html>")
        .arg(escapeHtml(title), nav, body, timeElement(utcText(QDateTime::currentDateTimeUtc())));
}

namespace {

// 401 and 403 share a title; any status not listed, such as 500, gets the general one.
QString refusalTitle(int status) {
    switch (status) {
        case 401:
        case 403:
            return "Acesso recusado";
        case 404:
            return "Página não encontrada";
        case 400:
            return "Pedido inválido";
        case 503:
            return "Histórico indisponível";
        default:
            return "Não foi possível mostrar a página";
    }
}

}  // namespace

void sendPageRefusal(Response& res, const Refusal& refusal) {
    QString advice;
    // Only a 401 carries the Basic challenge, which makes the browser prompt for credentials.
    if (refusal.status == 401) {
        // The browser asks for a name and password: the token goes in as the password.
        res.setHeader("WWW-Authenticate", "Basic realm=\"vekhistory\", charset=\"UTF-8\"");
        advice =
            "Entre com um token de leitura como senha (o usuário pode ser qualquer nome). "
            "Quem administra o servidor cria um com <code>vekhistory token add --role "
            "reader --name NOME</code>.";
    } else if (refusal.status == 403) {
        advice =
            "Este token não abre esta página: as páginas pedem um token de leitura, e as "
            "atribuições, um de gerente.";
    } else if (refusal.status == 404) {
        // The advice is inserted as markup without escaping, so it is always fixed text; only the
        // refusal's message is escaped.
        advice = "Confira o endereço ou volte à <a href=\"/\">visão geral</a>.";
    } else if (refusal.status == 503) {
        advice = "Tente de novo em instantes; se persistir, avise quem administra o servidor.";
    }
    // For 400 and unlisted statuses the advice stays empty, leaving an empty third paragraph.
    const QString title = refusalTitle(refusal.status);
    sendHtml(res,
             page(Section::None, title,
                  QString("<h1>%1</h1><p>%2</p><p>%3</p>")
                      .arg(title, escapeHtml(refusal.message), advice)),
             refusal.status);
}

// A link to one of our pages with its query; the values are encoded, then escaped for the
// attribute.
QString href(const QString& path, const QUrlQuery& query) {
    // An empty query yields the bare path with no trailing "?"; escaping afterwards turns the "&"
    // between items into "&amp;" for the attribute.
    const QString encoded = query.toString(QUrl::FullyEncoded);
    return escapeHtml(encoded.isEmpty() ? path : path + "?" + encoded);
}

QUrlQuery forSpreadsheet(QUrlQuery query) {
    // The query is taken by value, so the caller's copy is untouched and its existing items are
    // kept.
    query.addQueryItem("sep", "semicolon");
    return query;
}

QString boxLink(const QString& identifier) {
    return QString("<a class=\"id\" href=\"%1\">%2</a>")
        .arg(href("/caixa", QUrlQuery{{"id", identifier}}), escapeHtml(identifier));
}

QString resultBadge(const QString& result) {
    // The raw result, escaped, becomes the class suffix "r-<result>"; the text shown is
    // resultWords of it.
    return QString("<span class=\"result r-%1\">%2</span>")
        .arg(escapeHtml(result), escapeHtml(resultWords(result)));
}

QString foldedValues(const QString& summary, const std::map<QString, QJsonValue>& fields) {
    QString values;
    // std::map iterates in key order, so the names appear sorted.
    for (const auto& [name, value] : fields)
        values +=
            QString("<dt>%1</dt><dd>%2</dd>").arg(escapeHtml(name), escapeHtml(valueWords(value)));
    return "<details><summary>" + escapeHtml(summary) + "</summary><dl class=\"values\">" + values +
           "</dl></details>";
}

}  // namespace vek::history
