#include "history/CsvField.h"

#include <algorithm>
#include <cctype>

namespace vek::history {

namespace {

bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// A signed number, a decimal or a time offset: nothing a spreadsheet runs.
bool isPlainNumber(std::string_view value) {
    std::size_t at = value.empty() || (value[0] != '-' && value[0] != '+') ? 0 : 1;
    bool digit = false;
    for (; at < value.size(); ++at) {
        if (isDigit(value[at]))
            digit = true;
        else if (!digit || (value[at] != '.' && value[at] != ':') || at + 1 == value.size() ||
                 !isDigit(value[at + 1]))
            return false;
    }
    return digit;
}

bool wouldRun(std::string_view value) {
    return !value.empty() &&
           std::string_view("=+-@\t\r").find(value[0]) != std::string_view::npos &&
           !isPlainNumber(value);
}

}  // namespace

void appendCsvField(std::string& out, std::string_view value, CsvCells cells) {
    const bool neutralise = cells == CsvCells::ForSpreadsheets && wouldRun(value);
    const bool plain = std::none_of(value.begin(), value.end(), [](char c) {
        return c == ',' || c == '"' || c == '\r' || c == '\n';
    });
    if (plain) {
        if (neutralise)
            out += '\'';
        out += value;
        return;
    }
    out += '"';
    if (neutralise)
        out += '\'';
    for (const char c : value) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace vek::history
