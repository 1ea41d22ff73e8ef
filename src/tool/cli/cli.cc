/*
 * Builds a tree of CLI11 sub-apps for the program or the shell, parses a word list against it and
 * turns the chosen leaf into an Invocation. Options write into one shared Bound, and the
 * registered closures read it when they run, not when they are parsed. CommandLine registers
 * commands once and may parse many lines, resetting Bound and the app before each. The functions
 * after it work on the result: they find a running service to send a storage command to, explain
 * why a command cannot go there, and compare configured storages with served ones.
 */
#include "tool/cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/ranges.h>

#include "core/logging.h"
#include "core/text.h"
#include "tool/command/commands.h"
#include "tool/wire/service_file.h"

namespace kavex::tool {
namespace {

// Everything the options bind to; shared by the command closures.
struct Bound {
  // CLI11 options keep references to these fields, so a Bound must stay at its address while the
  // app exists. An empty string here means the option was not given; parse() tests for that.
  std::string config, plugin, server;
  PutArgs put;
  // Several commands bind to the same field, for example text for both validate and canonize. That
  // works because one command is chosen per parse and the fields are reset in between.
  std::string key, selector, text, a, b, dir, file, hex;
  std::optional<std::string> timestamp;
  std::optional<std::string> export_file;
  // One field serves the --lines flag of both get and list, for the same reason.
  bool lines = false;  // get, list: JSON lines instead of an array
  bool match = false;  // delete: every key the expression matches
  DataInfoArgs datainfo;
  std::string listen = "127.0.0.1:8000";
  HttpSettings http;
  // The timeouts are bound as plain integers and turned back into durations by parse(). Their
  // defaults are tick counts from HttpSettings that parse() reads as milliseconds, so those fields
  // must keep that unit.
  uint64_t read_timeout_ms = static_cast<uint64_t>(HttpSettings{}.read_timeout.count());
  uint64_t write_timeout_ms = static_cast<uint64_t>(HttpSettings{}.write_timeout.count());
  uint64_t idle_timeout_ms = static_cast<uint64_t>(HttpSettings{}.idle_timeout.count());
  bool verbose = false;
  bool version = false;
  bool stop_on_error = false;
};

using Run = std::function<KResult<nlohmann::json>(HostSession&)>;
using Stream = std::function<KResult<void>(HostSession&, std::ostream&, bool pretty)>;
using Remote = std::function<KResult<nlohmann::json>(ServiceClient&)>;
using RemoteStream = std::function<KResult<void>(ServiceClient&, std::ostream&, bool pretty)>;

// The user's --lines wins over the terminal layout: with lines and pretty both true the result is
// kLines.
JsonArrayWriter::Style array_style(bool lines, bool pretty) {
  if (lines) return JsonArrayWriter::Style::kLines;
  return pretty ? JsonArrayWriter::Style::kMultiLine : JsonArrayWriter::Style::kOneLine;
}

// Each command registers its sub-app and what to run when it is chosen.
struct Registry {
  // Keyed by the sub-app's address, which parse() compares with the chosen one. The app owns the
  // sub-apps; these pointers are valid only as long as it is.
  std::vector<std::pair<CLI::App*, Run>> commands;
  std::vector<std::pair<CLI::App*, Stream>> streams;
  CLI::App* shell = nullptr;
  CLI::App* serve = nullptr;
  // Kept apart so that parse() can mark import as the command whose output counts failures.
  CLI::App* import_cmd = nullptr;
  std::set<CLI::App*> on_storages;  // the commands on stored data

  // A command added without a remote form is refused by parse() when --server is given, since
  // has_remote() is then false.
  void add(CLI::App* app, Run run) { commands.emplace_back(app, std::move(run)); }
  std::map<CLI::App*, Remote> remotes;
  std::map<CLI::App*, RemoteStream> remote_streams;

