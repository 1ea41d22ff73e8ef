/*
 * Turns JSON values into text and streams arrays piece by piece: add writes the opening bracket
 * with the first element, and either finish or abandon ends the output.
 */
#include "tool/wire/json.h"

namespace kavex::tool {

std::string json_text(const nlohmann::json& value, bool pretty) {
  // Indent -1 means one line; the replace handler keeps dump from throwing on invalid UTF-8.
  return value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json error_json(std::string_view message) { return {{"error", std::string(message)}}; }

JsonArrayWriter::JsonArrayWriter(std::ostream& out, bool lines, bool pretty)
    : JsonArrayWriter(out, lines ? Style::kLines : pretty ? Style::kMultiLine : Style::kOneLine) {}

void JsonArrayWriter::add(const nlohmann::json& element) {
  switch (style_) {
    case Style::kOneLine: out_ << (count_ == 0 ? "[" : ","); break;
    case Style::kMultiLine: out_ << (count_ == 0 ? "[\n  " : ",\n  "); break;
    case Style::kLines: break;
  }
  out_ << json_text(element);
  if (style_ == Style::kLines) out_ << '\n';
  ++count_;
}

void JsonArrayWriter::finish() {
  switch (style_) {
    // With no element added, no bracket is open yet, so both are written here.
    case Style::kOneLine: out_ << (count_ == 0 ? "[]\n" : "]\n"); break;
    case Style::kMultiLine: out_ << (count_ == 0 ? "[]\n" : "\n]\n"); break;
    case Style::kLines: break;
  }
  out_.flush();
}

void JsonArrayWriter::abandon() {
  if (style_ != Style::kLines && count_ > 0) out_ << '\n';
  out_.flush();
}

}  // namespace kavex::tool
