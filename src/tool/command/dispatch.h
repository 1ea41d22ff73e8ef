// The one dispatcher of kavex-host's commands, used by the command line and
// the shell alike: where a command runs (in this process, or through the
// running service that holds the storages) and the run itself.
//
// A command on the storages goes through a service when the user names one
// (--server), or when the databases' root names the running service that
// holds the configured databases (its service file); the commands a service
// cannot carry then fail with an error that names it. Commands on no storage
// always run here.
//
// Thread-safety: as the HostSession (one command at a time, on the thread
// that set the session up); a ServiceRoute is used by one thread at a time.
#ifndef KAVEX_TOOL_COMMAND_DISPATCH_H_
#define KAVEX_TOOL_COMMAND_DISPATCH_H_

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/kresult.h"
#include "tool/command/command.h"
#include "tool/local/host_config.h"
#include "tool/local/host_session.h"
#include "tool/remote/service_client.h"

namespace kavex::tool {

// The running service a session's storage commands go to.
struct ServiceRoute {
  ServiceClient client;
  // A database of the session's configuration that the service holds, when
  // it was found through the databases' root; nullopt for --server.
  std::optional<std::filesystem::path> database;
};

// The service the storage commands of `session` go to: the one at `server`
// when given; else the running service that holds the configured databases,
// when the databases' root names it; without `config_path` (the embedded
// default storage), else the service the root names when it holds another
// database there (never a new database beside a running service), else,
// when the environment chose no databases (see
// databases_chosen_by_environment), the installed service when it runs (a
// warning names the databases used when it is installed but not running);
// else nullopt, to open them in `session`. With `config_path` (the user's --config), the service's
// storages are compared with the configuration's and a warning names both
// when they differ (see storage_differences). Fails with an invalid URL, or
// with "Database {} is in use by another process (pid {}); stop the service
// that holds it first" when another process holds a database and no service
// file names it, or with the configuration's or the plug-in's error. The
// client presents `credentials`.
KResult<std::optional<ServiceRoute>> find_service(HostSession& session, const std::optional<std::string>& server,
                                                  const std::optional<std::filesystem::path>& config_path,
                                                  const ClientCredentials& credentials = {});

// The error of a command on the storages that a service cannot carry:
// "{command} does not go through the service at {url} (pid {pid}), which
// holds the database {}: stop that service to run {command}"; for --server,
// "{command} does not go through a service: run it without --server once the
// service at {url} is stopped".
KError not_through_service(std::string_view command, const ServiceRoute& route);

// How the storages of `config` differ from those of a service's status
// ({"storages": {"<name>": {"key_expr", ["strip_prefix",] "volume"}}}), as
// "storage {} only in --config", "storage {} only in the service" and
// "storage {}: {member} {} in --config, {} in the service" joined with "; ";
// nullopt when they are the same.
std::optional<std::string> storage_differences(const HostConfig& config, const nlohmann::json& service_status);

// Runs `command` with `args`: through `service` when one is given and the
// command works on the storages, else on `session`. Gives the command's
// value, or nullopt for a command that streams (it wrote to `out`, laid out
// for a terminal with `pretty`). Fails with the command's error, or with
// not_through_service for a command a service cannot carry.
KResult<std::optional<nlohmann::json>> run_command(const Command& command, const CommandArgs& args,
                                                   HostSession& session, ServiceRoute* service, std::ostream& out,
                                                   bool pretty);

// Whether a command's value reports failed items (see counts_failures).
bool reports_failures(const Command& command, const nlohmann::json& value);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_COMMAND_DISPATCH_H_