  void add_stream(CLI::App* app, Stream stream) { streams.emplace_back(app, std::move(stream)); }
  // Registers the local form in commands and the remote one under the same sub-app, so parse() can
  // hand out both and leave the choice to the caller.
  void add(CLI::App* app, Run run, Remote remote) {
    add(app, std::move(run));
    remotes.emplace(app, std::move(remote));
  }
  void add_stream(CLI::App* app, Stream stream, RemoteStream remote) {
    add_stream(app, std::move(stream));
    remote_streams.emplace(app, std::move(remote));
  }
  // A command may be remote in either of two ways, returning a value or streaming, so both maps
  // are asked.
  bool has_remote(CLI::App* app) const { return remotes.count(app) != 0 || remote_streams.count(app) != 0; }
};

// Must run before the other add_ functions: its last two loops mark everything registered so far
// as working on storages. Each closure captures the shared pointer by value, which keeps Bound
// alive after the CommandLine is gone.
void add_store_commands(CLI::App& app, const std::shared_ptr<Bound>& v, Registry& r) {
  auto* put = app.add_subcommand("put", "Store VALUE under KEY; prints \"Stored\" or \"Stale\"");
  put->add_option("KEY", v->put.key, "key expression")->required();
  put->add_option("VALUE", v->put.value, "payload")->required();
  put->add_option("--encoding", v->put.encoding, "known encoding: code 0-20 or MIME type (default 1)");
  put->add_option("--suffix", v->put.suffix, "encoding suffix");
  put->add_option("--timestamp", v->put.timestamp, "TIME/ID: decimal 64-bit time / hexadecimal source ID");
  r.add(put, [v](HostSession& s) { return run_put(s, v->put); }, [v](ServiceClient& c) { return c.put(v->put); });

  auto* del = app.add_subcommand("delete", "Delete KEY; prints \"Removed\" or \"Stale\"");
  del->add_option("KEY", v->key, "key, or with --match a key expression")->required();
  del->add_option("--timestamp", v->timestamp, "TIME/ID");
  del->add_flag("--match", v->match, "delete every stored key KEY matches; prints {\"deleted\": N}");
  // The match flag is read when the closure runs, so one sub-app covers both deletions: without
  // --match KEY goes to run_delete, with it to run_delete_matching. The remote form makes the same
  // choice.
  r.add(
      del,
      [v](HostSession& s) {
        return v->match ? run_delete_matching(s, v->key, v->timestamp) : run_delete(s, v->key, v->timestamp);
      },
      [v](ServiceClient& c) {
        return v->match ? c.remove_matching(v->key, v->timestamp) : c.remove(v->key, v->timestamp);
      });

  auto* get = app.add_subcommand("get", "Query the storages; prints the replies as they come");
  get->add_option("SELECTOR", v->selector, "KEYEXPR[?PARAMETERS]")->required();
  get->add_flag("--lines", v->lines, "one JSON reply per line instead of an array");
  // The writer is made inside the closure because the stream and the pretty flag are known only
  // when the command runs.
  r.add_stream(
      get,
      [v](HostSession& s, std::ostream& out, bool pretty) {
        JsonArrayWriter writer(out, array_style(v->lines, pretty));
        return stream_get(s, v->selector, writer);
      },
      [v](ServiceClient& c, std::ostream& out, bool pretty) {
        JsonArrayWriter writer(out, array_style(v->lines, pretty));
        return c.get(v->selector, writer);
      });

  auto* list = app.add_subcommand("list", "List every key with its timestamp, deletion markers included");
  list->add_flag("--lines", v->lines, "one JSON entry per line instead of an array");
  r.add_stream(
      list,
      [v](HostSession& s, std::ostream& out, bool pretty) {
        JsonArrayWriter writer(out, array_style(v->lines, pretty));
        return stream_list(s, writer);
      },
      [v](ServiceClient& c, std::ostream& out, bool pretty) {
        JsonArrayWriter writer(out, array_style(v->lines, pretty));
        return c.list(writer);
      });
  r.add(app.add_subcommand("status", "Show the volume's and the storages' status"),
        [](HostSession& s) { return run_status(s); }, [](ServiceClient& c) { return c.status(); });
  // Registered with a local form only, as are compact, checkpoint and export, so --server with any
  // of them is an error.
  r.add(app.add_subcommand("inspect", "Show every data-info record of every storage, decoded"),
        [](HostSession& s) { return run_inspect(s); });

  r.add(app.add_subcommand("compact", "Compact every stopped storage's database (merge its table files)"),
        [](HostSession& s) { return run_compact(s); });

  auto* checkpoint = app.add_subcommand("checkpoint", "Copy every storage's database into DIR/<storage>");
  checkpoint->add_option("DIR", v->dir, "target directory")->required();
  r.add(checkpoint, [v](HostSession& s) { return run_checkpoint(s, v->dir); });

  auto* exp = app.add_subcommand("export", "Write every stored value as JSON lines to FILE or standard output");
  exp->add_option("FILE", v->export_file, "output file (written in full, then renamed into place)");
  // With no FILE the records themselves go to the stream; with FILE they go there and the stream
  // gets only the JSON value that run_export_to_file returns. The pretty flag is ignored, so the
  // layout is the same on a terminal.
  r.add_stream(exp, [v](HostSession& s, std::ostream& out, bool) -> KResult<void> {
    if (!v->export_file) {
      KTRY(stream_export(s, out));
      return ok_result();
    }
    // Indent -1 keeps the value on one line, and the replace handler substitutes invalid UTF-8,
    // where the default handler would throw.
    out << KTRY(run_export_to_file(s, *v->export_file)).dump(-1, ' ', false,
                                                              nlohmann::json::error_handler_t::replace)
        << std::endl;
    return ok_result();
  });

  auto* imp = app.add_subcommand("import", "Ingest the JSON lines of FILE (as written by export)");
  imp->add_option("FILE", v->file, "input file")->required();
  r.import_cmd = imp;
  // Both forms are told whether standard error is a terminal, tested when the command runs.
  r.add(
      imp, [v](HostSession& s) { return run_import(s, v->file, ::isatty(STDERR_FILENO) == 1); },
      [v](ServiceClient& c) { return c.import(v->file, ::isatty(STDERR_FILENO) == 1); });

  // Every command added here works on the storages.
  for (const auto& [sub, run] : r.commands) r.on_storages.insert(sub);
  // Runs over both lists, since get, list and export are in streams and would otherwise be missed.
  // service_for() looks for a service only for members of this set.
  for (const auto& [sub, stream] : r.streams) r.on_storages.insert(sub);
}

// These commands compute on their arguments alone: the closures ignore the session, and being
// absent from on_storages they never cause a search for a service.
void add_keyexpr_commands(CLI::App& app, const std::shared_ptr<Bound>& v, Registry& r) {
  auto* ke = app.add_subcommand("keyexpr", "Key-expression operations");
  // "keyexpr" by itself is not a command; the parser demands exactly one operation after it.
  ke->require_subcommand(1);
  auto* validate = ke->add_subcommand("validate", "Check that TEXT is a canonical key expression");
  validate->add_option("TEXT", v->text)->required();
  r.add(validate, [v](HostSession&) { return keyexpr_validate(v->text); });
  auto* canon = ke->add_subcommand("canonize", "Print the canonical form of TEXT");
  canon->add_option("TEXT", v->text)->required();
  r.add(canon, [v](HostSession&) { return keyexpr_canonize(v->text); });
  auto* inter = ke->add_subcommand("intersects", "Whether some key matches both A and B");
  inter->add_option("A", v->a)->required();
  inter->add_option("B", v->b)->required();
  r.add(inter, [v](HostSession&) { return keyexpr_intersects(v->a, v->b); });
  auto* incl = ke->add_subcommand("includes", "Whether every key matching B matches A");
  incl->add_option("A", v->a)->required();
  incl->add_option("B", v->b)->required();
  // The order of arguments matters here, unlike in intersects: A is the expression that must cover
  // B.
  r.add(incl, [v](HostSession&) { return keyexpr_includes(v->a, v->b); });
  auto* strip = ke->add_subcommand("strip-prefix", "The remainders of EXPR once PREFIX is taken off");
  strip->add_option("EXPR", v->a)->required();
  strip->add_option("PREFIX", v->b)->required();
  r.add(strip, [v](HostSession&) { return keyexpr_strip_prefix(v->a, v->b); });
  auto* join = ke->add_subcommand("join", "A, \"/\" and B, canonized and validated");
  join->add_option("A", v->a)->required();
  join->add_option("B", v->b)->required();
  r.add(join, [v](HostSession&) { return keyexpr_join(v->a, v->b); });
}

void add_datainfo_commands(CLI::App& app, const std::shared_ptr<Bound>& v, Registry& r) {
  auto* di = app.add_subcommand("datainfo", "Data-info record operations");
  di->require_subcommand(1);
  auto* decode = di->add_subcommand("decode", "Decode a record given in hexadecimal");
  decode->add_option("HEX", v->hex)->required();
  r.add(decode, [v](HostSession&) { return datainfo_decode(v->hex); });
  auto* encode = di->add_subcommand("encode", "Encode a record; prints its bytes in hexadecimal");
  encode->add_option("--encoding", v->datainfo.encoding, "code 0-20 or MIME type (default 1, or 0 if deleted)");
  encode->add_option("--suffix", v->datainfo.suffix, "encoding suffix");
  // Required here, whereas put and delete leave their timestamp optional.
  encode->add_option("--timestamp", v->datainfo.timestamp, "TIME/ID")->required();
  encode->add_flag("--deleted", v->datainfo.deleted, "a deletion marker");
  r.add(encode, [v](HostSession&) { return datainfo_encode(v->datainfo); });
}

// The deepest chosen sub-app (e.g. "keyexpr" -> "join").
CLI::App* chosen(CLI::App& app) {
  // Called without a filter, get_subcommands() returns only the sub-apps met in the last parse.
  // Each level admits at most one, so front() is the choice: for "keyexpr join x y" the walk goes
  // from the top app to keyexpr to join. With no command given the result is the app itself, which
  // parse() tests for.
  CLI::App* current = &app;
  while (!current->get_subcommands().empty()) current = current->get_subcommands().front();
  return current;
}

// The names of the sub-apps of `app`, in the order they were added.
std::vector<std::string> names_of(const CLI::App& app) {
  std::vector<std::string> names;
  // The filter that accepts everything is needed to get the registered sub-apps; without a filter
  // only the parsed ones would be returned.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  return names;
}

// The first word that stands where a command name must, when it names none:
// the first word that is not an option (nor the value of one) at the top,
// and the word after "keyexpr" or "datainfo".
std::optional<KError> unknown_command(const CLI::App& app, const std::vector<std::string>& words) {
  // The level whose names the next word must match; it moves down when a word names a group such
  // as keyexpr. For "--config f.json pt", the first word makes the loop skip f.json, and pt,
  // naming nothing at the top, yields the error.
  const CLI::App* level = &app;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.starts_with("-")) {
      // An option that takes a value takes the next word (unless given as --name=value).
      const CLI::Option* option = level->get_option_no_throw(word.substr(0, word.find('=')));
      // Flags expect no items, so the word after them is still examined. An option not known at
      // this level is passed over alone and left for the parser to report.
      if (option != nullptr && option->get_items_expected_min() > 0 && word.find('=') == std::string::npos) ++i;
      continue;
    }
    const CLI::App* sub = nullptr;
    for (const CLI::App* candidate : level->get_subcommands([](const CLI::App*) { return true; })) {
      // check_name() also accepts aliases, so "quit" finds the exit command.
      if (candidate->check_name(word)) sub = candidate;
    }
    if (sub == nullptr) {
      std::string list;
      for (const auto& name : names_of(*level)) list += (list.empty() ? "" : ", ") + name;
      const std::string where = level == &app ? "" : " " + level->get_name();
      return KERROR("Unknown command {}{}; the commands are: {}", quoted_form(word), where, list);
    }
    // A sub-app with sub-apps of its own needs another command word. Otherwise the command is
    // found, and the words after it are its arguments, which are not checked here.
    if (!sub->get_subcommands([](const CLI::App*) { return true; }).empty()) {
      level = sub;
      continue;
    }
    return std::nullopt;
  }
  // The words ran out before a leaf command, as with an empty list or "keyexpr" alone; the parser
  // and parse() deal with that.
  return std::nullopt;
}

}  // namespace

