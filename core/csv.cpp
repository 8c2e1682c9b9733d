/*
 * Splits delimited text into rows of cells and, separately, turns every line ending into "\n". The
 * reader cuts the text into physical lines and feeds them in order to a character-driven state
 * machine, which holds the current cell, row and state between lines so that a quoted cell can
 * span several of them. Malformed quoting is never refused: stray characters are kept as cell
 * text. The parser must be finished after the last line, or a row whose quote is still open is
 * lost.
 */
#include "core/csv.hpp"

namespace qv5 {

namespace {

enum class CsvState { StartRecord, StartField, InField, InQuoted, QuoteInQuoted, EatNewline };

// One physical line at a time, as a text file iterates: each line keeps its
// line end, and the end of each line is signalled separately (a quoted cell
// simply continues on the next line).
class CsvParser {
 public:
  CsvParser(char delimiter, char quote) : delim_(delimiter), quote_(quote) {}

  void feed_line(std::string_view line, std::vector<CsvRow>& rows) {
    for (char c : line) process(c);
    end_of_line();
    // Back at StartRecord means the row is complete; an open quote leaves InQuoted, and the row
    // waits for the next line. A blank line passes this test too and adds a row with no cells.
    if (state_ == CsvState::StartRecord) {
      rows.push_back(std::move(row_));
      row_.clear();
    }
  }

  // Input ended inside a quoted cell: keep what was read.
  void finish(std::vector<CsvRow>& rows) {
    if (state_ == CsvState::InQuoted) {
      save_field();
      rows.push_back(std::move(row_));
      row_.clear();
      state_ = CsvState::StartRecord;
    }
  }

 private:
  void save_field() {
    row_.push_back(std::move(field_));
    // A moved-from string has an unspecified value, so it is cleared before the next cell is
    // built.
    field_.clear();
  }

  static bool is_newline(char c) { return c == '\n' || c == '\r'; }

  void process(char c) {
    switch (state_) {
      case CsvState::StartRecord:
        if (is_newline(c)) {
          state_ = CsvState::EatNewline;
          return;
        }
        state_ = CsvState::StartField;
        [[fallthrough]];
      case CsvState::StartField:
        // A line end right after a delimiter still closes a cell: "a,\n" with a comma as delimiter
        // gives "a" and an empty cell.
        if (is_newline(c)) {
          save_field();
          state_ = CsvState::EatNewline;
        } else if (c == quote_) {
          state_ = CsvState::InQuoted;
        } else if (c == delim_) {
          save_field();
        } else {
          field_.push_back(c);
          state_ = CsvState::InField;
        }
        return;
      case CsvState::InField:
        if (is_newline(c)) {
          save_field();
          state_ = CsvState::EatNewline;
        } else if (c == delim_) {
          save_field();
          state_ = CsvState::StartField;
        } else {
          // A quote inside an unquoted cell has no special meaning: a"b keeps its quote.
          field_.push_back(c);
        }
        return;
      case CsvState::InQuoted:
        if (c == quote_)
          state_ = CsvState::QuoteInQuoted;
        else
          field_.push_back(c);
        return;
      case CsvState::QuoteInQuoted:
        // A doubled quote stands for one literal quote, and the cell stays quoted.
        if (c == quote_) {
          field_.push_back(c);
          state_ = CsvState::InQuoted;
        } else if (c == delim_) {
          save_field();
          state_ = CsvState::StartField;
        } else if (is_newline(c)) {
          save_field();
          state_ = CsvState::EatNewline;
        } else {
          // Text after a closing quote joins the cell, which goes on unquoted: "ab"c reads as abc.
          field_.push_back(c);
          state_ = CsvState::InField;
        }
        return;
      case CsvState::EatNewline:
        // Lines are cut right after their line end, so only the "\n" of a
        // "\r\n" pair can follow here.
        return;
    }
  }

  void end_of_line() {
    switch (state_) {
      case CsvState::StartRecord:
      case CsvState::EatNewline:
        state_ = CsvState::StartRecord;
        return;
      case CsvState::StartField:
      case CsvState::InField:
      case CsvState::QuoteInQuoted:
        save_field();
        state_ = CsvState::StartRecord;
        return;
      case CsvState::InQuoted:
        return;
    }
  }

  char delim_;
  char quote_;
  CsvState state_ = CsvState::StartRecord;
  std::string field_;
  CsvRow row_;
};

}  // namespace

std::vector<CsvRow> csv_read_lenient(std::string_view text, char delimiter, char quote) {
  std::vector<CsvRow> rows;
  CsvParser parser(delimiter, quote);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      end = text.size();
    } else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
      // The pair stays on one line; cut apart, the "\n" would count as a blank line and add an
      // empty row.
      end += 2;
    } else {
      end += 1;
    }
    parser.feed_line(text.substr(pos, end - pos), rows);
    pos = end;
  }
  parser.finish(rows);
  return rows;
}

std::string translate_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out.push_back('\n');
      // Skips the "\n" of a pair, so "\r\n" gives one newline while "\r\r\n" gives two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace qv5
