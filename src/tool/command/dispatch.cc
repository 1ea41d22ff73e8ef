#include "tool/command/dispatch.h"

#include <set>
#include <vector>

#include <fmt/ranges.h>

#include "core/logging.h"
#include "core/text.h"
#include "rocksdb_backend/offline.h"
#include "tool/local/running_service.h"
#include "tool/wire/json.h"
#include "tool/wire/service_file.h"

namespace kavex::tool {
namespace {

// Where a one-shot command on stored data runs.
struct CommandRoute {
  // nullopt: open the storages in this process. Otherwise the URL of the
  // running service that holds them.
  std::optional<std::string> service_url;
  pid_t service_pid = 0;  // the service's process, with service_url
  // With service_url: the first configured database the service holds.
  std::filesystem::path database;
};

CommandRoute route_to(const RunningService& service) {
  return CommandRoute{service.url, service.pid, service.database};
}

// In this process when no other process holds any of the configured
// databases; through the service named by the root's service file when the
// process that holds them is that service. Without --config (the embedded
// default storage), also through the service that holds other databases in
// the root, rather than creating a database beside it; and, when the
// environment chose no databases either, through the installed service when
// it runs, else here, with a warning that names the databases used.
KResult<CommandRoute> route_storage_command(HostSession& session, bool default_config) {
  const auto* files = rocksdb_backend::database_files(KTRY(session.volume())->volume());
  if (files == nullptr) return CommandRoute{};
  const HostConfig* config = KTRY(session.config());
  const auto root = KTRY(session.root());
  for (const auto& storage : config->storages) {
    // A storage without a database directory fails later, with the
    // plug-in's own message.
    const auto place = files->database_place(storage.volume_cfg);
    if (!place.ok()) continue;
    const auto& db_path = place->path;
    const auto holder = files->lock_holder(db_path);
    if (!holder) continue;
    // The service that holds the databases, if the root's service file
    // names the process that holds this one; else that process is not a
    // service this command can talk to.
    const auto record = read_service_file(root);
    if (record && record->pid == *holder) return CommandRoute{record->url, record->pid, db_path};
    KTRY(files->check_not_in_use(db_path));
  }
  if (!default_config) return CommandRoute{};
  if (const auto running = running_service(root, *files)) return route_to(*running);
  if (databases_chosen_by_environment()) return CommandRoute{};
  const auto installed = installed_service();
  if (!installed) return CommandRoute{};
  if (const auto running = running_service(installed->root, *files)) return route_to(*running);
  if (installed_root_visible(*installed)) {
    logger("kavex_host")
        ->warn("The installed kavex-host service ({}) is not running; this command uses the databases under {} "
               "(start the service to reach its own: systemctl start kavex-host)",
               quoted_form(installed->config.string()), quoted_form(root.string()));
  }
  return CommandRoute{};
}

}  // namespace

KResult<std::optional<ServiceRoute>> find_service(HostSession& session, const std::optional<std::string>& server,
                                                  const std::optional<std::filesystem::path>& config_path,
                                                  const ClientCredentials& credentials) {
  std::optional<ServiceRoute> found;
  if (server) {
    found.emplace(ServiceRoute{KTRY(ServiceClient::connect(*server, std::nullopt, credentials)), std::nullopt});
  } else {
    const CommandRoute route = KTRY(route_storage_command(session, !config_path));
    if (!route.service_url) return found;
    found.emplace(
        ServiceRoute{KTRY(ServiceClient::connect(*route.service_url, route.service_pid, credentials)), route.database});
  }
  if (config_path) {
    // The service runs the commands on its own storages: say so when the
    // user's configuration describes others. A service that does not answer
    // is reported by the command itself.
    const HostConfig* config = KTRY(session.config());
    const auto status = found->client.status();
    const auto differences = status.ok() ? storage_differences(*config, *status) : std::nullopt;
    if (differences) {
      const auto& pid = found->client.pid();
      logger("kavex_host")
          ->warn("--config {} does not match the storages of the service at {}{}, which runs the commands: {}",
                 quoted_form(config_path->string()), found->client.url(),
                 pid ? fmt::format(" (pid {})", *pid) : std::string(), *differences);
    }
  }
  return found;
}

KError not_through_service(std::string_view command, const ServiceRoute& route) {
  const auto& pid = route.client.pid();
  if (route.database && pid) {
    return KERROR("{} does not go through the service at {} (pid {}), which holds the database {}: stop that "
                  "service to run {}",
                  command, route.client.url(), *pid, quoted_form(route.database->string()), command);
  }
  return KERROR("{} does not go through a service: run it without --server once the service at {} is stopped",
                command, route.client.url());
}

std::optional<std::string> storage_differences(const HostConfig& config, const nlohmann::json& service_status) {
  static const nlohmann::json kNoStorages = nlohmann::json::object();
  const nlohmann::json* served = &kNoStorages;
  if (service_status.is_object() && service_status.contains("storages") && service_status["storages"].is_object()) {
    served = &service_status["storages"];
  }
  std::vector<std::string> differences;
  std::set<std::string> configured;
  for (const auto& storage : config.storages) {
    configured.insert(storage.name);
    const auto there = served->find(storage.name);
    if (there == served->end()) {
      differences.push_back(fmt::format("storage {} only in --config", quoted_form(storage.name)));
      continue;
    }
    const nlohmann::json here = storage.to_json_value();
    if (here == *there) continue;
    // Member by member, in name order, "none" for a member one side lacks.
    std::set<std::string> members;
    for (const auto& [member, value] : here.items()) members.insert(member);
    if (there->is_object()) {
      for (const auto& [member, value] : there->items()) members.insert(member);
    }
    for (const auto& member : members) {
      const nlohmann::json mine = here.value(member, nlohmann::json());
      const nlohmann::json theirs = there->is_object() ? there->value(member, nlohmann::json()) : nlohmann::json();
      if (mine == theirs) continue;
      differences.push_back(fmt::format("storage {}: {} {} in --config, {} in the service", quoted_form(storage.name),
                                        member, mine.is_null() ? "none" : json_text(mine),
                                        theirs.is_null() ? "none" : json_text(theirs)));
    }
  }
  for (const auto& [name, value] : served->items()) {
    if (configured.count(name) == 0) {
      differences.push_back(fmt::format("storage {} only in the service", quoted_form(name)));
    }
  }
  if (differences.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(differences, "; "));
}

KResult<std::optional<nlohmann::json>> run_command(const Command& command, const CommandArgs& args,
                                                   HostSession& session, ServiceRoute* service, std::ostream& out,
                                                   bool pretty) {
  ServiceClient* client = service != nullptr && command.reach != Reach::kNoStorage ? &service->client : nullptr;
  if (client != nullptr && command.reach != Reach::kLocalOrService) {
    return not_through_service(command.full_name(), *service);
  }
  if (command.stream) {
    KTRY(client != nullptr ? command.remote_stream(args, *client, out, pretty)
                           : command.stream(args, session, out, pretty));
    return std::optional<nlohmann::json>();
  }
  return std::optional<nlohmann::json>(
      KTRY(client != nullptr ? command.remote_value(args, *client) : command.value(args, session)));
}

bool reports_failures(const Command& command, const nlohmann::json& value) {
  if (!command.counts_failures || !value.is_object()) return false;
  const auto failed = value.find("failed");
  return failed != value.end() && failed->is_number() && *failed != 0;
}

}  // namespace kavex::tool
