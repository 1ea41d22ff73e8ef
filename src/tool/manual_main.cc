// kavex-host-manual: writes kavex-host's manual page at build time, from its
// grammar and the sections written by hand (packaging/kavex-host.man).
//   kavex-host-manual VERSION SECTIONS OUTPUT
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tool/cli/command_line.h"
#include "tool/cli/manual.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kavex-host-manual VERSION SECTIONS OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "Failed to read %s\n", argv[2]);
    return 1;
  }
  const auto sections = kavex::tool::parse_manual_sections(text.str());
  if (!sections.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[2], sections.error().message().c_str());
    return 1;
  }
  const auto tree = kavex::tool::CommandLine(kavex::tool::Grammar::kProgram).tree();
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << kavex::tool::manual_page(tree, argv[1], *sections);
  out.close();
  if (!out) {
    std::fprintf(stderr, "Failed to write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
