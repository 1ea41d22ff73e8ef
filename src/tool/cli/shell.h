// The interactive shell of kavex-host: reads one command per line (the
// program's commands without the program name, and `help` and `exit`), runs
// it on the session and writes its one line of JSON output, flushed at once
// so that a program driving the shell can read each answer before it sends
// the next command. A failing command writes {"error": "<text>"} and the
// shell goes on (unless told to stop at the first failure). A line's words
// are quoted as in a POSIX shell (shell_words.h); empty lines and comments
// ("#" to the end of the line) are skipped.
//
// The grammar is built once per shell, not per line. On a terminal the shell
// reads with line editing: a prompt, and a history kept in the host home.
//
// While a `serve` holds the storages (or with --server), the shell is a
// client of that service, found once at its start as the one-shot commands
// find it (see command/dispatch.h): the commands a service carries go
// through it with the same output as in a shell of its own; the other
// commands on the storages answer an error naming the service; the commands
// on no storage, help and exit run here as always.
//
// Exit code: 0 when every command succeeded, 1 when any failed (including
// opening the storages), as after `sqlite3 < script`.
//
// Thread-safety: runs on the calling thread; one shell per session.
#ifndef KAVEX_TOOL_CLI_SHELL_H_
#define KAVEX_TOOL_CLI_SHELL_H_

#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tool/cli/command_line.h"
#include "tool/command/dispatch.h"
#include "tool/local/host_session.h"

namespace kavex::tool {

struct ShellOptions {
  bool stop_on_error = false;  // end at the first failing command
  bool pretty = false;         // indent the JSON output (a person at a terminal)
  // The service to send the commands to (--server); default: the running
  // service that holds the storages, if one does (see find_service).
  std::optional<std::string> server;
  // The user's --config, compared with the service's storages.
  std::optional<std::filesystem::path> config_path;
  // What the client shows the service (see service_token).
  ClientCredentials credentials;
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
  // With `service`, the commands on the storages go through it (see above);
  // it must outlive the session.
  ShellSession(HostSession& session, ShellOptions options, ServiceRoute* service = nullptr);

  // Runs one input line (without its line end). A command that streams its
  // output writes it to `out` as it goes; its answer then has no output.
  ShellAnswer run_line(const std::string& line, std::ostream& out);

 private:
  HostSession& session_;
  ShellOptions options_;
  ServiceRoute* service_;
  CommandLine command_line_;
};

// Runs lines from `in` until its end or `exit`; returns the exit code. The
// service is found, or else the storages are opened, before the first line,
// so garbage collection runs for the whole session; a failure of either is
// reported as the first line.
int run_shell(HostSession& session, std::istream& in, std::ostream& out, ShellOptions options = {});

// The same, reading the terminal with line editing and history (kept in
// `history`, when given). Its first line says that the commands go to the
// service at its URL, when they do.
int run_terminal_shell(HostSession& session, std::ostream& out, ShellOptions options,
                       const std::optional<std::filesystem::path>& history);

// The shell's history file: $KAVEX_HOME/kavex-host_history, else
// $HOME/.kavex/kavex-host_history; nullopt without either variable.
std::optional<std::filesystem::path> default_history_path();

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_CLI_SHELL_H_
