/*
 * Serves the drift page, which lists boxes whose assigned profile is not yet reached, and the form
 * post that records a new assignment; it also builds the fragments that the overview and a box's
 * page embed. Each handler takes the per-thread store from threadStore, reads its rows, and builds
 * HTML from escaped values. The drift list pages by identifier: a full page of 50 rows gets a next
 * link that carries the last row's identifier key as after. A successful post redirects back to
 * /desvios with the new assignment's id in feita, which the page then shows as confirmation.
 * Routes are wrapped by guardedRoute: Read access for the page, Manage access for the post.
 */
#include "server/pages/DriftPages.h"

#include <QJsonDocument>
#include <QUrlQuery>

#include "config/RemoteCommands.h"
#include "link/DeviceStatus.h"
#include "server/Access.h"
#include "server/ApiForms.h"
#include "server/Assigning.h"
#include "server/ThreadStore.h"
#include "server/pages/Html.h"
#include "server/pages/PageFrame.h"

namespace vek::history {

namespace {

// Rows per drift page; a page that comes back exactly this full is taken to mean more rows may
// follow.
constexpr int kDriftRows = 50;

// Lists the field differences from driftDifferences, then adds the firmware separately. The
// firmware line appears only when the assignment names a firmware and meetsAssignment finds that
// the last seen firmware does not satisfy it. With no items, the cell says the configuration was
// not read.
QString differenceList(const BoxDrift& drift) {
    QString items;
    for (const vek::FieldDifference& d : driftDifferences(drift))
        items += QString("<li>%1: %2 → %3</li>")
                     .arg(escapeHtml(QString::fromStdString(d.field)),
                          escapeHtml(QString::fromStdString(d.before)),
                          escapeHtml(QString::fromStdString(d.after)));
    if (!drift.assignment.firmware.isEmpty() &&
        !meetsAssignment(drift.profileFields, drift.last.firmware, drift.profileFields,
                         drift.assignment.firmware))
        items += QString("<li>firmware: %1 → %2</li>")
                     .arg(escapeHtml(drift.last.firmware), escapeHtml(drift.assignment.firmware));
    return items.isEmpty() ? QString("<span class=\"muted\">configuração não lida</span>")
                           : "<ul class=\"changes\">" + items + "</ul>";
}

// Lists the visits since the assignment that did not bring the box there: station, time and the
// reason recorded for each.
QString missList(const BoxDrift& drift) {
    QString items;
    for (const AssignmentMiss& miss : drift.misses)
        items += QString("<li>%1, %2: %3</li>")
                     .arg(escapeHtml(miss.station), timeElement(miss.time), escapeHtml(miss.why));
    return items.isEmpty() ? QString("<span class=\"muted\">nenhuma visita desde então</span>")
                           : "<ul>" + items + "</ul>";
}

// Only the first 12 characters of the version are shown, and the firmware only when the assignment
// names one.
QString assignedText(const Assignment& a) {
    return escapeHtml(a.profileName) + "<span class=\"muted\">@" +
           escapeHtml(a.profileVersion.left(12)) + "</span>" +
           (a.firmware.isEmpty() ? QString() : " e firmware " + escapeHtml(a.firmware));
}

// Each option's value is the profile name, an @, then the first 12 characters of the version, and
// it is posted as profile. With no stored profiles, the form is replaced by a hint that shows how
// to add one.
QString managerForm(HistoryStore& store) {
    QString options;
    for (const ProfileVersion& profile : store.profiles())
        options += QString("<option value=\"%1@%2\">%1 (%3)</option>")
                       .arg(escapeHtml(profile.name), escapeHtml(profile.version.left(12)),
                            escapeHtml(profile.addedAt.left(10)));
    if (options.isEmpty())
        return "<p class=\"muted\">Nenhum perfil no histórico: guarde um com <code>vekhistory "
               "profile add NOME ARQ.json</code>.</p>";
    // The checkbox's value joins the first two kCarriedFirmware entries with a dot: entries 3 and
    // 1 would give "3.1". Unchecked, the field is absent from the post.
    const QString carried = QString("%1.%2").arg(kCarriedFirmware[0]).arg(kCarriedFirmware[1]);
    return QString(
               "<form class=\"filters assign\" method=\"post\" action=\"/atribuicoes\">"
               "<label>Perfil<select name=\"profile\">%1</select></label>"
               "<label class=\"check\"><input type=\"checkbox\" name=\"firmware\" value=\"%2\">"
               "e o firmware %2</label>"
               "<label class=\"wide\">Caixas (identificadores, um por linha, ou um CSV colado)"
               "<textarea name=\"boxes\" rows=\"4\" required></textarea></label>"
               "<button type=\"submit\">Atribuir</button></form>")
        .arg(options, carried);
}

// Each profile's newest version with its values, and how many versions it has.
QString profileList(HistoryStore& store) {
    // profiles() yields one row per profile (its newest version), and profiles(name) is queried
    // again for each row to count that profile's versions. The stored fields JSON is flattened
    // into folded values.
    QString rows;
    for (const ProfileVersion& newest : store.profiles())
        rows += QString(
                    "<tr><td>%1<span class=\"muted\">@%2</span></td><td>%3</td><td>%4 por "
                    "%5</td><td>%6</td></tr>")
                    .arg(escapeHtml(newest.name), escapeHtml(newest.version.left(12)))
                    .arg(store.profiles(newest.name).size())
                    .arg(timeElement(newest.addedAt), escapeHtml(newest.addedBy),
                         foldedValues(
                             "valores",
                             flatFields(QJsonDocument::fromJson(newest.fields.toUtf8()).object())));
    // With no profiles the whole section, heading included, is left out.
    return rows.isEmpty() ? QString()
                          : "<h2>Perfis</h2><table class=\"wide\" id=\"profiles\"><thead><tr>"
                            "<th>Perfil</th><th>Versões</th><th>A mais nova</th><th>Valores</th>"
                            "</tr></thead><tbody>" +
                                rows + "</tbody></table>";
}

// Filters by the station that saw each box last; after continues the listing from an identifier
// key given by the previous page's link.
void driftPage(const Request& req, Response& res, const Caller& caller) {
    const QString station = param(req, "station");
    HistoryStore& store = threadStore();
    const std::vector<BoxDrift> rows = store.drift(station, param(req, "after"), kDriftRows);
    QString table;
    for (const BoxDrift& drift : rows)
        table += QString(
                     "<tr><td>%1%2</td><td>%3</td><td>%4</td><td>%5<br><span "
                     "class=\"muted\">%6 · firmware %7</span></td><td>%8</td><td>%9</td></tr>")
                     .arg(boxLink(drift.identifier),
                          drift.last.changedOutside.isEmpty()
                              ? QString()
                              : "<span class=\"changed\">alterada fora das visitas</span>",
                          assignedText(drift.assignment), timeElement(drift.assignedAt),
                          timeElement(drift.last.lastTime), escapeHtml(drift.last.station),
                          escapeHtml(drift.last.firmware), differenceList(drift), missList(drift));
    QUrlQuery query;
    if (!station.isEmpty())
        query.addQueryItem("station", station);
    QString pager;
    // Only a page that came back exactly full gets a next link, so a final page of exactly 50 rows
    // leads to one empty page.
    if (int(rows.size()) == kDriftRows) {
        QUrlQuery next = query;
        next.addQueryItem("after", identifierKey(rows.back().identifier));
        pager =
            QString("<a rel=\"next\" href=\"%1\">próxima página →</a>").arg(href("/desvios", next));
    }
    // The download links keep the station filter but never after, so they cover every drifting box
    // and not just the page shown.
    QUrlQuery csv = query;
    csv.addQueryItem("format", "csv");
    // The assignment form is offered to the manager role and to a caller with no role.
    const bool manager = caller.role == "manager" || caller.role.isEmpty();
    // feita is set by postAssignmentForm's redirect and is escaped before it is echoed.
    const QString done = param(req, "feita");
    const QString body =
        "<h1>Desvios</h1><p>As caixas com um perfil atribuído que ainda não estão nele, por "
        "identificador.</p>" +
        (done.isEmpty()
             ? QString()
             : QString("<p class=\"ok\">Atribuição %1 guardada.</p>").arg(escapeHtml(done))) +
        driftCards(store) +
        QString(
            "<form class=\"filters\" method=\"get\" action=\"/desvios\"><label>Estação que a "
            "viu por último<input type=\"text\" name=\"station\" value=\"%1\"></label>"
            "<button type=\"submit\">Filtrar</button><a href=\"/desvios\">limpar filtros</a>"
            "</form><p class=\"actions\"><a href=\"%3\" download data-zone>CSV para planilha</a>"
            "<a href=\"%2\" download>CSV</a></p>")
            .arg(escapeHtml(station), href("/api/v1/drift", csv),
                 href("/api/v1/drift", forSpreadsheet(csv))) +
        (rows.empty()
             ? QString("<p class=\"ok\">Nenhuma caixa fora do que lhe foi atribuído.</p>")
             : "<table class=\"wide\" id=\"drift\"><thead><tr><th>Caixa</th><th>Atribuído</th>"
               "<th>Pendente desde</th><th>Vista por último</th><th>O que difere</th>"
               "<th>Visitas que não a levaram lá</th></tr></thead><tbody>" +
                   table + "</tbody></table>") +
        "<p class=\"pager\">" + pager + "</p>" +
        (manager ? "<h2>Atribuir um perfil</h2>" + managerForm(store) : QString()) +
        profileList(store);
    sendHtml(res, page(Section::Drift, "Desvios", body));
}

// The form of the drift page. A browser sends the page's origin with a form it posts; another
// site's form, which would ride on the manager's saved password, is refused.
void postAssignmentForm(const Request& req, Response& res, const Caller& caller) {
    const std::string origin = req.header("Origin");
    const std::string host = req.header("Host");
    if (!origin.empty() && origin != "http://" + host && origin != "https://" + host)
        throw Refusal{403, "foreign_origin", "o formulário veio de outra página"};
    // The body is parsed as a URL query string. Form encoding writes spaces as '+', which field
    // turns back into spaces after decoding.
    const QUrlQuery form(QString::fromUtf8(QByteArray::fromStdString(req.body)));
    const auto field = [&form](const char* name) {
        return form.queryItemValue(name, QUrl::FullyDecoded).replace('+', ' ');
    };
    try {
        // The boxes text goes through boxesOfCsv, which accepts one identifier per line or a
        // pasted CSV. When the caller has no name, the assignment is attributed to the open
        // server.
        AssignmentAsked asked{field("profile"),
                              field("firmware"),
                              boxesOfCsv(field("boxes").toUtf8(), "a lista"),
                              {},
                              QString("caixas do formulário"),
                              caller.name.isEmpty() ? QString("(servidor aberto)") : caller.name};
        const Assignment made = makeAssignment(threadStore(), asked);
        // A 303 makes the browser fetch Location with a GET, so reloading the result page does not
        // post the form again.
        res.status = 303;
        res.setHeader("Location", "/desvios?feita=" + std::to_string(made.id));
    } catch (const AssignmentRefused& refused) {
        // A refused assignment becomes a 400 whose code names the field at fault, as invalid_
        // followed by the field, with the refusal's message.
        throw Refusal{400, "invalid_" + refused.field, refused.message};
    }
}

}  // namespace

// Takes all three numbers from one driftCards query; only the pending card links to the drift
// list.
QString driftCards(HistoryStore& store) {
    const DriftCounts counts = store.driftCounts();
    return QString(
               "<dl class=\"cards\"><div><dt>Caixas com perfil atribuído</dt><dd>%1</dd></div>"
               "<div><dt><a href=\"/desvios\">Fora do atribuído</a></dt><dd>%2</dd></div>"
               "<div><dt>Alteradas fora das visitas</dt><dd>%3</dd></div></dl>")
        .arg(formatCount(counts.assigned), formatCount(counts.pending),
             formatCount(counts.changedOutside));
}

// Returns nothing for a box without an assignment. A reached assignment shows when it was reached.
// A pending one lists its differences and, when driftRemoteCommands returns lines, shows the
// heading and those lines joined by newlines, escaped inside a pre block.
QString boxAssignmentSection(HistoryStore& store, const QString& identifier) {
    const auto drift = store.boxDrift(identifier);
    if (!drift)
        return {};
    QString section = "<h2>Atribuição</h2><p>" + assignedText(drift->assignment) + ", desde " +
                      timeElement(drift->assignedAt) + ": ";
    if (drift->reached())
        return section + QString("<span class=\"ok\">alcançada em %1</span>.</p>")
                             .arg(timeElement(drift->reachedAt));
    section += "<span class=\"bad\">pendente</span>.</p>" + differenceList(*drift);
    if (const auto commands = driftRemoteCommands(*drift)) {
        QString lines = QString::fromUtf8(vek::kRemoteCommandsHeading);
        for (const std::string& line : *commands)
            lines += "\n" + QString::fromStdString(line);
        section += "<p>Pelo rastreador, sem esperar uma visita:</p><pre class=\"commands\">" +
                   escapeHtml(lines) + "</pre>";
    }
    return section;
}

// The post route accepts only form-encoded bodies. Both routes report refusals as HTML pages
// through sendPageRefusal rather than as JSON.
void addDriftPages(Router& router, bool open) {
    router.get("/desvios", guardedRoute(Access::Read, open, driftPage, sendPageRefusal));
    router.post("/atribuicoes", "application/x-www-form-urlencoded",
                guardedRoute(Access::Manage, open, postAssignmentForm, sendPageRefusal));
}

}  // namespace vek::history
