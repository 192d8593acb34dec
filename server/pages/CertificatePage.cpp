/*
 * Serves /visita, a visit's certificate as an HTML page. certificatePage checks that id is a UUID
 * and loads the stored visit from the thread's store. It then parses the visit's journal line and
 * builds the ServiceCertificate from it. Each section becomes a heading, an optional definition
 * list and an optional note, framed under Boxes with a link back to the visit's box. A malformed
 * id (400) or an unknown visit (404) is thrown as a Refusal; the route gives sendPageRefusal as
 * its refusal handler.
 */
#include "server/pages/CertificatePage.h"

#include <QUrlQuery>
#include <QUuid>

#include "history/ServiceCertificate.h"
#include "server/Access.h"
#include "server/ApiForms.h"
#include "server/ThreadStore.h"
#include "server/pages/Html.h"
#include "server/pages/PageFrame.h"

namespace vek::history {

namespace {

// A result row's badge comes from row.key, not its value. Every other kind is escaped before it
// enters the markup.
QString rowValue(const PaperRow& row) {
    switch (row.kind) {
        case PaperRow::Kind::Code:
            return "<code>" + escapeHtml(row.value) + "</code>";
        case PaperRow::Kind::Time:
            return timeElement(row.value);
        case PaperRow::Kind::Result:
            return resultBadge(row.key);
        case PaperRow::Kind::Text:
            break;
    }
    return escapeHtml(row.value);
}

// A section with no rows gets no list, and one with no note gets no paragraph; columns picks the
// list's class.
QString sectionHtml(const PaperSection& section) {
    QString rows;
    for (const PaperRow& row : section.rows)
        rows +=
            QString("<div><dt>%1</dt><dd>%2</dd></div>").arg(escapeHtml(row.label), rowValue(row));
    return QString("<section><h2>%1</h2>%2%3</section>")
        .arg(escapeHtml(section.heading),
             rows.isEmpty() ? QString()
                            : QString("<dl class=\"%1\">%2</dl>")
                                  .arg(section.columns ? "values columns" : "facts", rows),
             section.note.isEmpty() ? QString()
                                    : "<p class=\"note\">" + escapeHtml(section.note) + "</p>");
}

void certificatePage(const Request& req, Response& res, const Caller&) {
    const QString id = param(req, "id");
    // Text that is not a UUID is refused before the database is asked.
    if (QUuid::fromString(id).isNull())
        throw Refusal{400, "invalid_visit",
                      "o endereço não traz o identificador de uma visita (um UUID, como o do "
                      "link de cada visita na página da caixa)"};
    const std::optional<StoredVisit> stored = threadStore().visit(id);
    if (!stored)
        throw Refusal{404, "visit_not_found", "nenhuma visita " + id + " no histórico"};
    const ParsedLine parsed = parseJournalLine(stored->line);
    const ServiceCertificate paper = serviceCertificate(parsed.line);
    QString sections;
    for (const PaperSection& section : paper.sections)
        sections += sectionHtml(section);
    const QString body =
        QString(
            "<article class=\"paper\"><h1>%1<span class=\"id\">%2</span></h1>"
            "<p class=\"actions\"><button type=\"button\" class=\"print\" hidden>Imprimir</button>"
            "<a href=\"%3\">← a caixa e suas visitas</a></p>%4</article>")
            .arg(escapeHtml(paper.title), escapeHtml(paper.subject),
                 href("/caixa", QUrlQuery{{"id", parsed.line.identifier}}), sections);
    sendHtml(res, page(Section::Boxes, paper.title + " · " + paper.subject, body));
}

}  // namespace

void addCertificatePage(Router& router, bool open) {
    router.get("/visita", guardedRoute(Access::Read, open, certificatePage, sendPageRefusal));
}

}  // namespace vek::history
