// kavex-host: runs the RocksDB storage plug-in without a router — one
// command per run, a shell reading commands from standard input, or an HTTP
// service. This file turns the arguments into one of those faces.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "tool/cli/command_line.h"
#include "tool/cli/completion.h"
#include "tool/cli/shell.h"
#include "tool/command/dispatch.h"
#include "tool/local/host_session.h"
#include "tool/remote/service_client.h"
#include "tool/serve/service.h"
#include "tool/wire/forms.h"
#include "tool/wire/json.h"

namespace {

using kavex::tool::Invocation;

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
    print_line(kavex::tool::json_text({{"kavex-host", KAVEX_TOOL_VERSION}}));
    return fail(manager.error());
  }
  const auto status = (*manager)->volume().get_admin_status();
  print_line(kavex::tool::json_text({{"kavex-host", KAVEX_TOOL_VERSION},
                                    {"plugin", status.value("version", nlohmann::json())},
                                    {"plugin_path", session.plugin_path().string()}}));
  return 0;
}

int run_shell(const Invocation& invocation, kavex::tool::HostSession& session) {
  auto token = kavex::tool::service_token(invocation.token_file);
  if (!token.ok()) return fail(token.error());
  kavex::tool::ShellOptions options{.stop_on_error = invocation.stop_on_error,
                                    .pretty = false,
                                    .server = invocation.server,
                                    .config_path = invocation.host.config_path,
                                    .credentials = {.token = std::move(token).value(), .cacert = invocation.cacert}};
  if (::isatty(STDIN_FILENO) == 1) {
    options.pretty = ::isatty(STDOUT_FILENO) == 1;
    return kavex::tool::run_terminal_shell(session, std::cout, options, kavex::tool::default_history_path());
  }
  // The commands are read in blocks: std::cin, kept in step with C's stdin,
  // takes them a character at a time. Nothing else here reads the standard
  // input (the shell refuses "-" for it).
  __gnu_cxx::stdio_filebuf<char> commands(STDIN_FILENO, std::ios::in, 1 << 16);
  std::istream in(&commands);
  return kavex::tool::run_shell(session, in, std::cout, options);
}

int run_command(const Invocation& invocation, kavex::tool::HostSession& session) {
  const bool pretty = ::isatty(STDOUT_FILENO) == 1;
  const kavex::tool::Command& command = *invocation.command;
  // In this process, or through the running service that holds the storages.
  std::optional<kavex::tool::ServiceRoute> service;
  if (command.reach != kavex::tool::Reach::kNoStorage) {
    auto token = kavex::tool::service_token(invocation.token_file);
    if (!token.ok()) return fail(token.error());
    auto found = kavex::tool::find_service(session, invocation.server, invocation.host.config_path,
                                           {.token = *token, .cacert = invocation.cacert});
    if (!found.ok()) return fail(found.error());
    if (*found) service.emplace(std::move(**found));
  }
  auto result = kavex::tool::run_command(command, invocation.args, session, service ? &*service : nullptr, std::cout,
                                         pretty);
  std::cout.flush();
  if (!result.ok()) return fail(result.error());
  if (!*result) {
    // Streamed: output that could not be written is a failure, not a success.
    if (!std::cout) return fail(KERROR("Failed to write the standard output"));
    return 0;
  }
  print_line(kavex::tool::json_text(**result, pretty));
  if (std::ferror(stdout) != 0) return fail(KERROR("Failed to write the standard output"));
  return kavex::tool::reports_failures(command, **result) ? kFailure : 0;
}

int run_serve(const Invocation& invocation, kavex::tool::HostSession& session, const sigset_t& signals) {
  if (auto refused = kavex::tool::exposure_refusal(invocation.listen, invocation.http)) {
    return fail(*refused, kUsageError);
  }
  auto served = kavex::tool::run_service(session, invocation.listen, invocation.http, signals,
                                         [](const std::string& address) {
                                           print_line(kavex::tool::json_text({{"listening", address}}));
                                         });
  if (!served.ok()) return fail(served.error());
  return 0;
}

