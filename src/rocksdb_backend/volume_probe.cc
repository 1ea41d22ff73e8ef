// volume_probe: loads the plug-in through create_volume and prints the
// volume's status record as one JSON line. With "--then-set NAME=VALUE" it
// then sets that environment variable, creates a second volume and prints its
// status too (to observe which settings are read once per process).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/plugin_loader.h"

int main(int argc, char** argv) {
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
  return 0;
}
