// The JSON text the tool writes: one value on a line (or indented for a
// person at a terminal), arrays written element by element as a command
// walks its results, and the error form {"error": "<text>"}. Every JSON text
// the tool prints or sends is made here, with invalid UTF-8 in strings
// replaced by U+FFFD (the exact bytes travel in other members, such as
// "value_base64", where they matter).
//
// Thread-safety: json_text and error_json are pure; a JsonArrayWriter is not
// thread-safe (one writer per stream).
#ifndef KAVEX_TOOL_WIRE_JSON_H_
#define KAVEX_TOOL_WIRE_JSON_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavex::tool {

// `value` on one line, or indented by two spaces with `pretty`.
std::string json_text(const nlohmann::json& value, bool pretty = false);

// {"error": message}.
nlohmann::json error_json(std::string_view message);

// Appends `text` as a JSON string, the same bytes json_text gives for it:
// quotes, backslashes and control characters escaped, other bytes as they
// are, invalid UTF-8 replaced.
void append_json_string(std::string& out, std::string_view text);

// How the elements of one kind of array (a query's replies, a listing's
// entries) read as a table and as bare values.
struct ElementView {
  struct Column {
    std::string header;
    std::function<std::string(const nlohmann::json&)> cell;  // one line of text
  };
  std::vector<Column> columns;
  // The bytes that stand for an element on a line of its own (a reply's
  // payload, an entry's key).
  std::function<std::string(const nlohmann::json&)> bare;
};

// Writes a JSON array element by element as a command walks its results,
// or one JSON value per line, or, for a person or a script that wants the
// values alone, a table or the bare values. Nothing is kept after it is
// written, but the first rows of a table (kTableRows), which set its column
// widths.
class JsonArrayWriter {
 public:
  enum class Style {
    kOneLine,    // [a,b,...] on one line
    kMultiLine,  // "[", each element on a line of its own, "]"
    kLines,      // each element on a line of its own, no brackets
    kTable,      // a header and a row per element, in aligned columns
    kBare,       // each element's bare bytes, then a line end
  };
  // The rows that set a table's column widths; later rows keep those
  // widths (a longer cell pushes the rest of its row to the right).
  static constexpr size_t kTableRows = 200;

  JsonArrayWriter(std::ostream& out, Style style) : out_(out), style_(style) {}
  // kLines with `lines`, else kMultiLine with `pretty`, else kOneLine.
  JsonArrayWriter(std::ostream& out, bool lines, bool pretty);
  // kTable and kBare need a view; REQUIRES: `view` outlives the writer.
  JsonArrayWriter(std::ostream& out, Style style, const ElementView* view) : out_(out), style_(style), view_(view) {}

  void add(const nlohmann::json& element);
  // Ends the array and its line, and flushes.
  void finish();
  // Ends a line left open by a command that failed (its array unclosed, so
  // that the partial output does not read as a complete one), and flushes.
  void abandon();
  size_t count() const { return count_; }

 private:
  // Writes the held rows with their column widths.
  void write_table();

  std::ostream& out_;
  Style style_;
  const ElementView* view_ = nullptr;
  size_t count_ = 0;
  std::vector<std::vector<std::string>> rows_;  // kTable: the rows not written yet
  std::vector<size_t> widths_;                  // kTable: set once the first rows are written
};

// The output formats a user names (--output): "json", "lines", "table" and
// "value", in that order.
const std::vector<std::string>& output_format_names();
// The style of `format` (one of output_format_names(), or nullopt for the
// default: a table on a terminal (`pretty`), else JSON on one line).
JsonArrayWriter::Style output_style(const std::optional<std::string>& format, bool pretty);

// Text as it fits one table cell: control characters as \n, \t, \xHH,
// and at most `max_chars` characters (code points), the rest cut to "...".
std::string cell_text(std::string_view text, size_t max_chars = 60);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_WIRE_JSON_H_
