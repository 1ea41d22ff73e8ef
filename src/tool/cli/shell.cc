#include "tool/cli/shell.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <editline/readline.h>

#include "tool/cli/completion.h"
#include "tool/cli/shell_words.h"
#include "tool/command/catalogue.h"
#include "tool/wire/forms.h"
#include "tool/wire/json.h"

namespace kavex::tool {
namespace {

constexpr const char* kPrompt = "kavex> ";
constexpr int kHistoryLines = 1000;

// Errors are written without the pretty option, also in a session that has it on.
ShellAnswer error_answer(const KError& error) {
  return ShellAnswer{.output = json_text(error_json(error_text(error))), .failed = true, .exit = false};
}

// Writes an answer; gives false when the session is to end after it.
bool write_answer(const ShellAnswer& answer, const ShellOptions& options, std::ostream& out, bool& any_failed) {
  if (answer.output) out << *answer.output << '\n';
  any_failed = any_failed || answer.failed;
  return !answer.exit && !(answer.failed && options.stop_on_error);
}

// Finds the service that holds the storages, or else opens them here first,
// so that garbage collection runs all session long. Gives false after
// writing the error of either.
bool start_session(HostSession& session, const ShellOptions& options, std::optional<ServiceRoute>& service,
                   std::ostream& out) {
  auto found = find_service(session, options.server, options.config_path, options.credentials);
  if (!found.ok()) {
    out << error_answer(found.error()).output.value() << std::endl;
    return false;
  }
  if (*found) {
    service.emplace(std::move(**found));
    return true;
  }
  auto opened = session.storages();
  if (opened.ok()) return true;
  out << error_answer(opened.error()).output.value() << std::endl;
  return false;
}

// The stored keys that begin with `typed` (deletion markers left out), from
// the catalogue's `list` as the session runs it (here or through the
// service), over the chunks `typed` has finished ("a/b/c" lists "a/b/**");
// none when the listing fails.
std::vector<std::string> stored_keys(HostSession& session, ServiceRoute* service, std::string_view typed) {
  const auto& commands = catalogue().commands;
  const auto list = std::find_if(commands.begin(), commands.end(),
                                 [](const Command& command) { return command.full_name() == "list"; });
  std::vector<std::string> keys;
  if (list == commands.end()) return keys;
  CommandArgs args;
  args.flag_slot("--lines") = true;
  const size_t slash = typed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    const std::string_view chunks = typed.substr(0, slash);
    if (chunks.find_first_of("*$?#") == std::string_view::npos) {
      args.value_slot("KEYEXPR") = std::string(chunks) + "/**";
    }
  }
  std::ostringstream lines;
  if (!run_command(*list, args, session, service, lines, /*pretty=*/false).ok()) return keys;
  std::istringstream in(lines.str());
  for (std::string line; std::getline(in, line);) {
    const auto entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string()) continue;
    if (entry.value("deleted", false)) continue;
    auto key = entry["key"].get<std::string>();
    if (key.starts_with(typed)) keys.push_back(std::move(key));
  }
  return keys;
}

// Tab on the terminal: the line's words before the cursor completed from
// the shell's grammar, stored keys for a KEY or SELECTOR, file names for
// other arguments. One terminal shell per process: its state is reached
// through `active`, as the line editor's callbacks take no argument.
struct TabCompletion {
  static TabCompletion* active;

  HostSession& session;
  ServiceRoute* service;
  GrammarNode tree;
  std::vector<std::string> candidates;
  size_t next = 0;

  static char* next_candidate(const char*, int state) {
    TabCompletion& self = *active;
    if (state == 0) self.next = 0;
    if (self.next >= self.candidates.size()) return nullptr;
    return ::strdup(self.candidates[self.next++].c_str());
  }

  static char** complete(const char* text, int start, int) {
    TabCompletion& self = *active;
    rl_attempted_completion_over = 1;
    const auto before = split_words(std::string(rl_line_buffer, static_cast<size_t>(start)));
    if (!before.ok()) return nullptr;
    const CompletionPlace place = completion_place(self.tree, *before, text);
    if (place.files) {
      rl_attempted_completion_over = 0;  // the line editor's file names
      return nullptr;
    }
    self.candidates = place.words;
    if (place.keys) self.candidates = stored_keys(self.session, self.service, text);
    if (self.candidates.empty()) return nullptr;
    return rl_completion_matches(text, &TabCompletion::next_candidate);
  }
};

