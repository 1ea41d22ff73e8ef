#include "tool/cli/command_line.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/ranges.h>

#include "core/text.h"
#include "tool/command/catalogue.h"

namespace kavex::tool {
namespace {

// The variables that stand for --config and --server when those are not
// given (an empty value is no value).
constexpr const char* kConfigVariable = "KAVEX_CONFIG";
constexpr const char* kServerVariable = "KAVEX_SERVER";

std::string from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The values the program's own options bind to.
struct ProgramOptions {
  std::string config, plugin, server, token_file, cacert, auth_file, tls_cert, tls_key;
  std::string listen = "127.0.0.1:8000";
  HttpSettings http;  // its numeric settings come from the fields below
  uint64_t max_body_bytes = HttpSettings{}.max_body_bytes;
  uint64_t read_timeout_ms = static_cast<uint64_t>(HttpSettings{}.read_timeout.count());
  uint64_t write_timeout_ms = static_cast<uint64_t>(HttpSettings{}.write_timeout.count());
  uint64_t idle_timeout_ms = static_cast<uint64_t>(HttpSettings{}.idle_timeout.count());
  uint64_t max_connections = HttpSettings{}.max_connections;
  uint64_t max_bodies_in_flight_bytes = uint64_t{256} << 20;  // or --max-body-bytes when larger, unless given
  bool verbose = false;
  bool version = false;
  bool stop_on_error = false;
  std::string completion_shell;
  std::string watch_selector;
};

// A numeric option of `serve` and the values it allows (both ends
// included). A value outside them, or one that is no whole number (a sign,
// a fraction), is a usage error that names the range, before anything
// starts.
struct NumericOption {
  const char* name;
  const char* help;
  uint64_t ProgramOptions::*value;
  uint64_t min, max;
};

constexpr uint64_t kHourMs = 3'600'000;
constexpr NumericOption kServeOptions[] = {
    {"--max-body-bytes", "longest request body; longer: 413", &ProgramOptions::max_body_bytes, 1, uint64_t{4} << 30},
    {"--read-timeout-ms", "longest wait for a request's next bytes", &ProgramOptions::read_timeout_ms, 1, kHourMs},
    {"--write-timeout-ms", "longest wait to write a reply", &ProgramOptions::write_timeout_ms, 1, kHourMs},
    {"--idle-timeout-ms", "longest wait for the next request on a kept-alive connection",
     &ProgramOptions::idle_timeout_ms, 1000, kHourMs},
    {"--max-connections", "connections open at once; past them: 503", &ProgramOptions::max_connections, 1,
     1'000'000},
    {"--max-bodies-in-flight-bytes",
     "request bodies held at once over all connections; past them: 503 (default 256 MiB, or --max-body-bytes when "
     "larger)",
     &ProgramOptions::max_bodies_in_flight_bytes, 1, uint64_t{1} << 42},
};

// Adds `command`'s arguments to its sub-app, bound to `args`.
void add_arguments(CLI::App& app, const Command& command, CommandArgs& args) {
  for (const Argument& argument : command.arguments) {
    switch (argument.kind) {
      case Argument::Kind::kRequired:
      case Argument::Kind::kRequiredOption:
        app.add_option(argument.name, args.value_slot(argument.name), argument.help)->required();
        break;
      case Argument::Kind::kOptional:
      case Argument::Kind::kOption: {
        const std::string names =
            argument.short_name.empty() ? argument.name : argument.short_name + "," + argument.name;
        CLI::Option* option = app.add_option(names, args.value_slot(argument.name), argument.help);
        if (!argument.choices.empty()) option->check(CLI::IsMember(argument.choices));
        break;
      }
      case Argument::Kind::kFlag:
        app.add_flag(argument.name, args.flag_slot(argument.name), argument.help);
        break;
    }
  }
}

// The deepest chosen sub-app (e.g. "keyexpr" -> "join").
CLI::App* chosen(CLI::App& app) {
  // Called without a filter, get_subcommands gives the sub-apps chosen in the last parse, so after
  // `keyexpr join a b` the walk goes from the root to keyexpr to join. With nothing chosen it
  // returns the root, which parse checks for.
  CLI::App* current = &app;
  while (!current->get_subcommands().empty()) current = current->get_subcommands().front();
  return current;
}

// The names of the sub-apps of `app`, in the order they were added.
std::vector<std::string> names_of(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  return names;
}

// The first word that stands where a command name must, when it names none:
// the first word that is not an option (nor the value of one) at the top,
// and the word after "keyexpr" or "datainfo".
std::optional<KError> unknown_command(const CLI::App& app, const std::vector<std::string>& words) {
  const CLI::App* level = &app;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.starts_with("-")) {
      // An option that takes a value takes the next word (unless given as --name=value).
      const CLI::Option* option = level->get_option_no_throw(word.substr(0, word.find('=')));
      // A flag expects no value, so `--verbose list` goes on to check `list`, whereas `--config
      // c.json list` skips `c.json`. An option unknown at this level skips just its own word.
      if (option != nullptr && option->get_items_expected_min() > 0 && word.find('=') == std::string::npos) ++i;
      continue;
    }
    const CLI::App* sub = nullptr;
    for (const CLI::App* candidate : level->get_subcommands([](const CLI::App*) { return true; })) {
      // check_name accepts aliases too, so `quit` finds the exit sub-app.
      if (candidate->check_name(word)) sub = candidate;
    }
    if (sub == nullptr) {
      std::string list;
      for (const auto& name : names_of(*level)) list += (list.empty() ? "" : ", ") + name;
      const std::string where = level == &app ? "" : " " + level->get_name();
      return KERROR("Unknown command {}{}; the commands are: {}", quoted_form(word), where, list);
    }
    // A group moves the walk down one level, to judge the next word against the group's commands.
    // A command ends it, since the words after it are arguments, left to CLI11.
    if (!sub->get_subcommands([](const CLI::App*) { return true; }).empty()) {
      level = sub;
      continue;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Every name and alias of the sub-apps below `app`, into `words`.
void add_command_words(const CLI::App& app, std::set<std::string, std::less<>>& words) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    words.insert(sub->get_name());
    words.insert(sub->get_aliases().begin(), sub->get_aliases().end());
    add_command_words(*sub, words);
  }
}

}  // namespace

