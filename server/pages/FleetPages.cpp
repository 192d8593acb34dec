/*
 * Registers the fleet's read-only HTML pages (overview, box list, one box's history, stations),
 * the CSV and JSON downloads of boxes, and the built-in static files, and it also mounts the
 * drift, production and certificate pages. Each page handler takes the per-thread HistoryStore,
 * runs its queries, and concatenates HTML from escaped values; charts come from the SVG builders
 * and are paired with tables of their numbers through figure. Lists page with a token: a full page
 * gets a next link whose after carries the last row's key. Downloads are streamed by a callback
 * that keeps its cursor in captured state across calls. Every route except the static files goes
 * through guardedRoute with Read access.
 */
#include "server/pages/FleetPages.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <cstdlib>
#include <iostream>
#include <map>

#include "history/CsvField.h"
#include "history/HistoryStore.h"
#include "history/VisitWords.h"
#include "server/Access.h"
#include "server/ApiForms.h"
#include "server/HistoryServer.h"
#include "server/ThreadStore.h"
#include "server/pages/CertificatePage.h"
#include "server/pages/Charts.h"
#include "server/pages/DriftPages.h"
#include "server/pages/Html.h"
#include "server/pages/PageFrame.h"
#include "server/pages/ProductionPages.h"

namespace vek::history {

namespace {

// The day chart ends at today's UTC date and reaches back this many days, today included.
constexpr int kChartDays = 90;
constexpr int kDownloadPage = 500;      // a part of a download of boxes
constexpr std::size_t kChartRows = 15;  // the rest are summed as "outros"
// Gives one swatch per result, in kResultWords order, using the same r- classes as the chart's
// segments so the colours match.
QString legend() {
    QString items;
    for (const ResultWords& words : kResultWords)
        items += QString("<li><span class=\"r-%1\"></span>%2</li>").arg(words.key, words.plural);
    return "<ul class=\"legend\">" + items + "</ul>";
}

// A chart with its numbers beside it in a table, for a screen reader or a printer.
QString figure(const QString& svg, const QString& table) {
    return QString(
               "<div class=\"figure\"><div class=\"plot\">%1</div><div class=\"numbers\">%2"
               "</div></div>")
        .arg(svg, table);
}

// The most frequent rows, the rest summed.
std::vector<LabelCount> topRows(const std::map<QString, qint64>& counts) {
    // Rows start in the map's label order, and stable_sort keeps that order among equal counts.
    // With more than 15 labels, the first 14 are kept and the rest are summed into one "outros"
    // row: 20 labels give 14 rows plus a 15th that sums the last 6.
    std::vector<LabelCount> rows;
    for (const auto& [label, count] : counts)
        rows.push_back({label, count});
    std::stable_sort(rows.begin(), rows.end(),
                     [](const LabelCount& a, const LabelCount& b) { return a.count > b.count; });
    if (rows.size() > kChartRows) {
        qint64 rest = 0;
        for (std::size_t i = kChartRows - 1; i < rows.size(); ++i)
            rest += rows[i].count;
        rows.resize(kChartRows - 1);
        rows.push_back({"outros", rest});
    }
    return rows;
}

// A bar chart of boxes by a field, each row of its table a link to those boxes.
QString boxesBy(const QString& name, const char* filter, const std::map<QString, qint64>& counts,
                const QString& column) {
    const std::vector<LabelCount> rows = topRows(counts);
    QString table = QString(
                        "<table><thead><tr><th>%1</th><th class=\"n\">Caixas</th></tr></thead>"
                        "<tbody>")
                        .arg(column);
    for (const LabelCount& row : rows) {
        // The summed row is recognised by its label not being a key of counts, and it gets no link
        // because it stands for no single filter value.
        const bool other = counts.count(row.label) == 0;
        // An empty label is shown as "(vazio)" but still links with an empty filter value.
        const QString label = row.label.isEmpty() ? "(vazio)" : escapeHtml(row.label);
        table += QString("<tr><td>%1</td><td class=\"n\">%2</td></tr>")
                     .arg(other ? label
                                : QString("<a href=\"%1\">%2</a>")
                                      .arg(href("/caixas", QUrlQuery{{filter, row.label}}), label),
                          formatCount(row.count));
    }
    return figure(barChartSvg(name, rows), table + "</tbody></table>");
}

// Cuts now back to the whole hour in UTC, steps back hoursBack hours, and keeps only the date and
// the hour: at 14:37 with 24 hours back, it gives the previous day with T14. Callers append
// minutes and seconds to get a full time.
QString hourBound(const QDateTime& now, qint64 hoursBack) {
    const QDateTime hour(now.date(), QTime(now.time().hour(), 0), Qt::UTC);
    return hour.addSecs(-3600 * hoursBack).toString("yyyy-MM-ddTHH");
}

QString windowCards(HistoryStore& store, const QDateTime& now, qint64 boxes) {
    QString cards =
        QString("<div><dt>Caixas conhecidas</dt><dd>%1</dd></div>").arg(formatCount(boxes));
    // Runs one visitsSince query for each of the three windows: 24 hours, 7 days and 30 days, all
    // counted back from the current whole hour.
    for (const auto& [words, hours] :
         {std::pair{"Visitas nas últimas 24 h", 24}, std::pair{"Visitas em 7 dias", 24 * 7},
          std::pair{"Visitas em 30 dias", 24 * 30}}) {
        const QString since = hourBound(now, hours);
        const VisitWindow window = store.visitsSince(since);
        cards +=
            QString(
                "<div data-since=\"%1\"><dt>%2</dt><dd>%3<small>%4 falharam · desde %5"
                "</small></dd></div>")
                .arg(escapeHtml(since + ":00:00.000Z"), words, formatCount(window.visits),
                     formatShare(window.failed, window.visits), timeElement(since + ":00:00.000Z"));
    }
    return "<dl class=\"cards\">" + cards + "</dl>";
}

QString dayFigure(HistoryStore& store, const QDateTime& now) {
    // Adding 1 - 90 days puts the first day 89 days back, so the range holds 90 days including
    // today.
    const QDate first = now.date().addDays(1 - kChartDays);
    std::map<QString, DayColumn> byDay;
    // Every day in the range is filled in first, so days without visits still get a zero column.
    // ISO date keys sort in date order in the map.
    for (QDate day = first; day <= now.date(); day = day.addDays(1))
        byDay[day.toString(Qt::ISODate)].day = day.toString(Qt::ISODate);
    // The store gives one count per day and result; a result whose key matches no kResultWords
    // entry is not added to any column.
    for (const DayCount& count : store.visitsByDay(first.toString(Qt::ISODate))) {
        DayColumn& column = byDay[count.day];
        column.day = count.day;
        for (std::size_t r = 0; r < kResultWords.size(); ++r)
            if (count.result == kResultWords[r].key)
                column.visits[r] += count.visits;
    }
    std::vector<DayColumn> days;
    QString head = "<th>Dia</th>", rows;
    for (const ResultWords& words : kResultWords)
        head += QString("<th class=\"n\">%1</th>").arg(words.plural);
    // Days are walked oldest first: the chart gets every day, while prepend turns the table newest
    // first.
    for (const auto& [key, column] : byDay) {
        days.push_back(column);
        qint64 total = 0;
        QString cells;
        for (const qint64 visits : column.visits) {
            total += visits;
            cells += QString("<td class=\"n\">%1</td>").arg(formatCount(visits));
        }
        // The table keeps to the days that had visits, newest first.
        if (total > 0)
            rows.prepend(
                QString("<tr><td>%1</td>%2</tr>")
                    .arg(QDate::fromString(key, Qt::ISODate).toString("dd/MM/yyyy"), cells));
    }
    return figure(
        dayChartSvg("Visitas por dia nos últimos 90 dias, por resultado", days) + legend(),
        QString("<table><thead><tr>%1</tr></thead><tbody>%2</tbody></table>")
            .arg(head, rows.isEmpty() ? "<tr><td colspan=\"5\">nenhuma visita</td></tr>" : rows));
}

// "+1,2 s", or a dash when the station has not told its clock.
QString clockOffset(std::optional<qint64> told) {
    // Rounds milliseconds to tenths of a second, half away from zero, and writes a decimal comma.
    // For example, 1250 gives (1250 + 50) / 100 = 13, shown as "+1,3 s"; -1249 gives -1299 / 100 =
    // -12, shown as "-1,2 s"; 40 rounds to 0 and is shown as "0,0 s" without a sign.
    if (!told)
        return "—";
    const qint64 ms = *told;
    const qint64 tenths = (ms + (ms < 0 ? -50 : 50)) / 100;
    return QString("%1%2,%3 s")
        .arg(tenths > 0   ? "+"
             : tenths < 0 ? "-"
                          : "")
        .arg(std::abs(tenths) / 10)
        .arg(std::abs(tenths) % 10);
}

// How long a line waited on its station before it arrived: "3 s", "2 h 5 min".
QString waitText(qint64 ms) {
    // Clamps negative waits to 0. The unit depends on the length: seconds below 2 minutes, minutes
    // below 2 hours, hours and minutes below 2 days, then whole days. For example, 7 500 000 ms is
    // 7500 s, shown as "2 h 5 min".
    const qint64 seconds = std::max<qint64>(0, ms / 1000);
    if (seconds < 120)
        return QString("%1 s").arg(seconds);
    if (seconds < 2 * 3600)
        return QString("%1 min").arg(seconds / 60);
    if (seconds < 2 * 86400)
        return QString("%1 h %2 min").arg(seconds / 3600).arg(seconds / 60 % 60);
    return QString("%1 dias").arg(seconds / 86400);
}

// A station counts as behind if any of its journals is behind, and as intact only if all of them
// are; behind is shown ahead of the intact check. The row links to the anchor e plus its position,
// which stationsPage numbers the same way from 1 over the same stations() order.
QString stationTable(HistoryStore& store) {
    const std::map<QString, StationBacklog> backlogs = store.backlogs();
    QString rows;
    int index = 0;
    for (const StationState& station : store.stations()) {
        bool intact = true, behind = false;
        for (const JournalState& journal : station.journals) {
            intact = intact && journal.intact();
            behind = behind || journal.behind();
        }
        // A station that has never reported a backlog shows a dash instead of a count.
        const auto backlog = backlogs.find(station.station);
        rows += QString(
                    "<tr><td><a href=\"/estacoes#e%1\">%2</a></td><td>%3</td><td>%4</td>"
                    "<td>%5</td><td class=\"n\">%6</td><td class=\"n\">%7</td></tr>")
                    .arg(++index)
                    .arg(escapeHtml(station.station), timeElement(station.lastSeen),
                         timeElement(station.lastReceived),
                         behind   ? "<span class=\"bad\">atrás da estação</span>"
                         : intact ? "<span class=\"ok\">íntegras</span>"
                                  : "<span class=\"bad\">com falhas</span>",
                         clockOffset(station.clockOffsetMs),
                         backlog == backlogs.end() ? "—" : formatCount(backlog->second.lines));
    }
    return "<table class=\"wide\"><thead><tr><th>Estação</th><th>Visto por último</th>"
           "<th>Última linha recebida</th><th>Cadeias dos diários</th>"
           "<th class=\"n\">Relógio</th><th class=\"n\">A enviar</th></tr></thead><tbody>" +
           (rows.isEmpty() ? "<tr><td colspan=\"6\">nenhuma estação enviou visitas</td></tr>"
                           : rows) +
           "</tbody></table>";
}

// Reads the clock once, so the cards, the 90-day chart and the 30-day failure chart all share the
// same now.
void overviewPage(const Request&, Response& res, const Caller&) {
    HistoryStore& store = threadStore();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const FleetState fleet = store.fleetState();
    std::map<QString, qint64> reasons;
    // Groups failures from the last 30 hour-aligned days under "result: reason" labels; += merges
    // store rows whose words come out the same, and an empty reason gets its own label.
    for (const ReasonCount& reason : store.failuresByReason(hourBound(now, 24 * 30)))
        reasons[resultWords(reason.result) + ": " +
                (reason.reason.isEmpty() ? "sem motivo" : reasonWords(reason.reason))] +=
            reason.visits;
    QString lastResults;
    // Lists every result, with 0 for a result that no box's last visit ended with; each row links
    // to the box list filtered by that result.
    for (const ResultWords& words : kResultWords)
        lastResults +=
            QString(
                "<tr><td><a href=\"/caixas?result=%1\">%2</a></td>"
                "<td class=\"n\">%3</td></tr>")
                .arg(words.key, resultBadge(words.key),
                     formatCount(
                         fleet.lastResults.count(words.key) ? fleet.lastResults.at(words.key) : 0));
    const QString body =
        "<h1>Visão geral da frota</h1>" + windowCards(store, now, fleet.boxes) + driftCards(store) +
        "<h2>Visitas por dia (90 dias, no dia de cada estação)</h2>" + dayFigure(store, now) +
        "<div class=\"columns\"><section><h2>Caixas por firmware (última visita)</h2>" +
        boxesBy("Caixas por versão de firmware", "firmware", fleet.firmware, "Firmware") +
        "</section><section><h2>Perfis em uso (última visita)</h2>" +
        boxesBy("Caixas por perfil", "profile", fleet.profiles, "Perfil") +
        "</section></div><div class=\"columns\"><section><h2>Falhas por motivo (30 dias)</h2>" +
        (reasons.empty()
             ? QString("<p class=\"muted\">Nenhuma falha nos últimos 30 dias.</p>")
             : figure(barChartSvg("Falhas por motivo nos últimos 30 dias", topRows(reasons)), "")) +
        "</section><section><h2>Caixas pelo resultado da última visita</h2><table><thead><tr>"
        "<th>Resultado</th><th class=\"n\">Caixas</th></tr></thead><tbody>" +
        lastResults + "</tbody></table></section></div><h2>Estações</h2>" + stationTable(store);
    sendHtml(res, page(Section::Overview, "Visão geral", body));
}

// Echoes the current query values back into the fields, escaped, and marks the chosen result as
// selected, so the form shows the filter that produced the list.
QString filterForm(const Request& req) {
    QString fields;
    for (const auto& [name, words, type] :
         {std::tuple{"q", "Identificador (pedaço)", "search"},
          std::tuple{"firmware", "Firmware", "text"}, std::tuple{"profile", "Perfil", "text"},
          std::tuple{"station", "Estação", "text"},
          std::tuple{"operator", "Atendida por (operador)", "text"},
          std::tuple{"since", "Última visita desde", "date"}, std::tuple{"until", "até", "date"}})
        fields += QString("<label>%1<input type=\"%2\" name=\"%3\" value=\"%4\"></label>")
                      .arg(words, type, name, escapeHtml(param(req, name)));
    QString options = "<option value=\"\">qualquer</option>";
    for (const ResultWords& words : kResultWords)
        options += QString("<option value=\"%1\"%2>%3</option>")
                       .arg(words.key, param(req, "result") == words.key ? " selected" : "",
                            words.singular);
    return "<form class=\"filters\" method=\"get\" action=\"/caixas\">" + fields +
           "<label>Último resultado<select name=\"result\">" + options +
           "</select></label><button type=\"submit\">Filtrar</button>"
           "<a href=\"/caixas\">limpar filtros</a></form>";
}

// The list's filters as they came, for the links that keep them.
QUrlQuery filterQuery(const Request& req) {
    // Keeps only the non-empty filters and never after, so links built from it always start from
    // the first page.
    QUrlQuery query;
    for (const char* name :
         {"q", "firmware", "profile", "result", "station", "operator", "since", "until"})
        if (!param(req, name).isEmpty())
            query.addQueryItem(name, param(req, name));
    return query;
}

void boxesPage(const Request& req, Response& res, const Caller&) {
    // filterOf and pageOf parse the query string; pageOf supplies the cursor token and the page
    // size.
    const HistoryFilter filter = filterOf(req);
    const Page at = pageOf(req);
    const std::vector<BoxState> boxes = threadStore().boxes(filter, at.after, at.limit);
    const QUrlQuery query = filterQuery(req);
    QString rows;
    for (const BoxState& box : boxes)
        rows +=
            QString(
                "<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td>"
                "</tr>")
                .arg(boxLink(box.identifier), timeElement(box.lastTime), escapeHtml(box.station),
                     escapeHtml(box.firmware), escapeHtml(box.profile), resultBadge(box.result));
    QString pager;
    // The first-page link appears only past the first page; the next link appears only when the
    // page came back full.
    if (!at.after.isEmpty())
        pager += QString("<a href=\"%1\">← primeira página</a>").arg(href("/caixas", query));
    if (int(boxes.size()) == at.limit) {
        QUrlQuery next = query;
        // The next token is built from the last row's last visit time and visit id, which the
        // store resumes after.
        next.addQueryItem("after",
                          PageKey{boxes.back().lastTime, boxes.back().lastVisit}.toToken());
        pager +=
            QString("<a rel=\"next\" href=\"%1\">próxima página →</a>").arg(href("/caixas", next));
    }
    const QString body =
        "<h1>Caixas</h1>" + filterForm(req) +
        QString(
            "<p class=\"actions\"><a href=\"%3\" download data-zone>CSV para planilha</a>"
            "<a href=\"%1\" download>CSV</a>"
            "<a href=\"%2\" download>JSON</a><span class=\"muted\">todas as caixas "
            "destes filtros, por identificador, cada uma como estava ao ser lida durante o "
            "download</span></p>")
            .arg(href("/caixas.csv", query), href("/caixas.json", query),
                 href("/caixas.csv", forSpreadsheet(query))) +
        "<table class=\"wide\" id=\"boxes\"><thead><tr><th>Caixa</th><th>Última visita</th>"
        "<th>Estação</th><th>Firmware</th><th>Perfil</th><th>Resultado</th></tr></thead><tbody>" +
        (rows.isEmpty() ? "<tr><td colspan=\"6\">nenhuma caixa com estes filtros</td></tr>"
                        : rows) +
        "</tbody></table><p class=\"pager\">" + pager + "</p>";
    sendHtml(res, page(Section::Boxes, "Caixas", body));
}

// Every box the filters select, a page at a time from the database, so memory stays flat; a
// database failure cuts the transfer short rather than end it cleanly. In the identifiers' order,
// which no visit moves, so that a box serviced meanwhile is neither left out nor given twice: each
// box as it was when its part was read, between the download's start and its end.
void streamBoxes(const HistoryFilter& filter, Response& res,
                 const std::optional<CsvForm>& csvForm) {
    // JSON is chosen when no CSV form is given; otherwise the form sets the CSV dialect.
    const bool json = !csvForm;
    res.setHeader("Content-Disposition", json ? "attachment; filename=\"caixas.json\""
                                              : "attachment; filename=\"caixas.csv\"");
    res.setStream(json ? "application/json; charset=utf-8" : "text/csv; charset=utf-8",
                  [filter, json, form = csvForm.value_or(CsvForm()), after = QString(),
                   first = true](std::string& chunk) mutable {
                      try {
                          CsvWriter csv(chunk, form);
                          // The first call puts the JSON opening or the CSV header ahead of the
                          // first part's rows.
                          if (first && json)
                              chunk = "{\"boxes\":[";
                          else if (first)
                              csv.header({"identifier", "last_time", "last_visit", "station",
                                          "firmware", "profile", "result"},
                                         {"last_time"});
                          const std::vector<BoxState> boxes =
                              threadStore().boxesByIdentifier(filter, after, kDownloadPage);
                          for (const BoxState& box : boxes) {
                              if (json) {
                                  // A comma goes before every box except the very first of the
                                  // whole download, including the first box of later parts.
                                  if (!first || &box != &boxes.front())
                                      chunk += ',';
                                  chunk += QJsonDocument(boxJson(box))
                                               .toJson(QJsonDocument::Compact)
                                               .toStdString();
                                  continue;
                              }
                              csv.own(box.identifier)
                                  .time(box.lastTime)
                                  .own(box.lastVisit)
                                  .text(box.station)
                                  .text(box.firmware)
                                  .text(box.profile)
                                  .text(box.result)
                                  .endRow();
                          }
                          first = false;
                          if (!boxes.empty())
                              after = boxes.back().identifier;
                          // A part shorter than 500 ends the stream and, for JSON, closes the
                          // array. With exactly 1000 boxes, the calls return 500, 500 and then 0
                          // boxes, and the third call closes the JSON.
                          const bool more = int(boxes.size()) == kDownloadPage;
                          if (!more && json)
                              chunk += "]}\n";
                          return more;
                      } catch (const StoreError& error) {
                          streamBroken(error);
                      }
                  });
}

// Shows the first 8 characters and keeps the whole hash in the title for hovering; an empty hash
// shows a dash.
QString shortHash(const QString& hash) {
    return hash.isEmpty() ? QString("—")
                          : QString("<code title=\"%1\">%2</code>")
                                .arg(escapeHtml(hash), escapeHtml(hash.left(8)));
}

// Shows an arrow only when the line names a firmware after the visit that differs from the one
// before it.
QString firmwareChange(const QJsonObject& line) {
    const QString before = line.value("firmware_before").toString();
    const QString after = line.value("firmware_after").toString();
    if (after.isEmpty() || after == before)
        return escapeHtml(before);
    return escapeHtml(before) + " → " + escapeHtml(after);
}

// The block as read before any write and as held after; a read that differs from what the box
// held after the visit before was written by something other than our visits.
QString blockChange(const QJsonObject& line, const QString& heldBefore) {
    // For example, reading hash A and writing B shows A → B; reading A and leaving it shows A (sem
    // mudança). If the previous visit left C, then reading A also adds the note that the block was
    // changed outside the visits.
    const QString read = line.value("block_before").toString();
    const QString after = line.value("block_after").toString();
    QString cell =
        shortHash(read) + (after == read ? QString(" (sem mudança)") : " → " + shortHash(after));
    // The note needs both the previous visit's stored hash and this visit's read hash; if either
    // is missing, no comparison is made.
    if (!heldBefore.isEmpty() && !read.isEmpty() && read != heldBefore)
        cell += QString(
                    "<span class=\"changed\">alterado fora das visitas: após a visita anterior "
                    "era %1</span>")
                    .arg(shortHash(heldBefore));
    return cell;
}

// Who made the visit and with which tool, when the line says.
QString operatorText(const QJsonObject& line) {
    // Returns nothing when the line names no operator. The tool vektool gets its own wording, and
    // any other named tool is shown escaped.
    const QString who = line.value("operator").toString();
    if (who.isEmpty())
        return {};
    const QString tool = line.value("tool").toString();
    return "<br>por " + escapeHtml(who) +
           (tool == "vektool" ? " na janela"
            : tool.isEmpty()  ? QString()
                              : " com " + escapeHtml(tool));
}

// A missing key or a non-object value gives an empty object, so the result is an empty map.
std::map<QString, QJsonValue> configFields(const QJsonObject& line, const char* key) {
    return flatFields(line.value(key).toObject());
}

// What a visit changed in the box's configuration, field by field (from what it read, else from
// what the visit before left), and the values it left, folded. Lines written before the values
// were kept show nothing here.
QString configChange(const QJsonObject& line, const QJsonObject& older) {
    // A line without config_after shows nothing, not even the folded values.
    const std::map<QString, QJsonValue> after = configFields(line, "config_after");
    if (after.empty())
        return {};
    // Compares with what this visit read, or failing that with what the previous visit left; an
    // empty map for both means there is nothing to compare against.
    std::map<QString, QJsonValue> before = configFields(line, "config_before");
    if (before.empty())
        before = configFields(older, "config_after");
    QString changes;
    for (const auto& [name, value] : after) {
        const auto held = before.find(name);
        // Only fields present after the visit are walked, so a field that existed only before it
        // is not listed; a field new after the visit shows an empty old value.
        if (!before.empty() && (held == before.end() || held->second != value))
            changes +=
                QString("<li>%1: %2 → %3</li>")
                    .arg(escapeHtml(name),
                         escapeHtml(valueWords(held == before.end() ? QJsonValue() : held->second)),
                         escapeHtml(valueWords(value)));
    }
    // With nothing to compare against, only the folded values are shown, without a "nothing
    // changed" line.
    const QString changed = before.empty()      ? QString()
                            : changes.isEmpty() ? "<p class=\"muted\">nenhum campo mudou</p>"
                                                : "<ul class=\"changes\">" + changes + "</ul>";
    return changed + foldedValues("valores depois da visita", after);
}

// Builds one box's page: its last state, its assignment, and its visits newest first, a page at a
// time.
void boxPage(const Request& req, Response& res, const Caller&) {
    HistoryFilter filter;
    filter.identifier = param(req, "id");
    const Page at = pageOf(req);
    HistoryStore& store = threadStore();
    // An empty id never reaches the store and ends, like an unknown box, in a 404.
    const std::vector<BoxState> state =
        filter.identifier.isEmpty() ? std::vector<BoxState>{} : store.boxes(filter, {}, 1);
    if (state.empty())
        throw Refusal{404, "box_not_found", "nenhuma visita desta caixa no histórico"};
    const BoxState& box = state.front();
    // One visit more than shown: the oldest shown is compared with the one before it.
    std::vector<StoredVisit> visits = store.visits(filter, at.after, at.limit + 1, false);
    // The extra visit fetched beyond the limit is both the sign of a next page and the comparison
    // base for the oldest row shown.
    const bool more = int(visits.size()) > at.limit;
    std::vector<QJsonObject> lines;
    for (const StoredVisit& visit : visits)
        lines.push_back(QJsonDocument::fromJson(visit.line).object());
    QString rows;
    // Rows stop at the limit; lines[i + 1] is the visit just before row i, so the comparison
    // column needs the extra line.
    for (std::size_t i = 0; i < visits.size() && int(i) < at.limit; ++i) {
        const QJsonObject& line = lines[i];
        QStringList actions;
        for (const QJsonValue& action : line.value("actions").toArray())
            actions << stepWords(action.toString());
        // The box's very first visit has nothing before it, so its config and block cells show no
        // comparison.
        const QJsonObject older = i + 1 < lines.size() ? lines[i + 1] : QJsonObject();
        const QString heldBefore = older.value("block_after").toString();
        // Combines the reason's words and the error text, with a line break only when both are
        // present.
        QString problem = escapeHtml(reasonWords(line.value("reason").toString()));
        if (const QString error = line.value("error").toString(); !error.isEmpty())
            problem += (problem.isEmpty() ? "" : "<br>") + escapeHtml(error);
        rows += QString(
                    "<tr><td>%1</td><td>%2<br><span class=\"muted\">%3</span></td><td>%4</td>"
                    "<td>%5</td><td>%6</td><td>%7</td><td>%8</td><td>%9</td></tr>")
                    .arg(timeElement(visits[i].time) +
                             QString("<br><a class=\"certificate\" href=\"%1\">certificado</a>")
                                 .arg(href("/visita", QUrlQuery{{"id", visits[i].visit}})),
                         escapeHtml(line.value("station").toString()),
                         escapeHtml(line.value("port").toString()) + operatorText(line),
                         firmwareChange(line), escapeHtml(line.value("profile").toString()),
                         configChange(line, older) + blockChange(line, heldBefore),
                         escapeHtml(actions.join(", ")),
                         resultBadge(line.value("result").toString()), problem);
    }
    // Pager links carry only the id; the newer-visits link returns to the first page.
    const QUrlQuery self{{"id", box.identifier}};
    QString pager;
    if (!at.after.isEmpty())
        pager += QString("<a href=\"%1\">← visitas mais recentes</a>").arg(href("/caixa", self));
    if (more) {
        QUrlQuery next = self;
        // The next token comes from the last row shown, not from the extra visit, so that extra
        // visit heads the next page.
        const StoredVisit& last = visits[std::size_t(at.limit) - 1];
        next.addQueryItem("after", PageKey{last.time, last.visit}.toToken());
        pager += QString("<a rel=\"next\" href=\"%1\">visitas mais antigas →</a>")
                     .arg(href("/caixa", next));
    }
    // The hardware type comes from the newest visit on the current page and is shown only if it is
    // a JSON number.
    const QJsonValue hardware = lines.empty() ? QJsonValue() : lines.front().value("hardware_type");
    const QString body =
        QString(
            "<h1>Caixa <span class=\"id\">%1</span></h1><dl class=\"facts\">"
            "<dt>Tipo de hardware</dt><dd>%2</dd><dt>Última visita</dt><dd>%3</dd>"
            "<dt>Estação</dt><dd>%4</dd><dt>Firmware</dt><dd>%5</dd><dt>Perfil</dt><dd>%6</dd>"
            "<dt>Resultado</dt><dd>%7</dd></dl>")
            .arg(escapeHtml(box.identifier),
                 hardware.isDouble() ? QString::number(hardware.toInteger()) : QString("—"),
                 timeElement(box.lastTime), escapeHtml(box.station), escapeHtml(box.firmware),
                 escapeHtml(box.profile), resultBadge(box.result)) +
        boxAssignmentSection(store, box.identifier) +
        "<h2>Visitas, da mais recente para a mais antiga</h2><table class=\"wide\" id=\"visits\">"
        "<thead><tr><th>Quando</th><th>Estação e porta</th><th>Firmware</th><th>Perfil</th>"
        "<th>Configuração: campo antes → depois; bloco lido → depois</th><th>Ações</th>"
        "<th>Resultado</th>"
        "<th>Motivo e erro</th></tr></thead><tbody>" +
        rows + "</tbody></table><p class=\"pager\">" + pager + "</p>";
    sendHtml(res, page(Section::Boxes, "Caixa " + box.identifier, body));
}

// Describes a journal's chain. A journal that is intact and has no behind or conflict faults is
// simply "íntegra". Otherwise the faults are listed in order: behind, conflicts, missing ranges,
// breaks. The behind message shows the larger of the station's and the server's last sequence
// numbers.
QString journalState(const JournalState& journal) {
    QStringList faults;
    if (journal.behind())
        faults << QString("atrás: a estação tem até a linha %1")
                      .arg(std::max(journal.stationSeq, journal.lastSeq));
    if (journal.conflicts > 0)
        faults << QString("%1 linha(s) em conflito, guardadas à parte").arg(journal.conflicts);
    if (journal.intact() && faults.isEmpty())
        return "<span class=\"ok\">íntegra</span>";
    for (const SeqRange& range : journal.missing)
        faults << (range.first == range.last
                       ? QString("falta a linha %1").arg(range.first)
                       : QString("faltam as linhas %1 a %2").arg(range.first).arg(range.last));
    for (const qint64 seq : journal.breaks)
        faults << QString("quebra na linha %1").arg(seq);
    return "<span class=\"bad\">" + faults.join("; ") + "</span>";
}

// Gives each station a section anchored e1, e2 and so on, in stations() order, which the
// overview's station table links to.
void stationsPage(const Request&, Response& res, const Caller&) {
    HistoryStore& store = threadStore();
    const std::map<QString, StationBacklog> backlogs = store.backlogs();
    QString body = "<h1>Estações</h1>";
    int index = 0;
    for (const StationState& station : store.stations()) {
        const auto backlog = backlogs.find(station.station);
        QString journals;
        for (const JournalState& journal : station.journals)
            journals += QString(
                            "<tr><td><code>%1</code></td><td class=\"n\">%2</td>"
                            "<td class=\"n\">%3</td><td>%4</td></tr>")
                            .arg(escapeHtml(journal.journal), formatCount(journal.lines),
                                 formatCount(journal.lastSeq), journalState(journal));
        body += QString(
                    "<section id=\"e%1\"><h2>%2</h2><dl class=\"facts\">"
                    "<dt>Visto por último</dt><dd>%3</dd>"
                    "<dt>Última linha recebida</dt><dd>%4</dd>"
                    "<dt>Relógio da estação</dt><dd>%5</dd>"
                    "<dt>Espera da última linha</dt><dd>%6</dd>"
                    "<dt>Linhas a enviar</dt><dd>%7</dd></dl>")
                    .arg(++index)
                    .arg(escapeHtml(station.station), timeElement(station.lastSeen),
                         timeElement(station.lastReceived),
                         station.clockOffsetMs
                             ? clockOffset(station.clockOffsetMs) + " em relação ao servidor"
                             : QString("a estação não informou"),
                         station.lastWaitMs ? waitText(*station.lastWaitMs) : QString("—"),
                         backlog == backlogs.end()
                             ? QString("a estação ainda não informou")
                             : formatCount(backlog->second.lines) + " (informado em " +
                                   timeElement(backlog->second.reportedAt) + ")") +
                "<table class=\"wide\"><thead><tr><th>Diário</th><th class=\"n\">Linhas</th>"
                "<th class=\"n\">Última sequência</th><th>Cadeia</th></tr></thead><tbody>" +
                journals + "</tbody></table></section>";
    }
    // index counts the sections written, so 0 means no station has sent anything.
    if (index == 0)
        body += "<p class=\"muted\">Nenhuma estação enviou visitas ainda.</p>";
    sendHtml(res, page(Section::Stations, "Estações", body));
}

// The page's own CSS and script, built into the program.
Handler staticFile(const QString& resource, const char* type) {
    // Reads the resource once, when the route is registered; every response sends that same copy
    // with one hour of caching.
    QFile file(resource);
    file.open(QIODevice::ReadOnly);
    const std::string bytes = file.readAll().toStdString();
    return [bytes, type](const Request&, Response& res) {
        res.setHeader("Cache-Control", "max-age=3600");
        res.setContent(bytes, type);
    };
}

}  // namespace

// Registers the error page for refusals first, then the routes. The downloads and static paths are
// exact routes, alongside the pages.
void addFleetPages(Router& router, bool open) {
    const auto reader = [open](Route route) {
        return guardedRoute(Access::Read, open, std::move(route), sendPageRefusal);
    };
    router.refusePagesWith(sendPageRefusal);
    router.get("/", reader(overviewPage));
    router.get("/caixas", reader(boxesPage));
    router.get("/caixa", reader(boxPage));
    router.get("/estacoes", reader(stationsPage));
    addDriftPages(router, open);
    addProductionPages(router, open);
    addCertificatePage(router, open);
    // One handler serves both downloads; only the CSV route reads a CSV form from the request.
    for (const bool json : {false, true})
        router.get(json ? "/caixas.json" : "/caixas.csv",
                   reader([json](const Request& req, Response& res, const Caller&) {
                       const HistoryFilter filter = filterOf(req);
                       streamBoxes(filter, res,
                                   json ? std::nullopt : std::optional(csvFormOf(req)));
                   }));
    // Static files are wrapped with anyone instead of a reader guard.
    router.get("/static/fleet.css",
               anyone(staticFile(":/fleet/fleet.css", "text/css; charset=utf-8")));
    router.get("/static/fleet.js",
               anyone(staticFile(":/fleet/fleet.js", "text/javascript; charset=utf-8")));
    router.get("/static/icon.svg", anyone(staticFile(":/fleet/icon.svg", "image/svg+xml")));
}

}  // namespace vek::history
