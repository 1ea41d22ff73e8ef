// The command-line grammar of kavex-host, shared by the program's own
// arguments and by the lines of its shell: parses a list of words into an
// Invocation that says which command to run with which arguments.
//
// The program accepts --config FILE, --plugin PATH, --server URL, --verbose
// and --version before the command, and the commands shell and serve; shell
// lines accept the other commands (the session's configuration is fixed)
// and `help` and `exit`.
//
// A CommandLine builds its grammar once and parses any number of word lists
// with it, one at a time; the shell keeps one for its whole session.
//
// Thread-safety: a CommandLine is not thread-safe (parsing writes the values
// its options bind to); an Invocation's `run` reads them, so it must run
// before the next parse. parse_invocation is safe for concurrent use.
#ifndef KAVEX_TOOL_CLI_CLI_H_
#define KAVEX_TOOL_CLI_CLI_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kresult.h"
#include "tool/local/host_config.h"
#include "tool/local/host_session.h"
#include "tool/remote/http_client.h"
#include "tool/serve/http_settings.h"

namespace kavex::tool {

enum class Grammar { kProgram, kShell };

struct Invocation {
  enum class Kind { kCommand, kShell, kServe, kHelp, kVersion, kExit };
  Kind kind = Kind::kCommand;
  HostOptions host;      // kProgram only
  bool verbose = false;  // kProgram: --verbose (errors with source locations)
  // kCommand: the command, run on the session.
  std::function<KResult<nlohmann::json>(HostSession&)> run;
  // kCommand, instead of run: a command that writes its output to the given
  // stream as it goes (complete lines; `pretty` asks for a layout for a
  // terminal). Its error is reported after whatever it wrote.
  std::function<KResult<void>(HostSession&, std::ostream&, bool pretty)> stream;
  // kCommand: the output counts failed items (import): a non-zero "failed"
  // makes the command fail, its output printed all the same.
  bool counts_failures = false;
  // kCommand, for the commands a running service can answer (put, delete,
  // get, list, status, import): the same command through its HTTP service, in the
  // form of run or of stream.
  std::function<KResult<nlohmann::json>(ServiceClient&)> remote;
  std::function<KResult<void>(ServiceClient&, std::ostream&, bool pretty)> remote_stream;
  // kCommand: --server URL, the service to send the command to.
  std::optional<std::string> server;
  std::string listen = "127.0.0.1:8000";  // kServe
  HttpSettings http;                      // kServe
  bool stop_on_error = false;             // kShell: --stop-on-error
  std::string help;                       // kHelp: the text to print
  // kCommand: the command's name ("put", "import", "join").
  std::string name;
  // kCommand: the command works on the storages (put ... import, not
  // keyexpr or datainfo).
  bool on_storages = false;
};

// Whether a command's output reports failed items (see counts_failures).
bool output_reports_failures(const Invocation& invocation, const nlohmann::json& output);

class CommandLine {
 public:
  explicit CommandLine(Grammar grammar);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
  ~CommandLine();

  // Parses `words` (without the program name). Every failure is a usage
  // error: "Unknown command {}; the commands are: ..." for a word that names
  // no command, otherwise the parser's message; each followed by "; run with
  // --help for the usage".
  KResult<Invocation> parse(std::vector<std::string> words);

  // The help text of the whole grammar.
  std::string help() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One parse with a grammar built for it.
KResult<Invocation> parse_invocation(std::vector<std::string> words, Grammar grammar);

// The running service a session's storage commands go to.
struct ServiceRoute {
  ServiceClient client;
  // A database of the session's configuration that the service holds, when
  // it was found through the databases' root; nullopt for --server.
  std::optional<std::filesystem::path> database;
};

// The service the storage commands of `session` go to: the one at `server`
// when given; else the running service that holds the configured databases,
// when the databases' root names it (see route_storage_command); else
// nullopt, to open them in `session`. With `config_path` (the user's
// --config), the service's storages are compared with the configuration's
// and a warning names both when they differ (see storage_differences).
// Fails as route_storage_command, or with an invalid URL.
KResult<std::optional<ServiceRoute>> find_service(HostSession& session, const std::optional<std::string>& server,
                                                  const std::optional<std::filesystem::path>& config_path);

// Where a kCommand invocation runs: nullopt for a command on no storage
// (keyexpr, datainfo), else as find_service with the invocation's --server
// and --config.
KResult<std::optional<ServiceRoute>> service_for(const Invocation& invocation, HostSession& session);

// The error of a command on the storages that the service cannot carry
// (inspect, checkpoint, compact, export): "{command} does not go
// through the service at {url} (pid {pid}), which holds the database {}:
// stop that service to run {command}"; for --server, "{command} does not go
// through a service: run it without --server once the service at {url} is
// stopped".
KError not_through_service(std::string_view command, const ServiceRoute& route);

// How the storages of `config` differ from those of a service's status
// ({"storages": {"<name>": {"key_expr", ["strip_prefix",] "volume"}}}), as
// "storage {} only in --config", "storage {} only in the service" and
// "storage {}: {member} {} in --config, {} in the service" joined with "; ";
// nullopt when they are the same.
std::optional<std::string> storage_differences(const HostConfig& config, const nlohmann::json& service_status);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_CLI_CLI_H_
