/*
 * Builds the one list of commands on first use and derives from it the names that a service can
 * carry.
 */
#include "tool/command/catalogue.h"

namespace kavex::tool {

const Catalogue& catalogue() {
  static const Catalogue kCatalogue = [] {
    Catalogue built;
    add_store_commands(built);
    add_keyexpr_commands(built);
    add_datainfo_commands(built);
    return built;
  }();
  return kCatalogue;
}

std::vector<std::string> service_command_names() {
  std::vector<std::string> names;
  for (const auto& command : catalogue().commands) {
    if (command.reach == Reach::kLocalOrService) names.push_back(command.full_name());
  }
  return names;
}

std::string spoken_list(const std::vector<std::string>& words, std::string_view last) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    // The last word gets `last` before it and the others a comma: a, b, c with "or" gives "a, b or
    // c".
    if (i > 0) out += i + 1 == words.size() ? " " + std::string(last) + " " : ", ";
    out += words[i];
  }
  return out;
}

}  // namespace kavex::tool
