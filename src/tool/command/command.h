// A command of kavex-host, described once: its name (under its group, such
// as "keyexpr"), its arguments and help, where it may run, and its run in
// this process and, for the commands a running service can carry, through
// that service; each gives one JSON value or writes a stream of output. The
// command line, the shell's grammar, their help texts and the list of
// commands that go through a service are all made from these descriptions
// (see catalogue.h); one dispatcher runs them (see dispatch.h).
//
// Thread-safety: a Command is an immutable description once built; its runs
// are as thread-safe as what they run on (one command at a time per
// HostSession).
#ifndef KAVEX_TOOL_COMMAND_COMMAND_H_
#define KAVEX_TOOL_COMMAND_COMMAND_H_

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kresult.h"
#include "tool/local/host_session.h"
#include "tool/remote/service_client.h"

namespace kavex::tool {

// One argument of a command.
struct Argument {
  enum class Kind {
    kRequired,  // a positional word that must be given
    kOptional,  // a positional word that may be left out
    kOption,    // --name VALUE
    kRequiredOption,  // --name VALUE that must be given
    kFlag,      // --name
  };
  Kind kind;
  std::string name;  // "KEY", "--timestamp"
  std::string help;  // may be empty
  // The word "-" stands for standard input (put's VALUE): refused in the
  // shell, whose standard input is its commands.
  bool standard_input = false;
  // The words an option takes, when only some are valid (--output); empty
  // for any word.
  std::vector<std::string> choices = {};
  // A one-letter form of an option ("-o"), or empty.
  std::string short_name = {};
};

// The words a command was given, by the names of its arguments.
class CommandArgs {
 public:
  // A required argument's word. REQUIRES: `name` is a kRequired or
  // kRequiredOption argument of the command, and the grammar has parsed it.
  const std::string& word(std::string_view name) const { return *values_.find(name)->second; }
  // An optional positional word or an option's value, when given.
  const std::optional<std::string>& value(std::string_view name) const;
  // Whether a flag was given.
  bool flag(std::string_view name) const;

  // Where the grammar stores what it parsed (addresses stay valid).
  std::optional<std::string>& value_slot(const std::string& name) { return values_[name]; }
  bool& flag_slot(const std::string& name) { return flags_[name]; }
  // Forgets every word and flag (before the next parse).
  void clear();

 private:
  std::map<std::string, std::optional<std::string>, std::less<>> values_;
  std::map<std::string, bool, std::less<>> flags_;
};

// Where a command may run.
enum class Reach {
  kNoStorage,        // works on no storage: always in this process
  kLocal,            // on the storages' databases: only in the process that may open them
  kLocalOrService,   // on the storages: here, or through the service that holds them
};

// A use of a command, for its manual page: the command line as typed in a
// shell (with its quoting) and what it does or prints.
struct Example {
  std::string command_line;
  std::string what;
};

struct Command {
  using Value = std::function<KResult<nlohmann::json>(const CommandArgs&, HostSession&)>;
  using Stream = std::function<KResult<void>(const CommandArgs&, HostSession&, std::ostream&, bool pretty)>;
  using RemoteValue = std::function<KResult<nlohmann::json>(const CommandArgs&, ServiceClient&)>;
  using RemoteStream = std::function<KResult<void>(const CommandArgs&, ServiceClient&, std::ostream&, bool pretty)>;

  std::string group;  // "" for a top-level command, else its group ("keyexpr")
  std::string name;   // "put", "join"
  std::string help;
  std::vector<Argument> arguments;
  // Names of arguments of which exactly one must be given (put's VALUE and
  // --file); empty for none.
  std::vector<std::string> one_of;
  // At least one, in the order the manual page shows them.
  std::vector<Example> examples;
  Reach reach = Reach::kNoStorage;
  // Exactly one of value and stream: the run in this process. A stream
  // writes complete lines as it goes (`pretty`: laid out for a terminal); its
  // error is reported after whatever it wrote.
  Value value;
  Stream stream;
  // With kLocalOrService: the same run through a service, in the same form.
  RemoteValue remote_value;
  RemoteStream remote_stream;
  // The value counts failed items (import): a non-zero "failed" makes the
  // command fail, its output printed all the same.
  bool counts_failures = false;

  // "put", or "keyexpr join".
  std::string full_name() const { return group.empty() ? name : group + " " + name; }
};

// A group of commands under one word ("keyexpr").
struct CommandGroup {
  std::string name;
  std::string help;
};

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_COMMAND_COMMAND_H_