// Members are destroyed in reverse order, so the app, whose options refer into Bound, goes before
// its Bound pointer does. The sub-app pointers stay null in the grammar that lacks the command,
// and since chosen() never returns null, comparing with them is then simply false.
struct CommandLine::State {
  explicit State(Grammar g)
      : grammar(g),
        app(g == Grammar::kProgram ? "Runs the RocksDB storage plug-in without a router" : "",
            g == Grammar::kProgram ? "kavex-host" : "") {}

  Grammar grammar;
  std::shared_ptr<Bound> v = std::make_shared<Bound>();
  CLI::App app;
  Registry registry;
  CLI::Option* version = nullptr;
  CLI::App* help = nullptr;
  CLI::App* exit = nullptr;
};

// Registers everything once. The order of registration is also the order in which names_of() lists
// the commands in error messages.
CommandLine::CommandLine(Grammar grammar) : state_(std::make_unique<State>(grammar)) {
  CLI::App& app = state_->app;
  const auto& v = state_->v;
  Registry& registry = state_->registry;
  app.require_subcommand(1);
  if (grammar == Grammar::kProgram) {
    app.add_option("--config", v->config, "JSON configuration file (default: one storage on **)");
    app.add_option("--plugin", v->plugin,
                   "storage plug-in library (default: next to the executable, else ../lib/kavex/ from it)");
    app.add_flag("--verbose", v->verbose, "show where in the source each error was made");
    state_->version = app.add_flag("--version", v->version, "print the tool's and the plug-in's versions");
    app.add_option("--server", v->server,
                   "URL (http://HOST:PORT) of a running `kavex-host serve` to send put, delete, get, list, "
                   "status or import to, or the shell's commands (default: the service that holds the databases, if one "
                   "does)");
    registry.shell = app.add_subcommand("shell", "Read commands from standard input, one per line");
    registry.shell->add_flag("--stop-on-error", v->stop_on_error, "end at the first command that fails");
    registry.serve = app.add_subcommand("serve", "Serve the storages over HTTP");
    registry.serve->add_option("--listen", v->listen, "HOST:PORT to listen on (default 127.0.0.1:8000)");
    // capture_default_str() records the bound field's present value as the default shown in the
    // help, so Bound must already hold its defaults here.
    registry.serve->add_option("--max-body-bytes", v->http.max_body_bytes, "longest request body; longer: 413")
        ->capture_default_str();
    registry.serve->add_option("--read-timeout-ms", v->read_timeout_ms, "longest wait for a request's next bytes")
        ->capture_default_str();
    registry.serve->add_option("--write-timeout-ms", v->write_timeout_ms, "longest wait to write a reply")
        ->capture_default_str();
    registry.serve->add_option("--idle-timeout-ms", v->idle_timeout_ms,
                               "longest wait for the next request on a kept-alive connection (whole seconds)")
        ->capture_default_str();
    // Zero is rejected by the parser, so a parsed thread count is at least 1.
    registry.serve->add_option("--threads", v->http.threads, "connections served at once")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
  }
  // Goes first of the three, because it marks all commands registered up to its end as storage
  // commands.
  add_store_commands(app, v, registry);
  add_keyexpr_commands(app, v, registry);
  add_datainfo_commands(app, v, registry);
  if (grammar == Grammar::kShell) {
    // In the shell, help and ending the session are commands of their own; parse() recognises them
    // by these pointers, as they have no entry in the Registry.
    state_->help = app.add_subcommand("help", "List the commands");
    state_->exit = app.add_subcommand("exit", "End the session");
    state_->exit->alias("quit");
  }
  // --version stands alone: it needs no command.
  if (state_->version != nullptr) {
    // Relaxes the rule of exactly one command set above to at most one. The parser then accepts a
    // line with no command, so parse() has to reject it itself when --version is absent.
    app.require_subcommand(0, 1);
  }
}

