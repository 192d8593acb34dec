#pragma once

#include <QString>
#include <QTimeZone>
#include <string>
#include <string_view>

namespace vek::history {

// How a CSV's cells are written.
enum class CsvCells {
    // For people, who open it in a spreadsheet: a cell that the spreadsheet would run as a formula
    // (starting with =, +, -, @, a tab or a carriage return) is given a leading apostrophe, so that
    // it shows as the text it is; a plain number such as -3 or -03:00 is left alone.
    ForSpreadsheets,
    // The bytes as stored, for programs that read the CSV.
    Verbatim,
};

// Who reads a CSV. Programs get RFC 4180: commas, decimal points, times in UTC as stored. A
// Brazilian spreadsheet gets semicolons, a UTF-8 byte-order mark (without it accents come out
// garbled), decimal commas, cells it would run neutralised, and times in a zone its header names.
struct CsvForm {
    CsvCells cells = CsvCells::ForSpreadsheets;
    bool forSpreadsheet = false;
    QTimeZone zone;  // the spreadsheet's times

    static CsvForm forPrograms(CsvCells cells = CsvCells::ForSpreadsheets);
    static CsvForm forBrazilianSpreadsheet(const QTimeZone& zone);
    char separator() const { return forSpreadsheet ? ';' : ','; }
};

// Appends a CSV field as spreadsheets read it: quoted, with its quotes doubled, when it holds the
// separator, a quote or a line end.
void appendCsvField(std::string& out, std::string_view value,
                    CsvCells cells = CsvCells::ForSpreadsheets, char separator = ',');

// A CSV written a row at a time in one form.
class CsvWriter {
  public:
    CsvWriter(std::string& out, const CsvForm& form) : out_(out), form_(form) {}
    // The first line: the byte-order mark where it belongs and the columns' names, those of times
    // with the zone they are told in.
    void header(std::initializer_list<std::string_view> columns,
                std::initializer_list<std::string_view> timeColumns = {});
    void header(const std::vector<std::string_view>& columns,
                std::initializer_list<std::string_view> timeColumns = {});
    // Text from outside (lines, operators, reasons), neutralised as the form says.
    CsvWriter& text(std::string_view value);
    CsvWriter& text(const QString& value);
    // The server's own texts (identifiers, names of its own), which never start as a formula.
    CsvWriter& own(const QString& value);
    // A number as a program writes it ("41.5"), with a decimal comma for a spreadsheet.
    CsvWriter& number(std::string_view value);
    CsvWriter& number(double value, int decimals);
    // A stored UTC time: as stored for programs, "dd/MM/yyyy HH:mm:ss" in the zone for a
    // spreadsheet.
    CsvWriter& time(const QString& utc);
    void endRow();

  private:
    void separate();
    std::string& out_;
    const CsvForm& form_;
    bool rowStarted_ = false;
};

}  // namespace vek::history