// watch through the running service that holds the storages (its GET
// /KEYEXPR?watch): the first line is {"watching", "service"}, then each
// sample's line as the service sends it, until SIGINT or SIGTERM (exit 0),
// or until the stream ends (1 with the reason when it was cut: the service
// stopped, or this watcher fell behind). The signals stay blocked: the stream is read on a thread of its
// own while this one waits for them.
int watch_through_service(const Invocation& invocation, kavex::tool::ServiceClient& client,
                          const sigset_t& signals) {
  print_line(kavex::tool::json_text({{"watching", invocation.watch_selector}, {"service", client.url()}}));
  std::fflush(stdout);
  const pthread_t waiting = ::pthread_self();
  std::atomic<bool> ended{false};
  kavex::KResult<void> outcome = kavex::ok_result();
  std::thread reader([&] {
    outcome = client.watch(invocation.watch_selector, [](std::string_view line) -> kavex::KResult<void> {
      print_line(std::string(line));
      std::fflush(stdout);
      return kavex::ok_result();
    });
    ended.store(true, std::memory_order_release);
    ::pthread_kill(waiting, SIGTERM);
  });
  int signal = 0;
  sigwait(&signals, &signal);
  if (!ended.load(std::memory_order_acquire)) {
    // Stopped by the user while the reader waits on its connection: nothing
    // here holds a storage, and each line was flushed as it was printed.
    std::_Exit(0);
  }
  reader.join();
  if (!outcome.ok()) return fail(outcome.error());
  return 0;
}

// watch: the storages held here and served on a loopback port as serve
// serves them (so the commands of other kavex-host processes write through
// this one), and each sample routed to a key the expression includes printed
// as a JSON line once a storage has stored it: {"key", "value", ...} as get
// prints it, with "deleted". The first line is {"watching", "listening"}.
int run_watch(const Invocation& invocation, kavex::tool::HostSession& session, const sigset_t& signals) {
  auto selector = kavex::OwnedKeyExpr::try_from(invocation.watch_selector);
  if (!selector.ok()) return fail(selector.error(), kUsageError);
  auto token = kavex::tool::service_token(invocation.token_file);
  if (!token.ok()) return fail(token.error());
  auto found = kavex::tool::find_service(session, invocation.server, invocation.host.config_path,
                                         {.token = *token, .cacert = invocation.cacert});
  if (!found.ok()) return fail(found.error());
  if (*found) return watch_through_service(invocation, (*found)->client, signals);
  // The manager exists before its storages open (in run_service).
  auto manager = session.volume();
  if (!manager.ok()) return fail(manager.error());
  const auto subscription = (*manager)->watch(std::move(selector).value(), [](const kavex::Sample& sample,
                                                                                kavex::IngestOutcome) {
    print_line(kavex::tool::json_text(kavex::tool::watch_event_json(sample)));
  });
  auto served = kavex::tool::run_service(session, "127.0.0.1:0", kavex::tool::HttpSettings{}, signals,
                                         [&](const std::string& address) {
                                           print_line(kavex::tool::json_text(
                                               {{"watching", invocation.watch_selector}, {"listening", address}}));
                                         });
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
  if (invocation->kind == Invocation::Kind::kCompletion) {
    const auto tree = kavex::tool::CommandLine(kavex::tool::Grammar::kProgram).tree();
    std::fputs(kavex::tool::completion_script(tree, invocation->completion_shell).c_str(), stdout);
    return 0;
  }

  // SIGINT and SIGTERM end the service cleanly: they are blocked in every
  // thread (so before the session starts any) and awaited by the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (invocation->kind == Invocation::Kind::kServe || invocation->kind == Invocation::Kind::kWatch) {
    // SIGHUP reads the auth file again (run_service awaits it).
    sigset_t blocked = signals;
    sigaddset(&blocked, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  }

  kavex::tool::HostSession session(invocation->host);
  switch (invocation->kind) {
    case Invocation::Kind::kShell:
      return run_shell(*invocation, session);
    case Invocation::Kind::kVersion:
      return print_version(session);
    case Invocation::Kind::kServe:
      return run_serve(*invocation, session, signals);
    case Invocation::Kind::kWatch:
      return run_watch(*invocation, session, signals);
    default:
      return run_command(*invocation, session);
  }
}
