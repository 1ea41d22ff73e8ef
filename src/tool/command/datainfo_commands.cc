// The data-info record commands (`datainfo ...`): pure, on their arguments.
#include "datainfo/datainfo.h"
#include "tool/command/catalogue.h"
#include "tool/wire/forms.h"

namespace kavex::tool {

// Neither handler touches its HostSession argument, so both commands work without a storage. Each
// KTRY hands a parser's error back as the command's result, before any JSON is built.
void add_datainfo_commands(Catalogue& catalogue) {
  using Kind = Argument::Kind;
  catalogue.groups.push_back({"datainfo", "Data-info record operations"});
  auto& commands = catalogue.commands;
  commands.push_back(Command{
      .group = "datainfo",
      .name = "decode",
      .help = "Decode a record given in hexadecimal",
      .arguments = {{Kind::kRequired, "HEX", ""}},
      .examples = {
        {"kavex-host datainfo decode 640101000300",
         "The record's timestamp, deletion flag and encoding."}},
      .value = [](const CommandArgs& args, HostSession&) -> KResult<nlohmann::json> {
        // Two steps can fail separately: text that is not hexadecimal stops here, and bytes that
        // do not form a record stop in decode_data_info.
        const std::string bytes = KTRY(hex_decode(args.word("HEX")));
        const DataInfo info = KTRY(decode_data_info(bytes));
        return nlohmann::json{{"timestamp", timestamp_to_json(info.timestamp)},
                              {"deleted", info.deleted},
                              {"encoding", encoding_to_json(info.encoding)}};
      }});
  commands.push_back(Command{
      .group = "datainfo",
      .name = "encode",
      .help = "Encode a record; prints its bytes in hexadecimal",
      .arguments = {{Kind::kOption, "--encoding", "code 0-20 or MIME type (default 1, or 0 if deleted)"},
                    {Kind::kOption, "--suffix", "encoding suffix"},
                    {Kind::kRequiredOption, "--timestamp", "TIME/ID"},
                    {Kind::kFlag, "--deleted", "a deletion marker"}},
      .examples = {
        {"kavex-host datainfo encode --timestamp 100/1 --encoding text/plain",
         "Prints \"640101000300\"."}},
      .value = [](const CommandArgs& args, HostSession&) -> KResult<nlohmann::json> {
        const bool deleted = args.flag("--deleted");
        // The default prefix follows the deletion flag, which is why the flag is read first. An
        // explicit --encoding replaces it below, even for a deletion marker.
        Encoding encoding{deleted ? KnownEncoding::Empty : KnownEncoding::AppOctetStream,
                          args.value("--suffix").value_or("")};
        // Only the prefix is replaced, so a suffix set above survives: --encoding text/plain
        // --suffix x gives text/plain with the suffix x.
        if (const auto& code = args.value("--encoding")) encoding.prefix = KTRY(parse_known_encoding(*code));
        const Timestamp timestamp = KTRY(parse_timestamp(args.word("--timestamp")));
        const DataInfoRecord record = KTRY(encode_data_info(encoding, timestamp, deleted));
        // The record is binary, so it is printed in the form decode accepts: 100/1 with text/plain
        // gives 640101000300, which can be passed straight back to decode.
        return nlohmann::json(hex_encode(record.bytes()));
      }});
}

}  // namespace kavex::tool
