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
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavex::tool {

// `value` on one line, or indented by two spaces with `pretty`.
std::string json_text(const nlohmann::json& value, bool pretty = false);

// {"error": message}.
nlohmann::json error_json(std::string_view message);

// Writes a JSON array element by element as a command walks its results,
// or one JSON value per line. Nothing is kept after it is written.
class JsonArrayWriter {
 public:
  enum class Style {
    kOneLine,    // [a,b,...] on one line
    kMultiLine,  // "[", each element on a line of its own, "]"
    kLines,      // each element on a line of its own, no brackets
  };
  JsonArrayWriter(std::ostream& out, Style style) : out_(out), style_(style) {}
  // kLines with `lines`, else kMultiLine with `pretty`, else kOneLine.
  JsonArrayWriter(std::ostream& out, bool lines, bool pretty);

  void add(const nlohmann::json& element);
  // Ends the array and its line, and flushes.
  void finish();
  // Ends a line left open by a command that failed (its array unclosed, so
  // that the partial output does not read as a complete one), and flushes.
  void abandon();
  size_t count() const { return count_; }

 private:
  std::ostream& out_;
  Style style_;
  size_t count_ = 0;
};

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_WIRE_JSON_H_
