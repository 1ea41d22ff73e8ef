// The interactive shell of kavex-host: reads one command per line (the
// program's commands without the program name), runs it on the session and
// writes its one line of JSON output, flushed at once so that a program
// driving the shell can read each answer before it sends the next command.
// A failing command writes {"error": "<text>"} and the shell goes on. Empty
// lines and lines starting with "#" are skipped.
//
// Thread-safety: runs on the calling thread; one shell per session.
#ifndef KAVEX_TOOL_SHELL_H_
#define KAVEX_TOOL_SHELL_H_

#include <istream>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tool/host_session.h"

namespace kavex::tool {

// The output line of one shell input line; nullopt for a skipped line or
// one whose command wrote its output to `out` itself as it went.
std::optional<std::string> run_shell_line(HostSession& session, const std::string& line, std::ostream& out);

// Runs lines from `in` until its end; returns the exit code (0). The
// storages are opened before the first line, so garbage collection runs for
// the whole session; a failure to open them is reported as the first line.
int run_shell(HostSession& session, std::istream& in, std::ostream& out);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_SHELL_H_
