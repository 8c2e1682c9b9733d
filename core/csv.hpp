// A lenient CSV reader for user-supplied tables such as template files.
//
// Cells are separated by the delimiter; a cell may be enclosed in the quote
// character, and a doubled quote inside a quoted cell stands for one quote.
// Quoted cells may hold delimiters and line breaks. The reading is lenient:
//   - a quote opens a quoted cell only as the cell's first character; inside
//     an unquoted cell it is an ordinary character;
//   - characters after the closing quote of a quoted cell are appended to it;
//   - an empty line is a row without cells;
//   - input that ends inside a quoted cell keeps the cell read so far.
// Cells are never trimmed. Line ends are "\n", "\r\n" or "\r"; inside a
// quoted cell they are kept as they stand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv5 {

using CsvRow = std::vector<std::string>;

// Splits `text` into rows of cells (bytes are kept as they are, so UTF-8 text
// stays UTF-8).
std::vector<CsvRow> csv_read_lenient(std::string_view text, char delimiter = ',',
                                     char quote = '"');

// Text-mode newline translation: "\r\n" and lone "\r" become "\n".
std::string translate_newlines(std::string_view text);

}  // namespace qv5
