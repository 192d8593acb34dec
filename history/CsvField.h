#pragma once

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

// Appends a CSV field as spreadsheets read it: quoted, with its quotes doubled, when it holds a
// comma, a quote or a line end.
void appendCsvField(std::string& out, std::string_view value,
                    CsvCells cells = CsvCells::ForSpreadsheets);

}  // namespace vek::history
