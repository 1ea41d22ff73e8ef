// The catalogue: every command of kavex-host, in the order the help lists
// them. The command line and the shell build their grammar from it, and the
// list of commands that go through a service is read from it.
//
// Thread-safety: built once, on first use (thread-safe); immutable after.
#ifndef KAVEX_TOOL_COMMAND_CATALOGUE_H_
#define KAVEX_TOOL_COMMAND_CATALOGUE_H_

#include <string>
#include <string_view>
#include <vector>

#include "tool/command/command.h"

namespace kavex::tool {

struct Catalogue {
  std::vector<CommandGroup> groups;
  std::vector<Command> commands;
};

const Catalogue& catalogue();

// The names of the commands a running service can carry (Reach
// kLocalOrService), in catalogue order: "put", "delete", ...
std::vector<std::string> service_command_names();

// `words` as a person lists them: "a, b and c" with `last` = "and".
std::string spoken_list(const std::vector<std::string>& words, std::string_view last);

// Each file of commands adds its own (store_commands.cc, keyexpr_commands.cc,
// datainfo_commands.cc).
void add_store_commands(Catalogue& catalogue);
void add_keyexpr_commands(Catalogue& catalogue);
void add_datainfo_commands(Catalogue& catalogue);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_COMMAND_CATALOGUE_H_
