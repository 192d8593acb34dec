/*
 * Turns record values into page text: it escapes markup, wraps a parseable UTC time in a time
 * element, and writes counts, decimals, shares and durations with Brazilian Portuguese separators.
 * Every function here is stateless; the locale-based ones build a fresh pt-BR QLocale on each
 * call.
 */
#include "server/pages/Html.h"

#include <QDateTime>
#include <QLocale>

#include "history/ServiceCertificate.h"

namespace vek::history {

QString escapeHtml(QStringView text) {
    QString escaped;
    // Escaping only ever lengthens the text, so the input's size is a lower bound for the result.
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '&':
                escaped += u"&amp;";
                break;
            case '<':
                escaped += u"&lt;";
                break;
            case '>':
                escaped += u"&gt;";
                break;
            case '"':
                escaped += u"&quot;";
                break;
            // The single quote is escaped too, so a value is also safe inside a single-quoted
            // attribute.
            case '\'':
                escaped += u"&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

QString timeElement(const QString& utc) {
    // Text that does not parse as an ISO time with milliseconds is shown escaped as plain text,
    // with no time element.
    if (!QDateTime::fromString(utc, Qt::ISODateWithMs).isValid())
        return escapeHtml(utc);
    return QString("<time datetime=\"%1\">%2</time>").arg(escapeHtml(utc), utcTimeText(utc));
}

QString formatCount(qint64 count) {
    return QLocale(QLocale::Portuguese, QLocale::Brazil).toString(count);
}

QString formatDecimal(double value, int decimals) {
    return QLocale(QLocale::Portuguese, QLocale::Brazil).toString(value, 'f', decimals);
}

QString formatDuration(const std::optional<qint64>& ms) {
    if (!ms)
        return "—";
    if (*ms < 1000)
        return QString::number(*ms) + " ms";
    // 850 gives "850 ms"; 4200 is under ten seconds and gets one decimal, "4,2 s"; 41000 gets
    // none, "41 s"; 9960 rounds to "10,0 s".
    return formatDecimal(double(*ms) / 1000, *ms < 10000 ? 1 : 0) + " s";
}

QString formatShare(qint64 part, qint64 whole) {
    // A zero whole shows a dash instead of dividing by zero.
    if (whole == 0)
        return "—";
    return QLocale(QLocale::Portuguese, QLocale::Brazil).toString(100.0 * part / whole, 'f', 1) +
           " %";
}

}  // namespace vek::history
