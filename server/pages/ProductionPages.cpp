/*
 * Serves /producao, the production page, behind read access unless the server is open. It reads
 * the filters from the request, asks threadStore for each station's production, and renders each
 * station as cards of totals, a table by day or shift, step times, a port table and a table of
 * first failures. The filters the reader actually sent are also repeated in two CSV links to
 * /api/v1/production, one in the spreadsheet form.
 */
#include "server/pages/ProductionPages.h"

#include <QLocale>
#include <algorithm>

#include "history/VisitWords.h"
#include "server/Access.h"
#include "server/ApiForms.h"
#include "server/ProductionReport.h"
#include "server/ThreadStore.h"
#include "server/pages/Html.h"
#include "server/pages/PageFrame.h"

namespace vek::history {

namespace {

// An empty step shows a dash; "visit" names the whole visit, and any other step goes through
// stepWords.
QString stepName(const QString& step) {
    if (step.isEmpty())
        return "—";
    return step == "visit" ? QString("visita inteira") : stepWords(step);
}

QString cards(const ProductionPeriod& total) {
    // The label and value are inserted unescaped; every call below passes fixed text or formatted
    // numbers.
    const auto card = [](const QString& words, const QString& value, const QString& small) {
        return QString("<div><dt>%1</dt><dd>%2<small>%3</small></dd></div>")
            .arg(words, value, small);
    };
    return "<dl class=\"cards\">" +
           card("Rendimento de primeira", formatShare(total.firstPassed, total.boxes),
                QString("%1 de %2 caixas na 1ª visita")
                    .arg(formatCount(total.firstPassed), formatCount(total.boxes))) +
           card("Rendimento final", formatShare(total.finallyPassed, total.boxes),
                QString("%1 caixas boas na última visita").arg(formatCount(total.finallyPassed))) +
           card("Visitas boas", formatShare(total.passed, total.visits),
                QString("%1 visitas · %2 retestes por caixa")
                    .arg(formatCount(total.visits), formatDecimal(total.retestsPerBox(), 2))) +
           card("Unidades por hora", formatDecimal(total.unitsPerHour(), 1),
                QString("em %1 h com visitas").arg(formatCount(total.workingHours))) +
           card("Ciclo", formatDuration(total.medianMs("visit")),
                "mediana · p95 " + formatDuration(total.p95Ms("visit"))) +
           "</dl>";
}

QString periodTable(const StationProduction& station) {
    QString rows;
    // One row per period, in the order station.periods holds them.
    for (const ProductionPeriod& p : station.periods)
        rows += QString(
                    "<tr><td>%1</td><td class=\"n\">%2</td><td class=\"n\">%3</td>"
                    "<td class=\"n\">%4</td><td class=\"n\">%5</td><td class=\"n\">%6</td>"
                    "<td class=\"n\">%7</td><td class=\"n\">%8</td><td class=\"n\">%9</td></tr>")
                    .arg(escapeHtml(periodWords(p)), formatCount(p.visits), formatCount(p.boxes),
                         formatShare(p.firstPassed, p.boxes), formatShare(p.finallyPassed, p.boxes),
                         formatShare(p.passed, p.visits), formatDecimal(p.unitsPerHour(), 1),
                         formatDuration(p.medianMs("visit")), formatDuration(p.p95Ms("visit")));
    return "<table class=\"wide\"><thead><tr><th>Dia ou turno</th><th>Visitas</th>"
           "<th>Caixas</th><th>1ª passagem</th><th>Final</th><th>Visitas boas</th>"
           "<th>Un./hora</th><th>Ciclo mediano</th><th>Ciclo p95</th></tr></thead><tbody>" +
           rows + "</tbody></table>";
}

QString stepTable(const ProductionPeriod& total) {
    QString rows;
    // Rows follow productionSteps' order, and steps with no recorded durations are skipped; with
    // none left the table is omitted entirely, leaving only the port table in the side-by-side
    // block.
    for (const QString& step : productionSteps())
        if (total.durations.contains(step))
            rows += QString("<tr><td>%1</td><td class=\"n\">%2</td><td class=\"n\">%3</td></tr>")
                        .arg(escapeHtml(stepName(step)), formatDuration(total.medianMs(step)),
                             formatDuration(total.p95Ms(step)));
    return rows.isEmpty() ? QString()
                          : "<table><caption>Tempo de cada etapa</caption><thead><tr>"
                            "<th>Etapa</th><th>Mediana</th><th>p95</th></tr></thead><tbody>" +
                                rows + "</tbody></table>";
}

// The ports that failed, the worst first, and the others in one line: a station of 64 slots
// shows the few that matter.
QString portTable(std::vector<PortCount> ports) {
    // Orders by failure rate without dividing: failed/visits is compared by cross-multiplying. For
    // example, 3 of 10 against 1 of 5 gives 3·5 = 15 > 1·10 = 10, so the first port comes first.
    // Because the sort is stable, ports with equal rates keep their incoming order.
    std::stable_sort(ports.begin(), ports.end(), [](const PortCount& a, const PortCount& b) {
        return a.failed * b.visits > b.failed * a.visits;
    });
    QString rows;
    qint64 cleanPorts = 0, cleanVisits = 0;
    for (const PortCount& port : ports) {
        // Ports with no failures get no row of their own; they are counted into the closing
        // summary line.
        if (port.failed == 0) {
            ++cleanPorts;
            cleanVisits += port.visits;
            continue;
        }
        // An empty port name shows as a dash, and a port flagged standsOut gets the highlight
        // class and a note.
        rows += QString(
                    "<tr%1><td>%2</td><td class=\"n\">%3</td><td class=\"n\">%4</td>"
                    "<td class=\"n\">%5</td><td>%6</td></tr>")
                    .arg(port.standsOut ? " class=\"stands-out\"" : "",
                         escapeHtml(port.port.isEmpty() ? QString("—") : port.port),
                         formatCount(port.visits), formatCount(port.failed),
                         formatShare(port.failed, port.visits),
                         port.standsOut ? "falha bem mais que as outras portas" : "");
    }
    // The summary row writes zero failures and "0,0 %" directly, with "porta" or "portas" chosen
    // by count.
    if (cleanPorts > 0)
        rows += QString(
                    "<tr><td class=\"muted\">%1 %2 sem falhas</td><td class=\"n\">%3</td>"
                    "<td class=\"n\">0</td><td class=\"n\">0,0 %</td><td></td></tr>")
                    .arg(formatCount(cleanPorts), cleanPorts == 1 ? "porta" : "portas",
                         formatCount(cleanVisits));
    return "<table><caption>Portas</caption><thead><tr><th>Porta</th><th>Visitas</th>"
           "<th>Falhas</th><th>Taxa</th><th></th></tr></thead><tbody>" +
           rows + "</tbody></table>";
}

QString paretoTable(const std::vector<FirstFailure>& failures) {
    // The total of all first-failure boxes is the denominator for every share and cumulative
    // figure.
    qint64 boxes = 0;
    for (const FirstFailure& f : failures)
        boxes += f.boxes;
    QString rows;
    qint64 sofar = 0;
    for (const FirstFailure& f : failures) {
        // Running total for the cumulative column. With 6, 3 and 1 boxes the column reads 60,0 %,
        // 90,0 % and 100,0 %; rows keep the vector's order.
        sofar += f.boxes;
        rows +=
            QString(
                "<tr><td>%1</td><td>%2</td><td class=\"n\">%3</td><td class=\"n\">%4</td>"
                "<td class=\"n\">%5</td></tr>")
                .arg(escapeHtml(reasonWords(f.reason)), escapeHtml(stepName(f.step)),
                     formatCount(f.boxes), formatShare(f.boxes, boxes), formatShare(sofar, boxes));
    }
    return rows.isEmpty()
               ? "<p class=\"muted\">Nenhuma caixa falhou na estação nestes dias.</p>"
               : "<table><caption>Primeiras falhas de cada caixa</caption><thead><tr>"
                 "<th>Motivo</th><th>Etapa</th><th>Caixas</th><th>%</th><th>Acumulado</th>"
                 "</tr></thead><tbody>" +
                     rows + "</tbody></table>";
}

void productionPage(const Request& req, Response& res, const Caller&) {
    requireKnownParams(req, {"station", "from", "to", "by"});
    const ProductionQuery query = productionQueryOf(req);
    const std::vector<StationProduction> stations = threadStore().production(query);
    QUrlQuery asked;
    // Only parameters present in the request are copied, so the links repeat the reader's own
    // filters rather than the defaults productionQueryOf filled in.
    for (const char* name : {"station", "from", "to", "by"})
        if (req.hasParam(name))
            asked.addQueryItem(name, param(req, name));
    // Added after copying the filters, so both links ask for CSV; forSpreadsheet then adds the
    // separator to the first one only.
    asked.addQueryItem("format", "csv");
    QString body =
        QString(
            "<h1>Produção</h1><p>Por estação, nos dias da estação. O rendimento de primeira conta "
            "as caixas cuja primeira visita na estação foi boa (atendida ou já em dia); o final, "
            "as boas na última.</p><form class=\"filters\" method=\"get\" action=\"/producao\">"
            "<label>Estação<input type=\"text\" name=\"station\" value=\"%1\"></label>"
            "<label>De<input type=\"date\" name=\"from\" value=\"%2\"></label>"
            "<label>Até<input type=\"date\" name=\"to\" value=\"%3\"></label>"
            "<label>Por<select name=\"by\"><option value=\"day\"%4>dia</option>"
            "<option value=\"shift\"%5>turno</option></select></label>"
            "<button type=\"submit\">Mostrar</button><a href=\"/producao\">últimos 7 dias</a>"
            "</form><p class=\"actions\"><a href=\"%6\" download data-zone>CSV para planilha</a>"
            "<a href=\"%7\" download>CSV</a></p>")
            .arg(escapeHtml(query.station), query.from, query.to, query.byShift ? "" : " selected",
                 query.byShift ? " selected" : "",
                 href("/api/v1/production", forSpreadsheet(asked)),
                 href("/api/v1/production", asked));
    if (stations.empty())
        body += "<p>Nenhuma visita nestes dias.</p>";
    // Each station is a separate section in the order threadStore returned them.
    for (const StationProduction& station : stations)
        body += QString("<section class=\"station\"><h2>%1</h2>").arg(escapeHtml(station.station)) +
                cards(station.total) + periodTable(station) + "<div class=\"side-by-side\">" +
                stepTable(station.total) + portTable(station.ports) + "</div>" +
                paretoTable(station.firstFailures) + "</section>";
    sendHtml(res, page(Section::Production, "Produção", body));
}

}  // namespace

void addProductionPages(Router& router, bool open) {
    // guardedRoute checks read access unless open and sends any refusal as a page through
    // sendPageRefusal; productionPage itself ignores the Caller.
    router.get("/producao", guardedRoute(Access::Read, open, productionPage, sendPageRefusal));
}

}  // namespace vek::history
