/*
 * Looks up parsed arguments by name, taking an unknown name for one not given.
 */
#include "tool/command/command.h"

namespace kavex::tool {

const std::optional<std::string>& CommandArgs::value(std::string_view name) const {
  static const std::optional<std::string> kNone;
  const auto found = values_.find(name);
  return found == values_.end() ? kNone : found->second;
}

bool CommandArgs::flag(std::string_view name) const {
  const auto found = flags_.find(name);
  return found != flags_.end() && found->second;
}

void CommandArgs::clear() {
  // The entries are emptied, not erased, because the grammar keeps the addresses of their slots.
  for (auto& [name, value] : values_) value.reset();
  for (auto& [name, set] : flags_) set = false;
}

}  // namespace kavex::tool
