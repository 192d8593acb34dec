/*
 * Renders a service certificate into PDF bytes by turning it into rich-text HTML and letting a
 * QTextDocument paint that HTML onto a QPdfWriter backed by an in-memory buffer. paperHtml walks
 * the certificate's sections and picks factsTable or columnsTable for their rows. cellValue
 * formats each value by its kind and escapes all text that comes from the certificate.
 * certificatePdf lays the document out at the page's width and shrinks it onto a single page.
 * paperApplication's Qt Gui application is what gives the fonts and painting used here.
 */
#include "paper/CertificatePdf.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QDateTime>
#include <QGuiApplication>
#include <QPainter>
#include <QPdfWriter>
#include <QTextDocument>

namespace vek::paper {

namespace {

using history::PaperRow;
using history::PaperSection;

constexpr const char* kInk = "#1d2733";
constexpr const char* kMuted = "#5b6776";
constexpr const char* kBand = "#16324f";
constexpr const char* kMonospace = "'DejaVu Sans Mono', Consolas, monospace";
// Number of side-by-side label/value pairs in each row that columnsTable builds.
constexpr int kConfigurationColumns = 3;

// The results' colours, as the fleet pages give them.
QString resultColour(const QString& result) {
    // Compares the result key exactly, so any other key, an empty one included, falls through to
    // the last colour.
    if (result == "serviced")
        return "#2e8b57";
    if (result == "current")
        return "#4f7fb3";
    if (result == "failed")
        return "#c8372d";
    return "#b07a10";
}

QString cellValue(const PaperRow& row, const QTimeZone& zone) {
    // The value is escaped first, so certificate text can never add markup. Only the Code and
    // Result branches wrap the escaped text in tags of their own.
    const QString text = row.value.toHtmlEscaped();
    switch (row.kind) {
        case PaperRow::Kind::Code:
            return QString("<span style=\"font-family: %1; white-space: nowrap;\">%2</span>")
                .arg(kMonospace, text);
        case PaperRow::Kind::Time:
            // A time is shown twice, in the reader's zone and in UTC, both built from the
            // unescaped value, and the joined text is then escaped as a whole.
            return (history::zonedTimeText(row.value, zone) + " · " +
                    history::utcTimeText(row.value))
                .toHtmlEscaped();
        case PaperRow::Kind::Result:
            // The colour is looked up by the row's key while the shown word is its value, so the
            // displayed word and the colour lookup need not be the same text.
            return QString("<b style=\"color: %1;\">%2</b>").arg(resultColour(row.key), text);
        case PaperRow::Kind::Text:
            break;
    }
    return text;
}

QString factsTable(const PaperSection& section, const QTimeZone& zone) {
    QString rows;
    for (const PaperRow& row : section.rows)
        rows += QString(
                    "<tr><td width=\"24%\" style=\"color: %1;\">%2</td>"
                    "<td width=\"76%\">%3</td></tr>")
                    .arg(kMuted, row.label.toHtmlEscaped(), cellValue(row, zone));
    return "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"2\">" + rows + "</table>";
}

// Many short rows in columns, read down each column first.
QString columnsTable(const PaperSection& section, const QTimeZone& zone) {
    const std::size_t count = section.rows.size();
    // Rows needed when entries fill each column top to bottom, rounded up: 7 entries over 3
    // columns give a height of 3.
    const std::size_t height = (count + kConfigurationColumns - 1) / kConfigurationColumns;
    QString rows;
    for (std::size_t r = 0; r < height; ++r) {
        rows += "<tr>";
        for (std::size_t c = 0; c < kConfigurationColumns; ++c) {
            // Column-major index. With height 3, column 0 shows entries 0 to 2, column 1 entries 3
            // to 5 and column 2 entry 6, and the two leftover slots get empty cells.
            const std::size_t i = c * height + r;
            const QString gap = c > 0 ? "padding-left: 12px;" : "";
            if (i >= count) {
                // Empty cells keep every row at the same cell count, so the columns stay aligned.
                rows += "<td></td><td></td>";
                continue;
            }
            rows += QString(
                        "<td style=\"color: %1; %2\">%3</td>"
                        "<td align=\"right\" style=\"padding-right: 4px;\">%4</td>")
                        .arg(kMuted, gap, section.rows[i].label.toHtmlEscaped(),
                             cellValue(section.rows[i], zone));
        }
        rows += "</tr>";
    }
    return "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"1\" style=\"font-size: 8pt;\">" +
           rows + "</table>";
}

QString paperHtml(const history::ServiceCertificate& paper, const QTimeZone& zone) {
    QString html =
        QString(
            "<p style=\"color: %1; font-size: 9pt; margin-bottom: 0;\"><b style=\"color: "
            "%2;\">VekTool</b> · histórico de serviço</p><hr>"
            "<h1 style=\"font-size: 20pt; margin-bottom: 0;\">%3</h1>"
            "<p style=\"font-size: 13pt; font-family: %4; margin-top: 2px;\">%5</p>")
            .arg(kMuted, kBand, paper.title.toHtmlEscaped(), kMonospace,
                 paper.subject.toHtmlEscaped());
    for (const PaperSection& section : paper.sections) {
        html += QString(
                    "<h2 style=\"font-size: 12pt; color: %1; margin-top: 14px; "
                    "margin-bottom: 4px;\">%2</h2>")
                    .arg(kBand, section.heading.toHtmlEscaped());
        // A section with no rows shows only its heading and its note, so columnsTable is never
        // reached with zero rows.
        if (!section.rows.empty())
            html += section.columns ? columnsTable(section, zone) : factsTable(section, zone);
        if (!section.note.isEmpty())
            html += QString("<p style=\"color: %1; font-size: 8pt; margin-top: 4px;\">%2</p>")
                        .arg(kMuted, section.note.toHtmlEscaped());
    }
    // The issue moment is written in the same UTC text form that the certificate's stored times
    // use, so zonedTimeText can render it in the reader's zone like any other time.
    const QString now = QDateTime::currentDateTimeUtc().toString("yyyy-MM-ddTHH:mm:ss.zzz'Z'");
    html += QString("<hr><p style=\"color: %1; font-size: 8pt;\">Emitido em %2.</p>")
                .arg(kMuted, history::zonedTimeText(now, zone).toHtmlEscaped());
    return QString("<div style=\"color: %1;\">%2</div>").arg(kInk, html);
}

}  // namespace

std::unique_ptr<QCoreApplication> paperApplication(int& argc, char** argv) {
#ifndef _WIN32
    // The offscreen platform is filled in only when none is named, so a platform set in the
    // environment is left alone; on Windows nothing is changed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    return std::make_unique<QGuiApplication>(argc, argv);
}

QByteArray certificatePdf(const history::ServiceCertificate& paper, const QTimeZone& readerZone) {
    QBuffer pdf;
    pdf.open(QIODevice::WriteOnly);
    {
        // The inner block destroys the painter and then the writer before the buffer is read,
        // which ends painting and completes the PDF in pdf.
        QPdfWriter writer(&pdf);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(16, 14, 16, 14), QPageLayout::Millimeter);
        // With this resolution, paintRectPixels gives the printable area in the writer's device
        // pixels, and the document is laid out in those same units.
        writer.setResolution(600);
        writer.setTitle(paper.title + " · " + paper.subject);
        writer.setCreator("VekTool");

        QTextDocument document;
        // Laying out against the writer's paint device makes the font metrics follow the PDF's
        // resolution rather than the screen's.
        document.documentLayout()->setPaintDevice(&writer);
        QFont font;
        font.setFamilies({"DejaVu Sans", "Segoe UI", "Arial"});
        font.setPointSizeF(9.5);
        // Letters as they are: a ligature ("fi" as one glyph) is copied out of the PDF as another
        // character, and a search for "firmware" in it would miss.
        font.setStyleStrategy(QFont::PreferNoShaping);
        document.setDefaultFont(font);
        document.setDocumentMargin(0);
        document.setHtml(paperHtml(paper, readerZone));
        const QRectF area = writer.pageLayout().paintRectPixels(writer.resolution());
        document.setTextWidth(area.width());
        QPainter painter(&writer);
        // One page whatever the paper holds: a longer one is drawn smaller, never cut.
        if (const qreal height = document.size().height(); height > area.height()) {
            // Example: if the laid-out height is 1.25 times the printable height, scale is 0.8,
            // and the text width becomes 1.25 times the page width so that, painted at 0.8, the
            // text still spans the full width.
            const qreal scale = area.height() / height;
            painter.scale(scale, scale);
            document.setTextWidth(area.width() / scale);
        }
        document.drawContents(&painter);
    }
    return pdf.data();
}

}  // namespace vek::paper
