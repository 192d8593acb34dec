/*
 * Builds inline SVG charts as strings: a day-by-day chart whose columns stack visits by result,
 * and a horizontal bar chart of labelled counts. Both open with svgOpen, which sets the size and
 * an escaped aria-label, then add gridlines, text and rectangles placed from fixed pixel
 * constants, and close with </svg>. The day chart scales to a rounded axis top from axisTop; the
 * bar chart scales to its largest count, so the longest bar fills the bar area. Every record text
 * passes through escapeHtml, and every count through formatCount.
 */
#include "server/pages/Charts.h"

#include <QDate>
#include <algorithm>

#include "server/pages/Html.h"

namespace vek::history {

namespace {

// The axis' top: 1, 2 or 5 times a power of ten, at or above the largest value.
qint64 axisTop(qint64 largest) {
    // Tries 1, 2 and 5 at each power of ten, going upward: for largest 7 it rejects 1, 2 and 5 and
    // returns 10; for 130 it returns 200. The loop has no other exit, so the value passed in must
    // be positive; dayChartSvg passes at least 1.
    for (qint64 power = 1;; power *= 10)
        for (const qint64 step : {1, 2, 5})
            if (step * power >= largest)
                return step * power;
}

// Width and height fill both the viewBox and the size attributes, so one drawing unit is one pixel
// at the chart's natural size.
QString svgOpen(const QString& name, int width, int height) {
    return QString(
               "<svg class=\"chart\" viewBox=\"0 0 %1 %2\" width=\"%1\" height=\"%2\" "
               "role=\"img\" aria-label=\"%3\" xmlns=\"http://www.w3.org/2000/svg\">")
        .arg(width)
        .arg(height)
        .arg(escapeHtml(name));
}

}  // namespace

QString dayChartSvg(const QString& name, const std::vector<DayColumn>& days) {
    // Margins leave 48 pixels on the left for the tick numbers and 28 at the bottom for the dates,
    // so the plot is 240 - 10 - 28 = 202 pixels high.
    constexpr int kWidth = 900, kHeight = 240, kLeft = 48, kRight = 8, kTop = 10, kBottom = 28;
    constexpr double kPlotHeight = kHeight - kTop - kBottom;
    // The scale comes from each day's total across results, not from the largest single result,
    // because the segments stack into one column.
    qint64 largest = 0;
    for (const DayColumn& day : days) {
        qint64 total = 0;
        for (const qint64 visits : day.visits)
            total += visits;
        largest = std::max(largest, total);
    }
    // The floor of 1 keeps axisTop's loop finite and keeps the divisions below defined when there
    // are no days or every day is zero.
    const qint64 top = axisTop(std::max<qint64>(largest, 1));
    // Each day gets an equal share of the 844 pixels between the margins; 90 days give slots of
    // about 9.4 pixels.
    const double slot = days.empty() ? 0 : double(kWidth - kLeft - kRight) / double(days.size());
    QString svg = svgOpen(name, kWidth, kHeight);
    // Gridlines go at 0, half the top and the top. Half uses integer division, so with a top of 1
    // both lower lines are 0. The y coordinate is inverted: 0 maps to 212 (the plot's bottom) and
    // the top maps to 10.
    for (const qint64 tick : {qint64(0), top / 2, top}) {
        const double y = kTop + kPlotHeight * (1.0 - double(tick) / double(top));
        svg += QString(
                   "<line class=\"grid\" x1=\"%1\" x2=\"%2\" y1=\"%3\" y2=\"%3\"/>"
                   "<text class=\"axis\" x=\"%4\" y=\"%5\" text-anchor=\"end\">%6</text>")
                   .arg(kLeft)
                   .arg(kWidth - kRight)
                   .arg(y, 0, 'f', 1)
                   .arg(kLeft - 6)
                   .arg(y + 4, 0, 'f', 1)
                   .arg(formatCount(tick));
    }
    for (std::size_t i = 0; i < days.size(); ++i) {
        const DayColumn& day = days[i];
        const double x = kLeft + slot * double(i);
        const QDate date = QDate::fromString(day.day, Qt::ISODate);
        // A date goes under every 15th column so labels don't overlap: with 90 days there are six,
        // at columns 0, 15, 30, 45, 60 and 75.
        if (i % 15 == 0)
            svg += QString("<text class=\"axis\" x=\"%1\" y=\"%2\">%3</text>")
                       .arg(x, 0, 'f', 1)
                       .arg(kHeight - 8)
                       .arg(escapeHtml(date.toString("dd/MM")));
        qint64 total = 0;
        QStringList parts;
        // The index r reads day.visits, so kResultWords must have no more entries than that array.
        for (std::size_t r = 0; r < kResultWords.size(); ++r) {
            total += day.visits[r];
            if (day.visits[r] > 0)
                parts << formatCount(day.visits[r]) + " " + kResultWords[r].plural;
        }
        // A day with no visits draws nothing, but its slot stays reserved, so later columns keep
        // their dates' positions.
        if (total == 0)
            continue;
        svg += QString("<g><title>%1: %2 visitas (%3)</title>")
                   .arg(escapeHtml(date.toString("dd/MM/yyyy")), formatCount(total),
                        escapeHtml(parts.join(", ")));
        // Segments stack upward from the plot's bottom in kResultWords order, and each one lowers
        // base by its own height. With a top of 200, 50 visits take 202 × 50 / 200 = 50.5 pixels.
        double base = kTop + kPlotHeight;
        for (std::size_t r = 0; r < kResultWords.size(); ++r) {
            if (day.visits[r] == 0)
                continue;
            const double height = kPlotHeight * double(day.visits[r]) / double(top);
            base -= height;
            svg += QString("<rect class=\"r-%1\" x=\"%2\" y=\"%3\" width=\"%4\" height=\"%5\"/>")
                       .arg(kResultWords[r].key)
                       .arg(x + slot * 0.1, 0, 'f', 1)
                       .arg(base, 0, 'f', 1)
                       .arg(slot * 0.8, 0, 'f', 1)
                       .arg(height, 0, 'f', 1);
        }
        svg += "</g>";
    }
    return svg + "</svg>";
}

// Draws one 24-pixel row per entry, in the order given, top to bottom, with the label
// right-aligned before x = 170 and the count after the bar's end; the height is rows × 24 + 4.
QString barChartSvg(const QString& name, const std::vector<LabelCount>& rows) {
    constexpr int kWidth = 520, kRow = 24, kLabel = 170, kBar = 280;
    constexpr qsizetype kLabelChars = 24;
    // Starting at 1 keeps the division defined for an empty list or for counts that are all zero.
    qint64 largest = 1;
    for (const LabelCount& row : rows)
        largest = std::max(largest, row.count);
    QString svg = svgOpen(name, kWidth, kRow * int(rows.size()) + 4);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const LabelCount& row = rows[i];
        // A label over 24 characters is cut to 23 plus an ellipsis; the full label still appears
        // in the row's <title>.
        const QString label = row.label.isEmpty() ? QString("(vazio)") : row.label;
        const QString shown =
            label.size() > kLabelChars ? label.left(kLabelChars - 1) + "…" : label;
        const int y = kRow * int(i);
        // Length is proportional to the largest count, which fills 280 pixels: a count of 3
        // against a largest of 12 gives 70. The 1-pixel floor keeps a zero count visible.
        const double length = std::max(1.0, kBar * double(row.count) / double(largest));
        // Numbers first, the record's texts last and in one call: an .arg after them would
        // take a "%1" in a label for its own.
        svg += QString(
                   "<g><title>%7: %8</title>"
                   "<text class=\"label\" x=\"%1\" y=\"%2\" text-anchor=\"end\">%9</text>"
                   "<rect class=\"bar\" x=\"%3\" y=\"%4\" width=\"%5\" height=\"%6\"/>"
                   "<text class=\"value\" x=\"%10\" y=\"%2\">%8</text></g>")
                   .arg(kLabel - 8)
                   .arg(y + 17)
                   .arg(kLabel)
                   .arg(y + 4)
                   .arg(length, 0, 'f', 1)
                   .arg(kRow - 8)
                   .arg(escapeHtml(label), formatCount(row.count), escapeHtml(shown),
                        QString::number(kLabel + length + 6, 'f', 1));
    }
    return svg + "</svg>";
}

}  // namespace vek::history