struct CommandLine::State {
  explicit State(Grammar g)
      : grammar(g),
        app(g == Grammar::kProgram ? "Runs the RocksDB storage plug-in without a router" : "",
            g == Grammar::kProgram ? "kavex-host" : "") {}

  Grammar grammar;
  ProgramOptions options;
  CLI::App app;
  // Each command's sub-app and the words bound to its arguments.
  std::map<const CLI::App*, const Command*> commands;
  std::map<const Command*, CommandArgs> args;
  CLI::Option* version = nullptr;
  CLI::App* shell = nullptr;
  CLI::App* serve = nullptr;
  CLI::App* help = nullptr;
  CLI::App* exit = nullptr;
  CLI::App* completion = nullptr;
  CLI::App* watch = nullptr;

  // The command of a plain shell line, its words set in `given` (which
  // starts empty); or nullptr when the line is not plain. A plain line is a catalogue
  // command's words, then its arguments as the library would take them with
  // no doubt: positional words in order, each option (--name or its short
  // form) at most once followed by its value (one of its choices, when it
  // has them), each flag at most once, every required argument given; no
  // word or value empty, beginning with "-", "++" or naming a command. Any
  // other line (help, errors, --name=value, ...) goes to the library, which
  // gives its answer and messages.
  const Command* plain_command(const std::vector<std::string>& words, CommandArgs& given) const;

  // For the shell's plain lines (see plain_command): each catalogue command
  // by its words ("put", "keyexpr join"), and every word that names a
  // command, a group or a face of the grammar (and its aliases).
  std::map<std::string, const Command*, std::less<>> by_words;
  std::set<std::string, std::less<>> command_words;
};

