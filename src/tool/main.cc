// kavex-host: runs the RocksDB storage plug-in without a router — one
// command per run, a shell reading commands from standard input, or an HTTP
// service.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/logging.h"
#include "tool/cli/cli.h"
#include "tool/local/host_session.h"
#include "tool/serve/http_front.h"
#include "tool/wire/render.h"
#include "tool/wire/service_file.h"
#include "tool/cli/shell.h"

namespace {

using kavex::tool::Invocation;

std::string render(const nlohmann::json& value, bool pretty) {
  return value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Exit codes: 0 success, 1 a failure, 2 a usage error (the command line).
constexpr int kFailure = 1;
constexpr int kUsageError = 2;

int fail(const kavex::KError& error, int code = kFailure) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", kavex::tool::error_text(error).c_str());
  return code;
}

// {"kavex-host": "<version>", "plugin": "<its long version>", "plugin_path":
// "<path>"}; the plug-in is loaded (no storage opens) to ask it.
int print_version(kavex::tool::HostSession& session) {
  auto manager = session.volume();
  if (!manager.ok()) {
    print_line(render({{"kavex-host", KAVEX_TOOL_VERSION}}, false));
    return fail(manager.error());
  }
  const auto status = (*manager)->volume().get_admin_status();
  print_line(render({{"kavex-host", KAVEX_TOOL_VERSION},
                     {"plugin", status.value("version", nlohmann::json())},
                     {"plugin_path", session.plugin_path().string()}},
                    false));
  return 0;
}

int run_shell(const Invocation& invocation, kavex::tool::HostSession& session) {
  kavex::tool::ShellOptions options{.stop_on_error = invocation.stop_on_error,
                                    .pretty = false,
                                    .server = invocation.server,
                                    .config_path = invocation.host.config_path};
  if (::isatty(STDIN_FILENO) == 1) {
    options.pretty = ::isatty(STDOUT_FILENO) == 1;
    return kavex::tool::run_terminal_shell(session, std::cout, options, kavex::tool::default_history_path());
  }
  return kavex::tool::run_shell(session, std::cin, std::cout, options);
}

int run_command(const Invocation& invocation, kavex::tool::HostSession& session) {
  const bool pretty = ::isatty(STDOUT_FILENO) == 1;
  // In this process, or through the running service that holds the storages.
  auto service = kavex::tool::service_for(invocation, session);
  if (!service.ok()) return fail(service.error());
  kavex::tool::ServiceClient* client = *service ? &(*service)->client : nullptr;
  if (client != nullptr && !invocation.remote && !invocation.remote_stream) {
    return fail(kavex::tool::not_through_service(invocation.name, **service));
  }
  if (invocation.stream) {
    auto streamed = client != nullptr ? invocation.remote_stream(*client, std::cout, pretty)
                             : invocation.stream(session, std::cout, pretty);
    std::cout.flush();
    if (!streamed.ok()) return fail(streamed.error());
    // Output that could not be written is a failure, not a success.
    if (!std::cout) return fail(KERROR("Failed to write the standard output"));
    return 0;
  }
  auto result = client != nullptr ? invocation.remote(*client) : invocation.run(session);
  if (!result.ok()) return fail(result.error());
  print_line(render(*result, pretty));
  if (std::ferror(stdout) != 0) return fail(KERROR("Failed to write the standard output"));
  return kavex::tool::output_reports_failures(invocation, *result) ? kFailure : 0;
}

int run_serve(const Invocation& invocation, kavex::tool::HostSession& session, const sigset_t& signals) {
  auto manager = session.storages();
  if (!manager.ok()) return fail(manager.error());
  auto config = session.config();
  if (!config.ok()) return fail(config.error());
  auto root = session.root();
  if (!root.ok()) return fail(root.error());
  kavex::tool::HttpService service{.manager = **manager,
                                   .runtime = session.runtime(),
                                   .settings = invocation.http,
                                   .configured_storages = (*config)->storages.size()};
  // The service file tells other kavex-host processes where the service
  // that holds the databases answers; it goes when the service ends.
  std::optional<kavex::tool::ServiceFile> service_file;
  auto served = kavex::tool::serve_http(service, invocation.listen, signals, [&](const std::string& address) {
    auto bound = kavex::tool::parse_listen_address(address);
    auto file = bound.ok() ? kavex::tool::ServiceFile::create(*root, kavex::tool::service_url(bound->host, bound->port))
                           : kavex::KResult<kavex::tool::ServiceFile>(std::move(bound).error());
    if (file.ok()) {
      service_file.emplace(std::move(file).value());
    } else {
      kavex::logger("kavex_host")->warn("{}", kavex::tool::error_text(file.error()));
    }
    print_line(render({{"listening", address}}, false));
  });
  service_file.reset();
  if (!served.ok()) return fail(served.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The tool's own loggers, writing to standard error, are in place before
  // the plug-in is loaded, so it logs through them.
  kavex::init_logging_from_env();

  auto invocation =
      kavex::tool::parse_invocation(std::vector<std::string>(argv + 1, argv + argc), kavex::tool::Grammar::kProgram);
  if (!invocation.ok()) return fail(invocation.error(), kUsageError);
  kavex::tool::show_error_locations(invocation->verbose ||
                                    kavex::logger("kavex_host")->should_log(spdlog::level::debug));
  if (invocation->kind == Invocation::Kind::kHelp) {
    std::fputs(invocation->help.c_str(), stdout);
    return 0;
  }

  // SIGINT and SIGTERM end the service cleanly: they are blocked in every
  // thread (so before the session starts any) and awaited by the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (invocation->kind == Invocation::Kind::kServe) pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  kavex::tool::HostSession session(invocation->host);
  switch (invocation->kind) {
    case Invocation::Kind::kShell:
      return run_shell(*invocation, session);
    case Invocation::Kind::kVersion:
      return print_version(session);
    case Invocation::Kind::kServe:
      return run_serve(*invocation, session, signals);
    default:
      return run_command(*invocation, session);
  }
}
