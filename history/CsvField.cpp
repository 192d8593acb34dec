/*
 * Writes CSV into a caller's string in one of two forms: for programs (commas, decimal points,
 * stored UTC times) or for a spreadsheet (semicolons, byte-order mark, decimal commas, zoned
 * times, formula guard). CsvWriter keeps both the output string and the form by reference, so both
 * must outlive it. Every cell call goes through separate(), which writes the separator before each
 * cell except a row's first; endRow ends the line and resets that. appendCsvField does the quoting
 * and, for ForSpreadsheets, adds the leading apostrophe.
 */
#include "history/CsvField.h"

#include <QDateTime>
#include <algorithm>
#include <cctype>

namespace vek::history {

namespace {

bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// A signed number, a decimal or a time offset: nothing a spreadsheet runs.
bool isPlainNumber(std::string_view value) {
    // One leading sign is skipped. After that, "." or ":" counts only with a digit before it and a
    // digit after it. For example, "-03:00" passes, while "-1.", "--3" and "+:5" fail.
    std::size_t at = value.empty() || (value[0] != '-' && value[0] != '+') ? 0 : 1;
    bool digit = false;
    for (; at < value.size(); ++at) {
        if (isDigit(value[at]))
            digit = true;
        else if (!digit || (value[at] != '.' && value[at] != ':') || at + 1 == value.size() ||
                 !isDigit(value[at + 1]))
            return false;
    }
    // An empty value or a lone sign holds no digit, so it is not a number.
    return digit;
}

// Only values starting with a formula character are guarded, and plain numbers are let through:
// "-3" stays as it is, but "-A1" or "=1+1" gets the apostrophe.
bool wouldRun(std::string_view value) {
    return !value.empty() &&
           std::string_view("=+-@\t\r").find(value[0]) != std::string_view::npos &&
           !isPlainNumber(value);
}

std::string utf8(const QString& value) {
    return value.toStdString();
}

}  // namespace

CsvForm CsvForm::forPrograms(CsvCells cells) {
    return {cells, false, QTimeZone::utc()};
}

CsvForm CsvForm::forBrazilianSpreadsheet(const QTimeZone& zone) {
    return {CsvCells::ForSpreadsheets, true, zone};
}

void appendCsvField(std::string& out, std::string_view value, CsvCells cells, char separator) {
    // Quoting and guarding are separate decisions. A field can be quoted without a guard, guarded
    // without quotes, or both.
    const bool neutralise = cells == CsvCells::ForSpreadsheets && wouldRun(value);
    const bool plain = std::none_of(value.begin(), value.end(), [separator](char c) {
        return c == separator || c == '"' || c == '\r' || c == '\n';
    });
    if (plain) {
        if (neutralise)
            out += '\'';
        out += value;
        return;
    }
    out += '"';
    // Inside quotes, the apostrophe goes right after the opening quote, so it is still the cell's
    // first character once the quotes are removed.
    if (neutralise)
        out += '\'';
    for (const char c : value) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

void CsvWriter::header(std::initializer_list<std::string_view> columns,
                       std::initializer_list<std::string_view> timeColumns) {
    header(std::vector<std::string_view>(columns), timeColumns);
}

void CsvWriter::header(const std::vector<std::string_view>& columns,
                       std::initializer_list<std::string_view> timeColumns) {
    // The UTF-8 byte-order mark comes first, and only in the spreadsheet form.
    if (form_.forSpreadsheet)
        out_ += "\xEF\xBB\xBF";
    // A time column's name gets the zone id in parentheses, for example "hora
    // (America/Sao_Paulo)". Programs get the bare name.
    const std::string zone =
        form_.forSpreadsheet ? " (" + form_.zone.id().toStdString() + ")" : std::string();
    for (const std::string_view column : columns) {
        const bool isTime =
            std::find(timeColumns.begin(), timeColumns.end(), column) != timeColumns.end();
        // Column names go through own(), so they are never guarded.
        own(QString::fromUtf8(column.data(), qsizetype(column.size())) +
            (isTime ? QString::fromStdString(zone) : QString()));
    }
    endRow();
}

void CsvWriter::separate() {
    if (rowStarted_)
        out_ += form_.separator();
    rowStarted_ = true;
}

CsvWriter& CsvWriter::text(std::string_view value) {
    separate();
    appendCsvField(out_, value, form_.cells, form_.separator());
    return *this;
}

CsvWriter& CsvWriter::text(const QString& value) {
    // The temporary std::string lasts until the end of the full expression, which includes the
    // call to text().
    return text(std::string_view(utf8(value)));
}

CsvWriter& CsvWriter::own(const QString& value) {
    separate();
    appendCsvField(out_, utf8(value), CsvCells::Verbatim, form_.separator());
    return *this;
}

CsvWriter& CsvWriter::number(std::string_view value) {
    separate();
    std::string written(value);
    // "41.5" becomes "41,5". The separator in this form is ';', so the comma does not force
    // quoting.
    if (form_.forSpreadsheet)
        std::replace(written.begin(), written.end(), '.', ',');
    appendCsvField(out_, written, CsvCells::Verbatim, form_.separator());
    return *this;
}

CsvWriter& CsvWriter::number(double value, int decimals) {
    return number(QString::number(value, 'f', decimals).toStdString());
}

CsvWriter& CsvWriter::time(const QString& utc) {
    // An empty value, or any value in the programs' form, is written exactly as stored.
    if (!form_.forSpreadsheet || utc.isEmpty())
        return own(utc);
    const QDateTime at = QDateTime::fromString(utc, Qt::ISODateWithMs);
    // A text that does not parse as an ISO time with milliseconds is written unchanged rather than
    // dropped.
    return own(at.isValid() ? at.toTimeZone(form_.zone).toString("dd/MM/yyyy HH:mm:ss") : utc);
}

void CsvWriter::endRow() {
    out_ += '\n';
    rowStarted_ = false;
}

}  // namespace vek::history