const Command* CommandLine::State::plain_command(const std::vector<std::string>& words, CommandArgs& given) const {
  if (words.empty()) return nullptr;
  size_t next = 1;
  auto found = by_words.find(words[0]);
  if (found == by_words.end() && words.size() > 1) {
    found = by_words.find(words[0] + " " + words[1]);
    next = 2;
  }
  if (found == by_words.end()) return nullptr;
  const Command& command = *found->second;
  const auto plain = [&](const std::string& word) {
    return !word.empty() && word[0] != '-' && word != "++" && command_words.find(word) == command_words.end();
  };
  const auto& arguments = command.arguments;
  const auto positional = [](const Argument& a) {
    return a.kind == Argument::Kind::kRequired || a.kind == Argument::Kind::kOptional;
  };
  auto next_positional = std::find_if(arguments.begin(), arguments.end(), positional);
  for (; next < words.size(); ++next) {
    const std::string& word = words[next];
    if (plain(word)) {
      if (next_positional == arguments.end()) return nullptr;
      given.value_slot(next_positional->name) = word;
      next_positional = std::find_if(next_positional + 1, arguments.end(), positional);
      continue;
    }
    const auto option = std::find_if(arguments.begin(), arguments.end(), [&](const Argument& a) {
      return !positional(a) && (a.name == word || (!a.short_name.empty() && a.short_name == word));
    });
    if (option == arguments.end()) return nullptr;
    if (option->kind == Argument::Kind::kFlag) {
      bool& set = given.flag_slot(option->name);
      if (set) return nullptr;
      set = true;
      continue;
    }
    std::optional<std::string>& value = given.value_slot(option->name);
    if (value || next + 1 >= words.size() || !plain(words[next + 1])) return nullptr;
    const std::string& word_value = words[++next];
    const auto& choices = option->choices;
    if (!choices.empty() && std::find(choices.begin(), choices.end(), word_value) == choices.end()) return nullptr;
    value = word_value;
  }
  for (const Argument& argument : arguments) {
    const bool required =
        argument.kind == Argument::Kind::kRequired || argument.kind == Argument::Kind::kRequiredOption;
    if (required && !given.value(argument.name)) return nullptr;
  }
  return &command;
}

