// The command-line grammar of kavex-host, shared by the program's own
// arguments and by the lines of its shell: parses a list of words into an
// Invocation that says which command to run with which arguments.
//
// The program accepts --config FILE and --plugin PATH before the command,
// and the commands shell and serve; shell lines accept the other commands
// only (the session's configuration is fixed).
//
// Thread-safety: pure function; safe for concurrent use.
#ifndef KAVEX_TOOL_CLI_H_
#define KAVEX_TOOL_CLI_H_

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kresult.h"
#include "tool/host_session.h"
#include "tool/http_settings.h"

namespace kavex::tool {

enum class Grammar { kProgram, kShell };

struct Invocation {
  enum class Kind { kCommand, kShell, kServe, kHelp };
  Kind kind = Kind::kCommand;
  HostOptions host;  // kProgram only
  // kCommand: the command, run on the session.
  std::function<KResult<nlohmann::json>(HostSession&)> run;
  // kCommand, instead of run: a command that writes its output to the given
  // stream as it goes (complete lines; `pretty` asks for a layout for a
  // terminal). Its error is reported after whatever it wrote.
  std::function<KResult<void>(HostSession&, std::ostream&, bool pretty)> stream;
  std::string listen = "127.0.0.1:8000";  // kServe
  HttpSettings http;                      // kServe
  std::string help;                       // kHelp: the text to print
};

// Parses `words` (without the program name). Fails with the parser's
// message followed by "; run with --help for the usage".
KResult<Invocation> parse_invocation(std::vector<std::string> words, Grammar grammar);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_CLI_H_