// Defined here because the unique_ptr needs the complete State to delete it.
CommandLine::~CommandLine() = default;

std::string CommandLine::help() const { return state_->app.help(); }

KResult<Invocation> CommandLine::parse(std::vector<std::string> words) {
  // An Invocation's closures read the Bound that this CommandLine shares, so a later parse changes
  // what an earlier Invocation would run with: run one before parsing the next.
  State& st = *state_;
  CLI::App& app = st.app;
  *st.v = Bound{};
  // Forgets which sub-apps and options the previous words chose, as the line above does for their
  // values. Bound is assigned in place, not replaced, because the options refer to its fields.
  app.clear();
  Invocation out;
  // Runs ahead of the parser so that a misspelled command gets a message listing the valid names.
  if (auto unknown = unknown_command(app, words)) {
    // --help anywhere still asks for the usage.
    if (std::find(words.begin(), words.end(), "--help") == words.end()) {
      return KERROR("{}; run with --help for the usage", unknown->message());
    }
  }
  // CLI11 takes a vector of arguments in reverse order, consuming it from the back.
  std::reverse(words.begin(), words.end());
  try {
    app.parse(std::move(words));
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp derives from ParseError, so it has to be caught first or a request for help
    // would be reported as a failure. exit() writes the text into the string stream instead of
    // standard output.
    std::ostringstream help, ignored;
    app.exit(e, help, ignored);
    out.kind = Invocation::Kind::kHelp;
    out.help = help.str();
    return out;
  } catch (const CLI::ParseError& e) {
    return KERROR("{}; run with --help for the usage", e.what());
  }
  const Bound& v = *st.v;
  // Set only when given, so that otherwise HostOptions keeps its own default. An empty argument
  // counts as not given.
  if (!v.config.empty()) out.host.config_path = v.config;
  if (!v.plugin.empty()) out.host.plugin_path = v.plugin;
  out.verbose = v.verbose;
  // Takes precedence over a command on the same line, and comes after the host options so that
  // --plugin and --config still reach the caller.
  if (v.version) {
    out.kind = Invocation::Kind::kVersion;
    return out;
  }
  CLI::App* command = chosen(app);
  // Happens in the program grammar, where the parser lets zero commands through.
  if (command == &app) {
    return KERROR("A command is required; the commands are: {}; run with --help for the usage",
                  fmt::join(names_of(app), ", "));
  }
  if (command == st.help) {
    out.kind = Invocation::Kind::kHelp;
    app.clear();  // else the help is the chosen command's
    out.help = app.help();
    return out;
  }
  if (command == st.exit) {
    out.kind = Invocation::Kind::kExit;
    return out;
  }
  // The shell has no remote form itself but is let through, as it hands the server on. "--server
  // URL compact" ends here, and so does any keyexpr or datainfo command.
  if (!v.server.empty() && !st.registry.has_remote(command) && command != st.registry.shell) {
    return KERROR("--server applies to put, delete, get, list, status, import and shell only; run with --help for the usage");
  }
  if (!v.server.empty()) out.server = v.server;
  // Filled in even without --server, because service_for() may still find a service that holds the
  // databases.
  if (const auto remote = st.registry.remotes.find(command); remote != st.registry.remotes.end()) {
    out.remote = remote->second;
  }
  if (const auto remote = st.registry.remote_streams.find(command); remote != st.registry.remote_streams.end()) {
    out.remote_stream = remote->second;
  }
  if (command == st.registry.shell) {
    out.kind = Invocation::Kind::kShell;
    out.stop_on_error = v.stop_on_error;
    return out;
  }
  if (command == st.registry.serve) {
    out.kind = Invocation::Kind::kServe;
    out.listen = v.listen;
    // The whole struct is copied first, bringing max_body_bytes and threads; the three timeouts
    // must be set afterwards or the copy would overwrite them.
    out.http = v.http;
    out.http.read_timeout = std::chrono::milliseconds(v.read_timeout_ms);
    out.http.write_timeout = std::chrono::milliseconds(v.write_timeout_ms);
    out.http.idle_timeout = std::chrono::milliseconds(v.idle_timeout_ms);
    return out;
  }
  // The leaf's own name: "keyexpr join" gives "join".
  out.name = command->get_name();
  out.on_storages = st.registry.on_storages.count(command) != 0;
  // Pointers are compared, not names, so leaves of different groups could share a name. The
  // closure is copied, since the registry must keep its own for later parses.
  for (auto& [sub, run] : st.registry.commands) {
    if (sub == command) {
      out.run = run;
      out.counts_failures = sub == st.registry.import_cmd;
      return out;
    }
  }
  for (auto& [sub, stream] : st.registry.streams) {
    if (sub == command) {
      out.stream = stream;
      return out;
    }
  }
  // Reached by a sub-app that was added to the app but never passed to add() or add_stream().
  return KERROR("A command is required; run with --help for the usage");
}