CommandLine::CommandLine(Grammar grammar) : state_(std::make_unique<State>(grammar)) {
  State& st = *state_;
  CLI::App& app = st.app;
  ProgramOptions& o = st.options;
  app.require_subcommand(1);
  if (grammar == Grammar::kProgram) {
    app.add_option("--config", o.config,
                   fmt::format("JSON configuration file (default: ${}, else one storage on **)", kConfigVariable));
    app.add_option("--plugin", o.plugin,
                   "storage plug-in library (default: next to the executable, else ../lib/kavex/ from it)");
    app.add_flag("--verbose", o.verbose, "show where in the source each error was made");
    st.version = app.add_flag("--version", o.version, "print the tool's and the plug-in's versions");
    app.add_option("--server", o.server,
                   fmt::format("URL (http://HOST:PORT or https://HOST:PORT) of a running `kavex-host serve` to send "
                               "{} to, or the shell's commands (default: ${}, else the service that holds the "
                               "databases, if one does)",
                               spoken_list(service_command_names(), "or"), kServerVariable));
    app.add_option("--token-file", o.token_file,
                   "file whose first line is the bearer token to send to the service (default: $KAVEX_TOKEN)");
    app.add_option("--cacert", o.cacert,
                   "PEM certificates that an https:// service's certificate must chain to (default: the system's)");
    st.shell = app.add_subcommand("shell", "Read commands from standard input, one per line");
    st.shell->add_flag("--stop-on-error", o.stop_on_error, "end at the first command that fails");
    st.serve = app.add_subcommand("serve", "Serve the storages over HTTP");
    st.serve->add_option("--listen", o.listen, "HOST:PORT to listen on (default 127.0.0.1:8000)");
    for (const NumericOption& option : kServeOptions) {
      // Checked as text before it is converted: "-5" never wraps around.
      st.serve->add_option(option.name, o.*option.value, option.help)
          ->check(CLI::Range(option.min, option.max))
          ->capture_default_str();
    }
    st.serve->add_option("--allow-host", o.http.allowed_hosts,
                         "a further name requests may give as their Host (repeatable); the listen address, "
                         "localhost and loopback addresses are always taken");
    st.serve->add_option("--auth-file", o.auth_file,
                         "file of the bearer tokens requests must carry: lines `read|write SHA256-OF-TOKEN "
                         "[expires=YYYY-MM-DDTHH:MM:SSZ] [NAME]`; read again on SIGHUP");
    st.serve->add_option("--tls-cert", o.tls_cert, "PEM certificate chain to serve HTTPS with (with --tls-key)");
    st.serve->add_option("--tls-key", o.tls_key, "PEM private key of --tls-cert");
    st.serve->add_flag("--insecure", o.http.insecure,
                       "listen on an address that is not a loopback one without TLS or without tokens");
  }
  // The catalogue's commands, a group's sub-app where its first command
  // stands.
  std::map<std::string, CLI::App*> groups;
  for (const Command& command : catalogue().commands) {
    CLI::App* parent = &app;
    if (!command.group.empty()) {
      auto& group = groups[command.group];
      if (group == nullptr) {
        const auto& all = catalogue().groups;
        const auto described = std::find_if(all.begin(), all.end(), [&](const CommandGroup& g) {
          return g.name == command.group;
        });
        group = app.add_subcommand(command.group, described == all.end() ? "" : described->help);
        group->require_subcommand(1);
      }
      parent = group;
    }
    CLI::App* sub = parent->add_subcommand(command.name, command.help);
    add_arguments(*sub, command, st.args[&command]);
    st.commands[sub] = &command;
    st.by_words[command.full_name()] = &command;
  }
  if (grammar == Grammar::kProgram) {
    st.completion = app.add_subcommand("completion", "Print the completion script of a shell (bash or zsh)");
    st.completion->add_option("SHELL", o.completion_shell, "bash or zsh")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh"}));
    st.watch = app.add_subcommand(
        "watch",
        "Print each sample routed to a key KEYEXPR includes, as it is stored, until interrupted: through the "
        "running service that holds the storages, else holding them and serving them on a loopback port as serve "
        "does, so other kavex-host commands write through it");
    st.watch->add_option("KEYEXPR", o.watch_selector, "the keys to watch")->required();
  }
  if (grammar == Grammar::kShell) {
    st.help = app.add_subcommand("help", "List the commands");
    st.exit = app.add_subcommand("exit", "End the session");
    st.exit->alias("quit");
  }
  // --version stands alone: it needs no command.
  if (st.version != nullptr) {
    app.require_subcommand(0, 1);
  }
  add_command_words(app, st.command_words);
}

CommandLine::~CommandLine() = default;

std::string CommandLine::help() const { return state_->app.help(); }

