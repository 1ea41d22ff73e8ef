// The key-expression commands (`keyexpr ...`): pure, on their arguments.
#include <string>

#include "keyexpr/keyexpr.h"
#include "tool/command/catalogue.h"

namespace kavex::tool {
namespace {

using Kind = Argument::Kind;

// intersect and includes take plain text and return a bare answer with no room for an error, so
// their commands call this first to turn a malformed expression into a failure instead of a true
// or false. A is checked before B; when both are malformed, the error is the one for A.
KResult<void> check_both_valid(std::string_view a, std::string_view b) {
  KTRY(keyexpr::try_from(a));
  KTRY(keyexpr::try_from(b));
  return ok_result();
}

// A command on two key expressions A and B.
Command on_two(std::string name, std::string help, std::string first, std::string second, Example example,
               std::function<KResult<nlohmann::json>(std::string_view, std::string_view)> run) {
  // The two names serve both as the declared arguments and as the keys the handler looks them up
  // by, so they cannot drift apart. They are copied into .arguments and again into the lambda,
  // which outlives this call and so must not capture by reference. The views given to run point at
  // argument text, so run has to return JSON that owns its data.
  return Command{.group = "keyexpr",
                 .name = std::move(name),
                 .help = std::move(help),
                 .arguments = {{Kind::kRequired, first, ""}, {Kind::kRequired, second, ""}},
                 .examples = {std::move(example)},
                 .value = [run = std::move(run), first, second](const CommandArgs& args, HostSession&) {
                   return run(args.word(first), args.word(second));
                 }};
}

}  // namespace

void add_keyexpr_commands(Catalogue& catalogue) {
  catalogue.groups.push_back({"keyexpr", "Key-expression operations"});
  auto& commands = catalogue.commands;
  commands.push_back(Command{.group = "keyexpr",
                             .name = "validate",
                             .help = "Check that TEXT is a canonical key expression",
                             .arguments = {{Kind::kRequired, "TEXT", ""}},
                             .examples = {
                               {"kavex-host keyexpr validate 'demo/*/a'",
                                "Prints {\"ok\": true}."}},
                             .value = [](const CommandArgs& args, HostSession&) -> KResult<nlohmann::json> {
                               // There is no {"ok": false} result: text that is not a canonical
                               // key expression fails the command with the error of try_from.
                               KTRY(keyexpr::try_from(args.word("TEXT")));
                               return nlohmann::json{{"ok", true}};
                             }});
  commands.push_back(Command{.group = "keyexpr",
                             .name = "canonize",
                             .help = "Print the canonical form of TEXT",
                             .arguments = {{Kind::kRequired, "TEXT", ""}},
                             .examples = {
                               {"kavex-host keyexpr canonize 'demo/**/**'",
                                "Prints \"demo/**\"."}},
                             .value = [](const CommandArgs& args, HostSession&) -> KResult<nlohmann::json> {
                               // canonize edits a string in place and the arguments are const, so
                               // it works on a copy.
                               std::string canonical(args.word("TEXT"));
                               canonize(canonical);
                               return nlohmann::json(canonical);
                             }});
  commands.push_back(on_two("intersects", "Whether some key matches both A and B", "A", "B",
                            {"kavex-host keyexpr intersects 'demo/*/a' 'demo/example/*'", "Prints true."},
                            [](std::string_view a, std::string_view b) -> KResult<nlohmann::json> {
                              KTRY(check_both_valid(a, b));
                              return nlohmann::json(intersect(a, b));
                            }));
  commands.push_back(on_two("includes", "Whether every key matching B matches A", "A", "B",
                            {"kavex-host keyexpr includes 'demo/**' demo/a/b", "Prints true."},
                            [](std::string_view a, std::string_view b) -> KResult<nlohmann::json> {
                              KTRY(check_both_valid(a, b));
                              return nlohmann::json(includes(a, b));
                            }));
  commands.push_back(on_two("strip-prefix", "The remainders of EXPR once PREFIX is taken off", "EXPR", "PREFIX",
                            {"kavex-host keyexpr strip-prefix 'demo/a/*' demo", "Prints [\"a/*\"]."},
                            [](std::string_view expr, std::string_view prefix) -> KResult<nlohmann::json> {
                              const keyexpr ke = KTRY(keyexpr::try_from(expr));
                              const keyexpr p = KTRY(keyexpr::try_from(prefix));
                              nlohmann::json out = nlohmann::json::array();
                              // Wildcards can let a prefix come off in more than one way, so the
                              // result is an array even for a single remainder. When strip_prefix
                              // yields nothing, the loop does not run and the command prints []
                              // rather than an error.
                              for (const keyexpr remainder : ke.strip_prefix(p)) {
                                // The text is copied into an owned string, so the JSON does not
                                // depend on the expressions local to this handler.
                                out.push_back(std::string(remainder.as_str()));
                              }
                              return out;
                            }));
  commands.push_back(on_two("join", "A, \"/\" and B, canonized and validated", "A", "B",
                            {"kavex-host keyexpr join demo a/b", "Prints \"demo/a/b\"."},
                            [](std::string_view a, std::string_view b) -> KResult<nlohmann::json> {
                              const keyexpr ke = KTRY(keyexpr::try_from(a));
                              // B goes in as raw text and is not validated on its own; join judges
                              // the combined expression, and its error becomes the command's. With
                              // A demo and B a/b the result is demo/a/b.
                              const OwnedKeyExpr joined = KTRY(ke.join(b));
                              return nlohmann::json(std::string(joined.as_str()));
                            }));
}

}  // namespace kavex::tool