// True only for import's output with a non-zero "failed" number: {"failed": 2} gives true, while
// {"failed": 0}, a missing member or a value that is not an object gives false.
bool output_reports_failures(const Invocation& invocation, const nlohmann::json& output) {
  if (!invocation.counts_failures || !output.is_object()) return false;
  const auto failed = output.find("failed");
  // The type is tested first because a string or null would also compare unequal to 0.
  return failed != output.end() && failed->is_number() && *failed != 0;
}

// The CommandLine ends with this call, yet the returned closures stay usable: they share ownership
// of the Bound they read.
KResult<Invocation> parse_invocation(std::vector<std::string> words, Grammar grammar) {
  CommandLine command_line(grammar);
  return command_line.parse(std::move(words));
}

// An empty result means no service is involved and the command can run on the session. An explicit
// server is used without asking route_storage_command(), and its route carries no database;
// not_through_service() relies on that difference.
KResult<std::optional<ServiceRoute>> find_service(HostSession& session, const std::optional<std::string>& server,
                                                  const std::optional<std::filesystem::path>& config_path) {
  std::optional<ServiceRoute> found;
  if (server) {
    found.emplace(ServiceRoute{KTRY(ServiceClient::connect(*server)), std::nullopt});
  } else {
    const CommandRoute route = KTRY(route_storage_command(session));
    if (!route.service_url) return found;
    found.emplace(ServiceRoute{KTRY(ServiceClient::connect(*route.service_url, route.service_pid)), route.database});
  }
  if (config_path) {
    // The service runs the commands on its own storages: say so when the
    // user's configuration describes others. A service that does not answer
    // is reported by the command itself.
    const HostConfig* config = KTRY(session.config());
    // The comparison only warns and never changes the route. It costs one status request on each
    // call with a configuration path, and a failed request counts as no differences.
    const auto status = found->client.status();
    const auto differences = status.ok() ? storage_differences(*config, *status) : std::nullopt;
    if (differences) {
      const auto& pid = found->client.pid();
      logger("kavex_host")
          ->warn("--config {} does not match the storages of the service at {}{}, which runs the commands: {}",
                 quoted_form(config_path->string()), found->client.url(),
                 pid ? fmt::format(" (pid {})", *pid) : std::string(), *differences);
    }
  }
  return found;
}