namespace {

// The examples of the faces, which are not in the catalogue.
const std::map<std::string, std::vector<Example>, std::less<>> kFaceExamples = {
    {"shell",
     {{"printf 'put a/b 1\\nlist\\n' | kavex-host shell",
       "Runs each line and prints its answer; exits 1 when a line failed (--stop-on-error: at the first)."},
      {"kavex-host shell", "On a terminal: a prompt, line editing, a history, and Tab completing commands, options "
                           "and stored keys."}}},
    {"serve",
     {{"kavex-host --config demo.json serve --listen 127.0.0.1:8000",
       "Serves the storages over HTTP; curl 'http://127.0.0.1:8000/demo/**' queries them, and the one-shot "
       "commands of other kavex-host processes go through it."}}},
    {"watch",
     {{"kavex-host watch 'demo/**'",
       "Prints a line per sample put or deleted under demo/ (by kavex-host put, the shell, or HTTP to its port) "
       "until Ctrl-C."}}},
    {"completion",
     {{"source <(kavex-host completion bash)", "Tab completion in bash for this session (zsh: completion zsh)."}}},
};

// An option's value as a usage shows it: N for a number, else the last
// word of its name ("--token-file" FILE, "--timestamp" TIMESTAMP).
std::string value_name_of(const CLI::Option& option) {
  const std::string type = option.get_type_name();
  if (type.find("INT") != std::string::npos || type.find("FLOAT") != std::string::npos) return "N";
  std::string name = option.get_lnames().empty() ? option.get_name() : option.get_lnames().front();
  name = name.substr(name.rfind('-') + 1);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

GrammarNode tree_of(const CLI::App& app, const std::map<const CLI::App*, const Command*>& commands) {
  GrammarNode node{.name = app.get_parent() == nullptr ? "" : app.get_name(), .help = app.get_description()};
  const auto found = commands.find(&app);
  if (found != commands.end()) {
    node.command = found->second;
    node.examples = node.command->examples;
  } else if (const auto face = kFaceExamples.find(node.name); face != kFaceExamples.end()) {
    node.examples = face->second;
  }
  for (const CLI::Option* option : app.get_options()) {
    GrammarNode::Word word{.name = "",
                           .help = option->get_description(),
                           .takes_value = option->get_items_expected_min() > 0,
                           .choices = {},
                           .short_name = {},
                           .required = option->get_required(),
                           .value_name = value_name_of(*option)};
    if (option->get_positional()) {
      word.name = option->get_name();
      node.positionals.push_back(std::move(word));
    } else if (!option->get_lnames().empty()) {
      word.name = "--" + option->get_lnames().front();
      if (node.command != nullptr) {
        for (const Argument& argument : node.command->arguments) {
          if (argument.name == word.name) word.choices = argument.choices;
        }
      }
      for (const auto& short_name : option->get_snames()) {
        if (short_name == "h") continue;  // --help's
        word.short_name = "-" + short_name;
        GrammarNode::Word short_word = word;
        short_word.name = word.short_name;
        short_word.short_name.clear();
        node.options.push_back(std::move(short_word));
      }
      node.options.push_back(std::move(word));
    }
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    node.commands.push_back(tree_of(*sub, commands));
  }
  return node;
}

}  // namespace

const GrammarNode* GrammarNode::find(std::string_view wanted) const {
  for (const auto& sub : commands) {
    if (sub.name == wanted) return &sub;
  }
  return nullptr;
}

const GrammarNode::Word* GrammarNode::find_option(std::string_view wanted) const {
  for (const auto& option : options) {
    if (option.name == wanted) return &option;
  }
  return nullptr;
}

GrammarNode CommandLine::tree() const { return tree_of(state_->app, state_->commands); }

namespace {

// `out` running `command` with the words in out.args, once they are
// parsed: checks what the library does not (one_of; standard input in the
// shell).
KResult<Invocation> command_invocation(Grammar grammar, Invocation out, const Command& command) {
  out.command = &command;
  if (!command.one_of.empty()) {
    const auto given = std::count_if(command.one_of.begin(), command.one_of.end(),
                                     [&](const std::string& name) { return out.args.value(name).has_value(); });
    if (given == 0) {
      return KERROR("{} is required; run with --help for the usage", spoken_list(command.one_of, "or"));
    }
    if (given > 1) {
      return KERROR("Only one of {} may be given; run with --help for the usage", spoken_list(command.one_of, "and"));
    }
  }
  if (grammar == Grammar::kShell) {
    for (const Argument& argument : command.arguments) {
      if (argument.standard_input && out.args.value(argument.name) == "-") {
        return KERROR("{} - (standard input) does not work in the shell, whose standard input is its commands: use "
                      "--file FILE",
                      argument.name);
      }
    }
  }
  return out;
}

}  // namespace

KResult<Invocation> CommandLine::parse(std::vector<std::string> words) {
  State& st = *state_;
  if (st.grammar == Grammar::kShell) {
    // The shell's lines are mostly plain: parsed here, without the library's
    // pass over the whole grammar.
    Invocation plain;
    if (const Command* command = st.plain_command(words, plain.args)) {
      return command_invocation(st.grammar, std::move(plain), *command);
    }
  }
  CLI::App& app = st.app;
  st.options = ProgramOptions{};
  for (auto& [command, args] : st.args) args.clear();
  app.clear();
  Invocation out;
  if (auto unknown = unknown_command(app, words)) {
    // --help anywhere still asks for the usage.
    if (std::find(words.begin(), words.end(), "--help") == words.end()) {
      return KERROR("{}; run with --help for the usage", unknown->message());
    }
  }
  std::reverse(words.begin(), words.end());
  try {
    app.parse(std::move(words));
  } catch (const CLI::CallForHelp& e) {
    std::ostringstream help, ignored;
    app.exit(e, help, ignored);
    out.kind = Invocation::Kind::kHelp;
    out.help = help.str();
    return out;
  } catch (const CLI::ParseError& e) {
    return KERROR("{}; run with --help for the usage", e.what());
  }
  ProgramOptions& o = st.options;
  if (st.grammar == Grammar::kProgram && o.config.empty()) o.config = from_environment(kConfigVariable);
  if (!o.config.empty()) out.host.config_path = o.config;
  if (!o.plugin.empty()) out.host.plugin_path = o.plugin;
  out.verbose = o.verbose;
  if (o.version) {
    out.kind = Invocation::Kind::kVersion;
    return out;
  }
  CLI::App* chosen_app = chosen(app);
  if (chosen_app == &app) {
    return KERROR("A command is required; the commands are: {}; run with --help for the usage",
                  fmt::join(names_of(app), ", "));
  }
  if (chosen_app == st.help) {
    out.kind = Invocation::Kind::kHelp;
    app.clear();  // else the help is the chosen command's
    out.help = app.help();
    return out;
  }
  if (chosen_app == st.exit) {
    out.kind = Invocation::Kind::kExit;
    return out;
  }
  const auto found = st.commands.find(chosen_app);
  const Command* command = found == st.commands.end() ? nullptr : found->second;
  // The shell and watch go through a service as the commands on stored data
  // do.
  const bool through_service = chosen_app == st.shell || chosen_app == st.watch ||
                               (command != nullptr && command->reach == Reach::kLocalOrService);
  if (!o.server.empty() && !through_service) {
    auto names = service_command_names();
    names.push_back("shell");
    names.push_back("watch");
    return KERROR("--server applies to {} only; run with --help for the usage", spoken_list(names, "and"));
  }
  // $KAVEX_SERVER stands for --server where --server applies, and is
  // ignored by the other commands.
  if (st.grammar == Grammar::kProgram && o.server.empty() && through_service) {
    o.server = from_environment(kServerVariable);
  }
  if (!o.server.empty()) out.server = o.server;
  if (!o.token_file.empty()) out.token_file = o.token_file;
  if (!o.cacert.empty()) out.cacert = o.cacert;
  if (chosen_app == st.shell) {
    out.kind = Invocation::Kind::kShell;
    out.stop_on_error = o.stop_on_error;
    return out;
  }
  if (chosen_app == st.watch) {
    out.kind = Invocation::Kind::kWatch;
    out.watch_selector = o.watch_selector;
    return out;
  }
  if (chosen_app == st.completion) {
    out.kind = Invocation::Kind::kCompletion;
    out.completion_shell = o.completion_shell;
    return out;
  }
  if (chosen_app == st.serve) {
    out.kind = Invocation::Kind::kServe;
    out.listen = o.listen;
    out.http = o.http;
    out.http.max_body_bytes = o.max_body_bytes;
    out.http.max_connections = o.max_connections;
    if (st.serve->count("--max-bodies-in-flight-bytes") > 0) {
      out.http.max_bodies_in_flight_bytes = o.max_bodies_in_flight_bytes;
    }
    out.http.read_timeout = std::chrono::milliseconds(o.read_timeout_ms);
    out.http.write_timeout = std::chrono::milliseconds(o.write_timeout_ms);
    out.http.idle_timeout = std::chrono::milliseconds(o.idle_timeout_ms);
    if (!o.auth_file.empty()) out.http.auth_file = o.auth_file;
    if (o.tls_cert.empty() != o.tls_key.empty()) {
      return KERROR("--tls-cert and --tls-key go together; run with --help for the usage");
    }
    if (!o.tls_cert.empty()) {
      out.http.tls_cert = o.tls_cert;
      out.http.tls_key = o.tls_key;
    }
    return out;
  }
  if (command == nullptr) return KERROR("A command is required; run with --help for the usage");
  out.args = st.args[command];
  return command_invocation(st.grammar, std::move(out), *command);
}

KResult<Invocation> parse_invocation(std::vector<std::string> words, Grammar grammar) {
  CommandLine command_line(grammar);
  return command_line.parse(std::move(words));
}

}  // namespace kavex::tool
