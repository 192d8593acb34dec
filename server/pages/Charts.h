#pragma once

#include <QString>
#include <array>
#include <vector>

#include "history/VisitWords.h"

namespace vek::history {

// The results a visit ends with, in the order the charts stack them, with their words.

// A day's visits by result, in kResultWords' order.
struct DayColumn {
    QString day;  // yyyy-MM-dd
    std::array<qint64, 4> visits{};
};

struct LabelCount {
    QString label;
    qint64 count = 0;
};

// Inline SVG drawn by the server: no script, no style attribute, colours from the page's CSS
// classes, and each bar's numbers in its <title> for a pointer that rests on it.
QString dayChartSvg(const QString& name, const std::vector<DayColumn>& days);
QString barChartSvg(const QString& name, const std::vector<LabelCount>& rows);

}  // namespace vek::history
