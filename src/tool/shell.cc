/*
 * Turns input lines into JSON answers: a line is split into words, parsed with the shell grammar
 * and run on the session, and an error at any of these steps becomes the answer instead of ending
 * the loop. Streaming commands write to the output themselves and yield no answer on success.
 */
#include "tool/shell.h"

#include "tool/cli.h"
#include "tool/shell_words.h"

namespace kavex::tool {
namespace {

// The replace handler puts U+FFFD for invalid UTF-8, where dump would otherwise throw; indent -1
// keeps the answer on one line.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string error_line(const KError& error) { return compact({{"error", error.to_string()}}); }

}  // namespace

std::optional<std::string> run_shell_line(HostSession& session, const std::string& line, std::ostream& out) {
  auto words = split_words(line);
  if (!words.ok()) return error_line(words.error());
  if (words->empty() || words->front().starts_with("#")) return std::nullopt;
  auto invocation = parse_invocation(std::move(words).value(), Grammar::kShell);
  if (!invocation.ok()) return error_line(invocation.error());
  if (invocation->kind == Invocation::Kind::kHelp) return compact({{"help", invocation->help}});
  if (invocation->stream) {
    auto streamed = invocation->stream(session, out, false);
    if (!streamed.ok()) return error_line(streamed.error());
    return std::nullopt;
  }
  auto result = invocation->run(session);
  if (!result.ok()) return error_line(result.error());
  return compact(*result);
}

int run_shell(HostSession& session, std::istream& in, std::ostream& out) {
  if (auto opened = session.storages(); !opened.ok()) out << error_line(opened.error()) << std::endl;
  for (std::string line; std::getline(in, line);) {
    // getline strips only the newline, so CRLF input would leave a carriage return on the line's
    // last word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto output = run_shell_line(session, line, out)) out << *output << std::endl;
  }
  return 0;
}

}  // namespace kavex::tool
