// kavex-host: runs the RocksDB storage plug-in without a router — one
// command per run, a shell reading commands from standard input, or an HTTP
// service.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/logging.h"
#include "tool/cli.h"
#include "tool/host_session.h"
#include "tool/http_front.h"
#include "tool/shell.h"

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

int fail(const kavex::KError& error) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", error.to_string().c_str());
  return 1;
}

int run_command(const Invocation& invocation, kavex::tool::HostSession& session) {
  const bool pretty = ::isatty(STDOUT_FILENO) == 1;
  if (invocation.stream) {
    auto streamed = invocation.stream(session, std::cout, pretty);
    std::cout.flush();
    if (!streamed.ok()) return fail(streamed.error());
    return 0;
  }
  auto result = invocation.run(session);
  if (!result.ok()) return fail(result.error());
  print_line(render(*result, pretty));
  return 0;
}

int run_serve(const Invocation& invocation, kavex::tool::HostSession& session, const sigset_t& signals) {
  auto manager = session.storages();
  if (!manager.ok()) return fail(manager.error());
  auto config = session.config();
  if (!config.ok()) return fail(config.error());
  kavex::tool::HttpService service{.manager = **manager,
                                   .runtime = session.runtime(),
                                   .settings = invocation.http,
                                   .configured_storages = (*config)->storages.size()};
  auto served = kavex::tool::serve_http(service, invocation.listen, signals, [](const std::string& address) {
    print_line(render({{"listening", address}}, false));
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
  if (!invocation.ok()) return fail(invocation.error());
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
      return kavex::tool::run_shell(session, std::cin, std::cout);
    case Invocation::Kind::kServe:
      return run_serve(*invocation, session, signals);
    default:
      return run_command(*invocation, session);
  }
}
