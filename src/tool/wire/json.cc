/*
 * Renders JSON as whole values, as escaped strings or as arrays streamed element by element, and
 * can show the same elements as a table or as bare lines. A JsonArrayWriter expects add for each
 * element, then finish, or abandon after a failure. Its count_ decides between opening bracket and
 * comma, and how the array closes. Table rows wait in rows_ until write_table has set the column
 * widths from them.
 */
#include "tool/wire/json.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace kavex::tool {

std::string json_text(const nlohmann::json& value, bool pretty) {
  // An indent of -1 means a single line, and false leaves non-ASCII characters unescaped. The
  // replace handler matters because the library's default throws on invalid UTF-8.
  return value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json error_json(std::string_view message) { return {{"error", std::string(message)}}; }

void append_json_string(std::string& out, std::string_view text) {
  // The loop below copies bytes from 0x80 up without looking at them, which gives correct output
  // only for valid UTF-8.
  if (!is_valid_utf8(text)) {
    out += json_text(nlohmann::json(std::string(text)));  // the replacement is the JSON library's
    return;
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // the start of the bytes not written yet
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Writes the pending run of ordinary bytes in one go before the escape. For a"b the quote at
    // index 1 flushes "a" and sets plain to 2; the append after the loop then adds "b".
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\f': out += 'f'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

JsonArrayWriter::JsonArrayWriter(std::ostream& out, bool lines, bool pretty)
    : JsonArrayWriter(out, lines ? Style::kLines : pretty ? Style::kMultiLine : Style::kOneLine) {}

void JsonArrayWriter::add(const nlohmann::json& element) {
  switch (style_) {
    case Style::kOneLine: out_ << (count_ == 0 ? "[" : ","); break;
    case Style::kMultiLine: out_ << (count_ == 0 ? "[\n  " : ",\n  "); break;
    case Style::kLines: break;
    case Style::kTable: {
      std::vector<std::string> row;
      for (const auto& column : view_->columns) row.push_back(column.cell(element));
      rows_.push_back(std::move(row));
      // Rows are held until the 200th arrives and fixes the widths; from then on widths_ is filled
      // and each row is written at once.
      if (rows_.size() >= kTableRows || !widths_.empty()) write_table();
      ++count_;
      return;
    }
    case Style::kBare:
      out_ << view_->bare(element) << '\n';
      ++count_;
      return;
  }
  // Only the three JSON styles reach this line. The element is never indented, so it takes one
  // line even in kMultiLine.
  out_ << json_text(element);
  if (style_ == Style::kLines) out_ << '\n';
  ++count_;
}

namespace {

// The characters (code points) of UTF-8 text, as a terminal shows them.
size_t shown_width(std::string_view text) {
  size_t width = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so é with its two bytes
  // counts as one.
  for (const char c : text) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return width;
}

}  // namespace

void JsonArrayWriter::write_table() {
  // Empty widths mark the first call, the only one that measures and puts the header in front of
  // the rows. Cells are measured before the header joins them, as its widths are already the
  // starting values.
  if (widths_.empty()) {
    for (const auto& column : view_->columns) widths_.push_back(shown_width(column.header));
    for (const auto& row : rows_) {
      for (size_t i = 0; i < row.size(); ++i) widths_[i] = std::max(widths_[i], shown_width(row[i]));
    }
    std::vector<std::string> header;
    for (const auto& column : view_->columns) header.push_back(column.header);
    rows_.insert(rows_.begin(), std::move(header));
  }
  for (const auto& row : rows_) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The min keeps the unsigned subtraction from wrapping when a later cell is wider than its
      // column. With width 5, a cell of 3 gets 4 spaces and a cell of 9 gets 2.
      if (i + 1 < row.size()) line.append(widths_[i] - std::min(widths_[i], shown_width(row[i])) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out_ << line << '\n';
  }
  rows_.clear();
}

void JsonArrayWriter::finish() {
  switch (style_) {
    case Style::kOneLine: out_ << (count_ == 0 ? "[]\n" : "]\n"); break;
    case Style::kMultiLine: out_ << (count_ == 0 ? "[]\n" : "\n]\n"); break;
    // Also called with no rows held: an empty table still prints its header, while a table already
    // started adds nothing.
    case Style::kTable: write_table(); break;
    case Style::kLines:
    case Style::kBare: break;
  }
  out_.flush();
}

void JsonArrayWriter::abandon() {
  if (style_ == Style::kTable) {
    // Unlike finish, this prints no header when the command failed before its first row.
    if (count_ > 0) write_table();
  } else if (style_ != Style::kLines && style_ != Style::kBare && count_ > 0) {
    out_ << '\n';
  }
  out_.flush();
}

const std::vector<std::string>& output_format_names() {
  static const std::vector<std::string> kNames = {"json", "lines", "table", "value"};
  return kNames;
}

JsonArrayWriter::Style output_style(const std::optional<std::string>& format, bool pretty) {
  using Style = JsonArrayWriter::Style;
  // `pretty` acts differently by case: without a format it selects the table, while an explicit
  // "json" falls through to the last line and becomes indented JSON.
  if (!format) return pretty ? Style::kTable : Style::kOneLine;
  if (*format == "lines") return Style::kLines;
  if (*format == "table") return Style::kTable;
  if (*format == "value") return Style::kBare;
  return pretty ? Style::kMultiLine : Style::kOneLine;
}

std::string cell_text(std::string_view text, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only the first byte of a character is counted, so the cut never splits one. With a maximum
    // of 2, "ab" stays whole and "abc" becomes "ab...". An escape such as \n counts as one
    // character although it takes more columns.
    if ((c & 0xC0) != 0x80 && chars++ == max_chars) {
      out += "...";
      break;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace kavex::tool
