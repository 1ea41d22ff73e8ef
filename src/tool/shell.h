// The interactive shell of kavex-host: reads one command per line (the
// program's commands without the program name, and `help` and `exit`), runs
// it on the session and writes its one line of JSON output, flushed at once
// so that a program driving the shell can read each answer before it sends
// the next command. A failing command writes {"error": "<text>"} and the
// shell goes on (unless told to stop at the first failure). Empty lines and
// lines starting with "#" are skipped.
//
// The grammar is built once per shell, not per line. On a terminal the shell
// reads with line editing: a prompt, and a history kept in the host home.
//
// Exit code: 0 when every command succeeded, 1 when any failed (including
// opening the storages), as after `sqlite3 < script`.
//
// Thread-safety: runs on the calling thread; one shell per session.
#ifndef KAVEX_TOOL_SHELL_H_
#define KAVEX_TOOL_SHELL_H_

#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tool/cli.h"
#include "tool/host_session.h"

namespace kavex::tool {

struct ShellOptions {
  bool stop_on_error = false;  // end at the first failing command
  bool pretty = false;         // indent the JSON output (a person at a terminal)
};

// The answer to one shell line.
struct ShellAnswer {
  std::optional<std::string> output;  // nullopt for a skipped line
  bool failed = false;                // the line was an error
  bool exit = false;                  // `exit` ends the session
};

// The commands of one shell session, sharing one grammar.
class ShellSession {
 public:
  ShellSession(HostSession& session, ShellOptions options);

  // Runs one input line (without its line end). A command that streams its
  // output writes it to `out` as it goes; its answer then has no output.
  ShellAnswer run_line(const std::string& line, std::ostream& out);

 private:
  HostSession& session_;
  ShellOptions options_;
  CommandLine command_line_;
};

// Runs lines from `in` until its end or `exit`; returns the exit code. The
// storages are opened before the first line, so garbage collection runs for
// the whole session; a failure to open them is reported as the first line.
int run_shell(HostSession& session, std::istream& in, std::ostream& out, ShellOptions options = {});

// The same, reading the terminal with line editing and history (kept in
// `history`, when given).
int run_terminal_shell(HostSession& session, std::ostream& out, ShellOptions options,
                       const std::optional<std::filesystem::path>& history);

// The shell's history file: $KAVEX_HOME/kavex-host_history, else
// $HOME/.kavex/kavex-host_history; nullopt without either variable.
std::optional<std::filesystem::path> default_history_path();

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_SHELL_H_