TabCompletion* TabCompletion::active = nullptr;

}  // namespace

ShellSession::ShellSession(HostSession& session, ShellOptions options, ServiceRoute* service)
    : session_(session), options_(std::move(options)), service_(service), command_line_(Grammar::kShell) {}

ShellAnswer ShellSession::run_line(const std::string& line, std::ostream& out) {
  auto words = split_words(line);
  if (!words.ok()) return error_answer(words.error());
  if (words->empty()) return {};  // a blank line or a comment
  auto invocation = command_line_.parse(std::move(words).value());
  if (!invocation.ok()) return error_answer(invocation.error());
  switch (invocation->kind) {
    case Invocation::Kind::kHelp:
      return ShellAnswer{.output = options_.pretty ? invocation->help : json_text({{"help", invocation->help}})};
    case Invocation::Kind::kExit:
      return ShellAnswer{.output = std::nullopt, .failed = false, .exit = true};
    default:
      break;
  }
  auto result =
      run_command(*invocation->command, invocation->args, session_, service_, out, options_.pretty);
  if (!result.ok()) return error_answer(result.error());
  if (!*result) return {};  // streamed
  return ShellAnswer{.output = json_text(**result, options_.pretty),
                     .failed = reports_failures(*invocation->command, **result),
                     .exit = false};
}

int run_shell(HostSession& session, std::istream& in, std::ostream& out, ShellOptions options) {
  std::optional<ServiceRoute> service;
  bool any_failed = !start_session(session, options, service, out);
  if (any_failed && options.stop_on_error) return 1;
  ShellSession shell(session, options, service ? &*service : nullptr);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool go_on = write_answer(shell.run_line(line, out), options, out, any_failed);
    // Answers go out before the shell waits for more commands, and at once
    // when the commands come one at a time; a burst of commands already read
    // is answered in one write.
    if (!go_on || in.rdbuf()->in_avail() <= 0) out.flush();
    if (!go_on) break;
  }
  out.flush();
  return any_failed ? 1 : 0;
}

int run_terminal_shell(HostSession& session, std::ostream& out, ShellOptions options,
                       const std::optional<std::filesystem::path>& history) {
  std::optional<ServiceRoute> service;
  bool any_failed = !start_session(session, options, service, out);
  if (any_failed && options.stop_on_error) return 1;
  using_history();
  stifle_history(kHistoryLines);
  if (history) {
    std::error_code ec;
    std::filesystem::create_directories(history->parent_path(), ec);
    read_history(history->c_str());
  }
  ShellSession shell(session, options, service ? &*service : nullptr);
  TabCompletion completion{.session = session,
                           .service = service ? &*service : nullptr,
                           .tree = CommandLine(Grammar::kShell).tree(),
                           .candidates = {},
                           .next = 0};
  TabCompletion::active = &completion;
  rl_attempted_completion_function = &TabCompletion::complete;
  out << "kavex-host shell";
  if (service) {
    out << " through the service at " << service->client.url();
    if (const auto& pid = service->client.pid()) out << " (pid " << *pid << ")";
  }
  out << ": `help` lists the commands, `exit` or Ctrl-D ends" << std::endl;
  while (true) {
    char* raw = readline(kPrompt);
    if (raw == nullptr) {
      out << std::endl;
      break;
    }
    std::string line(raw);
    std::free(raw);
    if (line.find_first_not_of(" \t") != std::string::npos) {
      add_history(line.c_str());
      if (history) write_history(history->c_str());
    }
    const bool go_on = write_answer(shell.run_line(line, out), options, out, any_failed);
    out.flush();
    if (!go_on) break;
  }
  rl_attempted_completion_function = nullptr;
  TabCompletion::active = nullptr;
  return any_failed ? 1 : 0;
}

std::optional<std::filesystem::path> default_history_path() {
  // An empty variable counts as unset: with an empty KAVEX_HOME the path comes from HOME.
  if (const char* home = std::getenv("KAVEX_HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / "kavex-host_history";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".kavex" / "kavex-host_history";
  }
  return std::nullopt;
}

}  // namespace kavex::tool