// Commands that do not touch storages return at once, without connecting anywhere or loading the
// configuration.
KResult<std::optional<ServiceRoute>> service_for(const Invocation& invocation, HostSession& session) {
  if (!invocation.on_storages) return std::optional<ServiceRoute>();
  return find_service(session, invocation.server, invocation.host.config_path);
}

KError not_through_service(std::string_view command, const ServiceRoute& route) {
  const auto& pid = route.client.pid();
  // A database is present only when the service was found through it, and the process ID may be
  // unknown. With both, the message can name what to stop; otherwise it advises dropping --server.
  if (route.database && pid) {
    return KERROR("{} does not go through the service at {} (pid {}), which holds the database {}: stop that "
                  "service to run {}",
                  command, route.client.url(), *pid, quoted_form(route.database->string()), command);
  }
  return KERROR("{} does not go through a service: run it without --server once the service at {} is stopped",
                command, route.client.url());
}

// Compares by storage name in both directions and returns one text joined with "; ", or nothing
// when all agree.
std::optional<std::string> storage_differences(const HostConfig& config, const nlohmann::json& service_status) {
  // Stands in when the status has no usable "storages" object, so each configured storage is then
  // reported as only in --config. Static, since served points to it.
  static const nlohmann::json kNoStorages = nlohmann::json::object();
  const nlohmann::json* served = &kNoStorages;
  // contains() must come before the lookup, because operator[] on a const json may not be given a
  // missing key.
  if (service_status.is_object() && service_status.contains("storages") && service_status["storages"].is_object()) {
    served = &service_status["storages"];
  }
  auto shown = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::vector<std::string> differences;
  std::set<std::string> configured;
  for (const auto& storage : config.storages) {
    // Recorded before any continue, so the last loop reports only names the configuration lacks.
    configured.insert(storage.name);
    const auto there = served->find(storage.name);
    if (there == served->end()) {
      differences.push_back(fmt::format("storage {} only in --config", quoted_form(storage.name)));
      continue;
    }
    const nlohmann::json here = storage.to_json_value();
    if (here == *there) continue;
    // Member by member, in name order, "none" for a member one side lacks.
    std::set<std::string> members;
    // The set merges the member names of both sides, so a member present on just one of them is
    // compared too.
    for (const auto& [member, value] : here.items()) members.insert(member);
    if (there->is_object()) {
      for (const auto& [member, value] : there->items()) members.insert(member);
    }
    for (const auto& member : members) {
      // A missing member reads as null, so absent and null count as equal. With {"x": 1, "y":
      // true} here and {"x": 2} there, the entries are "x 1 in --config, 2 in the service" and "y
      // true in --config, none in the service".
      const nlohmann::json mine = here.value(member, nlohmann::json());
      // value() throws on anything but an object, hence the test; a served entry of another type
      // reads as lacking every member.
      const nlohmann::json theirs = there->is_object() ? there->value(member, nlohmann::json()) : nlohmann::json();
      if (mine == theirs) continue;
      differences.push_back(fmt::format("storage {}: {} {} in --config, {} in the service", quoted_form(storage.name),
                                        member, mine.is_null() ? "none" : shown(mine),
                                        theirs.is_null() ? "none" : shown(theirs)));
    }
  }
  for (const auto& [name, value] : served->items()) {
    if (configured.count(name) == 0) {
      differences.push_back(fmt::format("storage {} only in the service", quoted_form(name)));
    }
  }
  if (differences.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(differences, "; "));
}

}  // namespace kavex::tool
