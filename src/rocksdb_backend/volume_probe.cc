// volume_probe: loads the plug-in through create_volume and prints the
// volume's status record as one JSON line. With "--then-set NAME=VALUE" it
// then sets that environment variable, creates a second volume and prints its
// status too (to observe which settings are read once per process). With
// "--host-logger NAME=LEVEL" it first registers a logger of its own at that
// level, as a host would, and at the end prints one more line: the levels of
// that logger and of the system's three loggers.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/logging.h"
#include "host/plugin_loader.h"

int main(int argc, char** argv) {
  std::string host_logger;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--host-logger") continue;
    const std::string assignment = argv[i + 1];
    const size_t eq = assignment.find('=');
    host_logger = assignment.substr(0, eq);
    auto created = std::make_shared<spdlog::logger>(host_logger, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    created->set_level(spdlog::level::from_str(assignment.substr(eq + 1)));
    spdlog::register_logger(created);
  }
  auto plugin = kavex::load_plugin(KAVEX_PLUGIN_PATH);
  if (!plugin.ok()) {
    std::fprintf(stderr, "%s\n", plugin.error().to_string().c_str());
    return 1;
  }
  const auto print_status = [&] {
    auto volume = plugin->create_volume(kavex::VolumeConfig{});
    if (!volume.ok()) {
      std::fprintf(stderr, "%s\n", volume.error().to_string().c_str());
      std::exit(1);
    }
    std::printf("%s\n", (*volume)->get_admin_status().dump().c_str());
  };
  print_status();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--then-set") continue;
    const std::string assignment = argv[i + 1];
    const size_t eq = assignment.find('=');
    setenv(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str(), 1);
    print_status();
  }
  if (!host_logger.empty()) {
    std::string line = "{";
    for (const std::string& name : {host_logger, std::string(kavex::kBackendTarget), std::string(kavex::kTimerTarget),
                                   std::string(kavex::kCodecTarget)}) {
      const auto l = spdlog::get(name);
      const auto level = l ? spdlog::level::to_string_view(l->level()) : spdlog::string_view_t("absent");
      line += (line.size() > 1 ? ", \"" : "\"") + name + "\": \"" + std::string(level.data(), level.size()) + "\"";
    }
    std::printf("%s}\n", line.c_str());
  }
  return 0;
}
