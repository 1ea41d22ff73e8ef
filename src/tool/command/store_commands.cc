// The commands on stored data: put, delete, get, list, status, checkpoint,
// export and import go through a running service too; inspect and compact
// work on the databases here only.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/text.h"
#include "tool/command/catalogue.h"
#include "tool/local/database_files.h"
#include "tool/local/store.h"
#include "tool/serve/http_settings.h"
#include "tool/wire/json.h"

namespace kavex::tool {
namespace {

using Kind = Argument::Kind;

// A value read from a file or standard input may be as long as a request
// body the service takes by default.
constexpr size_t kMaxValueBytes = HttpSettings{}.max_body_bytes;

// Reads all of `in` (named `name` in errors), up to kMaxValueBytes.
KResult<std::string> read_value(std::FILE* in, const std::string& name) {
  // Collects the bytes as they are, zero bytes included, because each append passes a length.
  // Empty input gives an empty value, not an error.
  std::string value;
  char buffer[1 << 16];
  while (true) {
    // fread keeps reading until the buffer is full, so a slow pipe that delivers small pieces does
    // not look like the end of the input. A short count means end of file or an error.
    const size_t n = std::fread(buffer, 1, sizeof buffer, in);
    value.append(buffer, n);
    // The check runs inside the loop so that an endless input is refused early: at most one
    // 65536-byte buffer is held beyond the limit. A value of exactly kMaxValueBytes is accepted.
    if (value.size() > kMaxValueBytes) {
      return KERROR("The value from {} is longer than {} bytes, the longest a put takes", name, kMaxValueBytes);
    }
    // An input whose length is a multiple of the buffer needs one more round: 131072 bytes arrive
    // as two full reads, then a read of 0 bytes ends the loop.
    if (n < sizeof buffer) break;
  }
  // The loop ends the same way on end of file and on a read error. Without this check, a value cut
  // short by an error would be stored as if it were whole.
  if (std::ferror(in) != 0) return KERROR("Failed to read {}: {}", name, std::strerror(errno));
  return value;
}

// The value of a put: VALUE, the contents of --file FILE, or standard input
// for VALUE "-" (the grammar gives exactly one of VALUE and --file).
KResult<std::string> put_value(const CommandArgs& args) {
  const auto& file = args.value("--file");
  if (!file) {
    // The dereference relies on the .one_of entry of the put command, which guarantees VALUE when
    // --file is absent. Dropping that entry would make this undefined behaviour for a put with
    // neither.
    const std::string& word = *args.value("VALUE");
    // A lone dash is never taken literally here; to store the one character "-", supply it through
    // --file or standard input.
    if (word != "-") return word;
    return read_value(stdin, "standard input");
  }
  const std::string name = quoted_form(*file);
  // The unique_ptr closes the file on every return path, including a failed read, and does not
  // call fclose when fopen gave null. The quoted name is prepared beforehand so that nothing comes
  // between fopen and the reading of errno.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file->c_str(), "rb"), &std::fclose);
  if (!in) return KERROR("Failed to open {}: {}", name, std::strerror(errno));
  return read_value(in.get(), name);
}

// Shared by the local and the remote put, so the payload is read in this process either way:
// --file names a file on the user's machine even when a service stores the value. Encoding, suffix
// and timestamp are passed on as the user's text, not parsed here.
KResult<PutArgs> put_args(const CommandArgs& args) {
  std::string value = KTRY(put_value(args));
  return PutArgs{.key = args.word("KEY"),
                 .value = std::move(value),
                 .encoding = args.value("--encoding"),
                 .suffix = args.value("--suffix"),
                 .timestamp = args.value("--timestamp")};
}

// The fields stay as typed, and absent options stay empty. The local list turns them into a
// ListFilter with parse_list_args, while the remote list hands them to the client unchanged.
ListArgs list_args(const CommandArgs& args) {
  return ListArgs{.key_expr = args.value("KEYEXPR"),
                  .limit = args.value("--limit"),
                  .after = args.value("--after"),
                  .count = args.flag("--count")};
}

// The --output option of the commands that print an array.
Argument output_argument() {
  // get and list share this definition. The accepted names come from output_format_names(), but
  // the help text spells them out by hand, so a change to the formats has to be made in both
  // places.
  return Argument{.kind = Kind::kOption,
                  .name = "--output",
                  .help = "json (an array), lines (JSON lines), table or value (the bare values, one per line); "
                          "default: table on a terminal, else json",
                  .choices = output_format_names(),
                  .short_name = "-o"};
}

// The writer of an array command's output: as --output says, else as
// --lines says, else the default (a table on a terminal).
JsonArrayWriter array_writer(const CommandArgs& args, std::ostream& out, bool pretty, const ElementView& view) {
  // --lines counts only when --output is absent: with --output table --lines, the output is a
  // table. The option is copied because the shorthand may fill it in.
  std::optional<std::string> format = args.value("--output");
  if (!format && args.flag("--lines")) format = "lines";
  // The writer receives the address of the view, not a copy, so callers must pass a view that
  // outlives the writer.
  return JsonArrayWriter(out, output_style(format, pretty), &view);
}

// list --count's output: {"count": N}, or N alone with --output value.
void write_count(const CommandArgs& args, const nlohmann::json& count, std::ostream& out, bool pretty) {
  // An absent --output compares unequal to "value" and takes the other branch, as do json, lines
  // and table: a count is a single object, so those formats do not change it. For a count of 12,
  // value prints 12 and the rest print {"count": 12}.
  if (args.value("--output") == "value") {
    out << json_text(count.value("count", nlohmann::json())) << std::endl;
  } else {
    out << json_text(count, pretty) << std::endl;
  }
}

// The progress bar of an import: drawn when a person watches standard error.
bool progress_shown() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace

void add_store_commands(Catalogue& catalogue) {
  auto& commands = catalogue.commands;
  // .one_of makes the grammar demand exactly one of VALUE and --file, which put_value depends on.
  // The 64 MiB in the help is plain text, whereas the limit enforced is kMaxValueBytes, taken from
  // HttpSettings; a change to that default needs the help changed too.
  commands.push_back(Command{
      .name = "put",
      .help = "Store VALUE (or the contents of --file FILE, or standard input for -) under KEY; prints "
              "\"Stored\" or \"Stale\"",
      .arguments = {{Kind::kRequired, "KEY", "key expression"},
                    {Kind::kOptional, "VALUE", "payload; - reads it from standard input", /*standard_input=*/true},
                    {Kind::kOption, "--file", "read the payload from FILE (up to 64 MiB)"},
                    {Kind::kOption, "--encoding", "known encoding: code 0-20 or MIME type (default 1)"},
                    {Kind::kOption, "--suffix", "encoding suffix"},
                    {Kind::kOption, "--timestamp", "TIME/ID: decimal 64-bit time / hexadecimal source ID"}},
      .one_of = {"VALUE", "--file"},
      .examples = {
        {"kavex-host put demo/example/a/b hello",
         "Stores \"hello\"; prints \"Stored\"."},
        {"kavex-host put demo/example/a/c '{\"n\": 1}' --encoding application/json",
         "A JSON value."},
        {"kavex-host put demo/example/a/b older --timestamp 1/1",
         "Prints \"Stale\": older than what is stored."},
        {"kavex-host put demo/example/a/d later --timestamp 2026-12-20T11:13:40.5Z",
         "At a time given in RFC 3339."},
        {"gzip -c report.txt | kavex-host put demo/report -",
         "The payload from standard input, as application/octet-stream (--file FILE reads a file)."}},
      .reach = Reach::kLocalOrService,
      .value = [](const CommandArgs& args, HostSession& session) -> KResult<nlohmann::json> {
        // The payload is read in full before run_put is called, so an unreadable file or an
        // oversized value fails without a write.
        return run_put(session, KTRY(put_args(args)));
      },
      .remote_value = [](const CommandArgs& args, ServiceClient& client) -> KResult<nlohmann::json> {
        return client.put(KTRY(put_args(args)));
      },
  });
  commands.push_back(Command{
      .name = "delete",
      .help = "Delete KEY; prints \"Removed\" or \"Stale\"",
      .arguments = {{Kind::kRequired, "KEY", "key, or with --match a key expression"},
                    {Kind::kOption, "--timestamp", "TIME/ID"},
                    {Kind::kFlag, "--match", "delete every stored key KEY matches; prints {\"deleted\": N}"}},
      .examples = {
        {"kavex-host delete demo/example/a/c",
         "Leaves a deletion marker; prints \"Removed\"."},
        {"kavex-host delete --match 'demo/example/**'",
         "Deletes every stored key the expression matches; prints {\"deleted\": N}."}},
      .reach = Reach::kLocalOrService,
      .value =
          [](const CommandArgs& args, HostSession& session) {
            // --match changes the shape of the result as well as the meaning of KEY: an object
            // with the number deleted instead of "Removed" or "Stale". The optional --timestamp
            // applies to both forms.
            return args.flag("--match") ? run_delete_matching(session, args.word("KEY"), args.value("--timestamp"))
                                        : run_delete(session, args.word("KEY"), args.value("--timestamp"));
          },
      .remote_value =
          [](const CommandArgs& args, ServiceClient& client) {
            return args.flag("--match") ? client.remove_matching(args.word("KEY"), args.value("--timestamp"))
                                        : client.remove(args.word("KEY"), args.value("--timestamp"));
          },
  });
  commands.push_back(Command{
      .name = "get",
      .help = "Query the storages; prints the replies as they come",
      .arguments = {{Kind::kRequired, "SELECTOR", "KEYEXPR[?PARAMETERS]"},
                    output_argument(),
                    {Kind::kFlag, "--lines", "one JSON reply per line instead of an array (--output lines)"}},
      .examples = {
        {"kavex-host get 'demo/example/a/*'",
         "The values under demo/example/a, with their encodings and timestamps."},
        {"kavex-host get demo/report --output value | gunzip",
         "The bare payload bytes."}},
      .reach = Reach::kLocalOrService,
      .stream =
          [](const CommandArgs& args, HostSession& session, std::ostream& out, bool pretty) {
            // Streaming through a writer lets replies be printed as they arrive instead of being
            // gathered into one JSON value. The remote half builds its writer in the same way, so
            // the output options behave alike on both routes.
            JsonArrayWriter writer = array_writer(args, out, pretty, reply_view());
            return stream_get(session, args.word("SELECTOR"), writer);
          },
      .remote_stream =
          [](const CommandArgs& args, ServiceClient& client, std::ostream& out, bool pretty) {
            JsonArrayWriter writer = array_writer(args, out, pretty, reply_view());
            return client.get(args.word("SELECTOR"), writer);
          },
  });
  commands.push_back(Command{
      .name = "list",
      .help = "List the keys with their timestamps, deletion markers included",
      .arguments = {{Kind::kOptional, "KEYEXPR", "only the keys it includes (default **)"},
                    {Kind::kOption, "--limit", "at most N entries, in key order (a page)"},
                    {Kind::kOption, "--after", "only the keys after KEY in byte order: the page after KEY"},
                    {Kind::kFlag, "--count", "print {\"count\": N} instead of the entries (N with --output value)"},
                    output_argument(),
                    {Kind::kFlag, "--lines", "one JSON entry per line instead of an array (--output lines)"}},
      .examples = {
        {"kavex-host list",
         "Every key with its timestamp and storage; a deletion marker has \"deleted\": true."},
        {"kavex-host list 'demo/**' --limit 100 --after demo/k",
         "The next page of 100 keys after demo/k."},
        {"kavex-host list 'demo/**' --count",
         "Prints {\"count\": N}."}},
      .reach = Reach::kLocalOrService,
      .stream =
          [](const CommandArgs& args, HostSession& session, std::ostream& out, bool pretty) -> KResult<void> {
            // Parsing comes before session.storages(), so a bad --limit or key expression is
            // reported without this handler opening the storages.
            const ListFilter filter = KTRY(parse_list_args(list_args(args)));
            // Counting returns before an array writer is made, because write_count prints one
            // object or number rather than an array.
            if (filter.count) {
              StorageManager* manager = KTRY(session.storages());
              const size_t count = KTRY(count_entries(session.runtime(), *manager, filter));
              write_count(args, {{"count", count}}, out, pretty);
              return ok_result();
            }
            JsonArrayWriter writer = array_writer(args, out, pretty, entry_view());
            return stream_list(session, filter, writer);
          },
      .remote_stream =
          [](const CommandArgs& args, ServiceClient& client, std::ostream& out, bool pretty) -> KResult<void> {
            const ListArgs asked = list_args(args);
            // The count is asked of the service, so the entries are not fetched just to be counted
            // here.
            if (asked.count) {
              write_count(args, KTRY(client.count(asked)), out, pretty);
              return ok_result();
            }
            JsonArrayWriter writer = array_writer(args, out, pretty, entry_view());
            return client.list(asked, writer);
          },
  });
  // The remote half makes the same client.status() call that find_service uses to compare the
  // service's storages with --config, so a change to its "storages" object affects that warning
  // too.
  commands.push_back(Command{
      .name = "status",
      .help = "Show the volume's and the storages' status",
      .examples = {
        {"kavex-host status",
         "The volume's and each storage's status."}},
      .reach = Reach::kLocalOrService,
      .value = [](const CommandArgs&, HostSession& session) { return run_status(session); },
      .remote_value = [](const CommandArgs&, ServiceClient& client) { return client.status(); },
  });
  // With a service in use, run_command answers with not_through_service, which tells the user to
  // stop the service or drop --server. The records are returned as one JSON value, so the whole
  // result is built before it is printed, unlike list.
  commands.push_back(Command{
      .name = "inspect",
      .help = "Show every data-info record of every storage, decoded",
      .examples = {
        {"kavex-host inspect",
         "The raw data-info records of every storage, decoded."}},
      .reach = Reach::kLocal,
      .value = [](const CommandArgs&, HostSession& session) { return run_inspect(session); },
  });
  // Compaction works on the database files from this process, so it is kLocal and has no remote
  // half: a service holding the databases must be stopped first.
  commands.push_back(Command{
      .name = "compact",
      .help = "Compact every stopped storage's database (merge its table files)",
      .examples = {
        {"kavex-host compact",
         "Merges the table files that short runs left."}},
      .reach = Reach::kLocal,
      .value = [](const CommandArgs&, HostSession& session) { return run_compact(session); },
  });
  // The remote half sends DIR as typed, so the path is resolved where the service runs, not in the
  // user's working directory. This differs from export, whose FILE is written by this process on
  // both routes.
  commands.push_back(Command{
      .name = "checkpoint",
      .help = "Copy every storage's database into DIR/<storage> (DIR new or empty)",
      .arguments = {{Kind::kRequired, "DIR", "target directory"}},
      .examples = {
        {"kavex-host checkpoint /backup/2026-12-20",
         "A copy of each storage's database in /backup/2026-12-20/STORAGE, which a \"read_only\": true storage "
         "can serve; while serve runs, made by the service, on its machine."}},
      .reach = Reach::kLocalOrService,
      .value = [](const CommandArgs& args, HostSession& session) { return run_checkpoint(session, args.word("DIR")); },
      .remote_value = [](const CommandArgs& args,
                         ServiceClient& client) { return client.checkpoint(args.word("DIR")); },
  });
  commands.push_back(Command{
      .name = "export",
      .help = "Write every stored value as JSON lines to FILE or standard output",
      .arguments = {{Kind::kOptional, "FILE", "output file (written in full, then renamed into place)"}},
      .examples = {
        {"kavex-host export dump.jsonl",
         "Writes every stored value to dump.jsonl; prints {\"exported\": N, \"file\": \"dump.jsonl\"}."},
        {"kavex-host export | gzip > dump.jsonl.gz",
         "The JSON lines on standard output."}},
      .reach = Reach::kLocalOrService,
      .stream = [](const CommandArgs& args, HostSession& session, std::ostream& out, bool) -> KResult<void> {
        const auto& file = args.value("FILE");
        if (!file) {
          // The success value is dropped on purpose: standard output carries only the JSON lines,
          // so that it can be piped or saved and later given to import. A summary is printed only
          // when the lines go to a FILE.
          KTRY(stream_export(session, out));
          return ok_result();
        }
        out << json_text(KTRY(run_export_to_file(session, *file))) << std::endl;
        return ok_result();
      },
      .remote_stream = [](const CommandArgs& args, ServiceClient& client, std::ostream& out,
                          bool) -> KResult<void> {
        const auto& file = args.value("FILE");
        if (!file) {
          // The result is kept rather than wrapped in KTRY at once, because an early return would
          // skip the flush below. Lines end in '\n' instead of std::endl to avoid a flush for each
          // one.
          auto count = client.export_lines([&](std::string_view line) -> KResult<void> {
            out << line << '\n';
            // Returning an error from the callback lets export_lines stop when the output has gone
            // away, such as a closed pipe, instead of fetching the rest for nothing. Output is
            // buffered, so the failure may show some lines after the one that caused it.
            if (!out) return KERROR("Failed to write the export");
            return ok_result();
          });
          // Flushes first and checks the result after, so the lines received before a failure
          // still reach the output ahead of the error.
          out.flush();
          KTRY(count);
          return ok_result();
        }
        // export_to_file owns the file and supplies write; the client feeds it each line. The
        // lines come from the service, but the file is created on this machine, as in a local
        // export.
        const auto exported = KTRY(export_to_file(*file, [&](const auto& write) { return client.export_lines(write); }));
        out << json_text(exported) << std::endl;
        return ok_result();
      },
  });
  // .counts_failures lets reports_failures look at the result: {"stored": 8, "stale": 1, "failed":
  // 1} counts as a failure although the command returned a value, while "failed": 0 does not.
  // Stale lines alone are no failure. The progress bar depends on standard error only, so
  // redirecting standard output does not hide it.
  commands.push_back(Command{
      .name = "import",
      .help = "Ingest the JSON lines of FILE (as written by export)",
      .arguments = {{Kind::kRequired, "FILE", "input file"}},
      .examples = {
        {"kavex-host import dump.jsonl",
         "Ingests what export wrote; prints {\"stored\": N, \"stale\": N, \"failed\": N}."}},
      .reach = Reach::kLocalOrService,
      .value = [](const CommandArgs& args,
                  HostSession& session) { return run_import(session, args.word("FILE"), progress_shown()); },
      .remote_value = [](const CommandArgs& args,
                         ServiceClient& client) { return client.import(args.word("FILE"), progress_shown()); },
      .counts_failures = true,
  });
}

}  // namespace kavex::tool
