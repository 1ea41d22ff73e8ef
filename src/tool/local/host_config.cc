/*
 * Turns JSON text into a HostConfig and rejects what does not fit, so that a mistake shows up
 * before a storage is created from it. Text goes through parse_json, which also finds repeated
 * members, then parse_host_config checks the top level and parse_storage each storage in turn. The
 * first error ends the parse. check_database_dirs is a separate, later step: it needs the volume's
 * root and the plug-in's path rule, which the text alone does not give, and it compares paths only
 * after resolving them.
 */
#include "tool/local/host_config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace kavex::tool {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kDefaultConfig = R"({
  "storages": {
    "default": {
      "key_expr": "**",
      "volume": {"id": "rocksdb", "dir": "default", "create_db": true}
    }
  }
})";

// An ordered_json value as plain json (volume_cfg is a plain json object).
nlohmann::json to_plain(const ordered_json& value) { return nlohmann::json::parse(value.dump()); }

// The member must be present, because at() throws on a missing one; parse_storage tests for it
// first. The key expression's own error is kept as the source of the one returned.
KResult<OwnedKeyExpr> parse_key_member(const ordered_json& storage, std::string_view member,
                                       std::string_view name) {
  const auto& text = storage.at(std::string(member));
  if (!text.is_string()) {
    return KERROR("Storage {}: `{}` must be a string", quoted_form(name), member);
  }
  auto ke = OwnedKeyExpr::try_from(text.get<std::string>());
  if (!ke.ok()) {
    return KERROR("Invalid `{}` of storage {}", member, quoted_form(name)).with_source(std::move(ke).error());
  }
  return std::move(ke).value();
}

// The two shapes give different settings: "rocksdb" leaves volume_cfg null, while {"id":
// "rocksdb"} leaves an empty object. {"id": "rocksdb", "dir": "x"} gives the id "rocksdb" and the
// settings {"dir": "x"}.
KResult<void> fill_volume(const ordered_json& volume, std::string_view name, StorageConfig& config) {
  if (volume.is_string()) {
    config.volume_id = volume.get<std::string>();
    config.volume_cfg = nullptr;
    return ok_result();
  }
  if (!volume.is_object()) {
    return KERROR("Storage {}: `volume` must be a string or an object", quoted_form(name));
  }
  // The order matters: operator[] on a const object requires the member to exist, so contains()
  // has to come first.
  if (!volume.contains("id") || !volume["id"].is_string()) {
    return KERROR("Storage {}: `volume` needs a string member `id`", quoted_form(name));
  }
  config.volume_id = volume["id"].get<std::string>();
  ordered_json rest = volume;
  rest.erase("id");
  config.volume_cfg = to_plain(rest);
  return ok_result();
}

KResult<StorageConfig> parse_storage(std::string_view name, const ordered_json& storage) {
  if (!is_plain_name(name)) {
    return KERROR("Storage name {} must be a plain name: not empty, \".\" or \"..\", without \"/\"",
                  quoted_form(name))
        .with_code(ErrorCode::InvalidArgument);
  }
  if (!storage.is_object()) return KERROR("Storage {} must be an object", quoted_form(name));
  // Unknown members are refused, so a misspelt optional one such as "strip_prefx" is an error and
  // not a prefix silently left out.
  for (const auto& [member, unused] : storage.items()) {
    if (member != "key_expr" && member != "strip_prefix" && member != "volume") {
      return KERROR("Storage {}: unknown member `{}`", quoted_form(name), member);
    }
  }
  if (!storage.contains("key_expr")) return KERROR("Storage {}: `key_expr` is missing", quoted_form(name));
  if (!storage.contains("volume")) return KERROR("Storage {}: `volume` is missing", quoted_form(name));
  OwnedKeyExpr key_expr = KTRY(parse_key_member(storage, "key_expr", name));
  StorageConfig config{.name = std::string(name),
                       .key_expr = std::move(key_expr),
                       .strip_prefix = std::nullopt,
                       .volume_id = {},
                       .volume_cfg = nullptr};
  if (storage.contains("strip_prefix")) {
    config.strip_prefix = KTRY(parse_key_member(storage, "strip_prefix", name));
    // Every key the storage takes loses the prefix before it is stored: a key
    // without it would be refused at its first put.
    const OwnedKeyExpr below = KTRY(config.strip_prefix->as_keyexpr().join("**"));
    if (!below.as_keyexpr().includes(config.key_expr.as_keyexpr())) {
      return KERROR("Storage {}: `strip_prefix` {} does not begin every key of `key_expr` {}", quoted_form(name),
                    config.strip_prefix->as_str(), config.key_expr.as_str());
    }
    // A key the prefix matches whole leaves nothing to store under.
    if (config.strip_prefix->as_keyexpr().includes(config.key_expr.as_keyexpr())) {
      // This is the case of a prefix equal to `key_expr`: "demo/example" for both.
      return KERROR("Storage {}: `strip_prefix` {} leaves nothing of the keys of `key_expr` {}", quoted_form(name),
                    config.strip_prefix->as_str(), config.key_expr.as_str());
    }
  }
  KTRY(fill_volume(storage["volume"], name, config));
  return config;
}

// The objects being parsed, outermost first: the member each is the value
// of ("" for the top level and array elements) and the member names seen in
// it so far. The first member found twice is kept for the error.
class DuplicateFinder {
 public:
  // Called by the JSON parser for each event. last_key_ carries a member's name from its key event
  // to the start of the object that is its value. The result is always true, because false would
  // make the parser drop the value.
  bool operator()(int /*depth*/, ordered_json::parse_event_t event, ordered_json& parsed) {
    using Event = ordered_json::parse_event_t;
    if (event == Event::object_start) {
      open_.push_back(Object{open_.empty() ? std::string() : std::exchange(last_key_, std::string()), {}});
    } else if (event == Event::array_start) {
      // Objects in an array have no member name of their own, so the array's name must not pass to
      // the first of them.
      last_key_.clear();
    } else if (event == Event::object_end && !open_.empty()) {
      open_.pop_back();
    } else if (event == Event::key && !open_.empty()) {
      last_key_ = parsed.get<std::string>();
      // The place is described at once, while open_ still holds the objects around the repeated
      // member; by the end of the parse they have been popped. Later duplicates do not replace the
      // first.
      if (!open_.back().names.insert(last_key_).second && !duplicate_) duplicate_ = describe(last_key_);
    } else if (event == Event::value) {
      last_key_.clear();
    }
    return true;
  }

  // "Duplicate member `dir` in `storages`.`a`.`volume`" for the first
  // duplicate, if any.
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  struct Object {
    std::string member;
    std::set<std::string> names;
  };
  // Unnamed objects are passed over. For {"storages": {"a": {"dir": 1, "dir": 2}}} the stack holds
  // "", "storages" and "a", which gives "Duplicate member `dir` in `storages`.`a`".
  std::string describe(const std::string& name) const {
    std::string where;
    for (const auto& object : open_) {
      if (object.member.empty()) continue;
      where += where.empty() ? "`" : ".`";
      where += object.member + "`";
    }
    return fmt::format("Duplicate member `{}` in {}", name, where.empty() ? "the configuration" : where);
  }

  std::vector<Object> open_;
  std::string last_key_;
  std::optional<std::string> duplicate_;
};

KResult<ordered_json> parse_json(std::string_view text) {
  DuplicateFinder duplicates;
  ordered_json root;
  try {
    // The parser takes its callback by value, so std::ref is needed: a copy would collect the
    // duplicates and `duplicates` here would stay empty.
    root = ordered_json::parse(text, std::ref(duplicates), /*allow_exceptions=*/true, /*ignore_comments=*/true);
  } catch (const ordered_json::exception& e) {
    return KERROR("Failed to parse the configuration: {}", e.what());
  }
  // Else the last of the members would win without a word.
  if (duplicates.duplicate()) return KERROR("{}", *duplicates.duplicate()).with_code(ErrorCode::InvalidArgument);
  return root;
}

// The path as far as it exists with symbolic links and "..", "." resolved,
// without a trailing separator.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  // An empty path stands for the current directory.
  auto out = std::filesystem::weakly_canonical(path.empty() ? std::filesystem::path(".") : path, ec);
  // When the file system cannot resolve the path, it is only made absolute and its dots removed by
  // text, with links left as they are.
  if (ec) out = std::filesystem::absolute(path, ec).lexically_normal();
  // The root "/" has no file name either, but is its own parent and so stays "/".
  if (!out.has_filename() && out.has_parent_path()) out = out.parent_path();  // "a/" is "a"
  return out;
}

// Whether `path` lies below `dir` (not `dir` itself).
bool is_below(const std::filesystem::path& path, const std::filesystem::path& dir) {
  // Compares whole components, so "/r/db2" is not below "/r/db" although its text begins the same.
  // Both paths must come from resolved(): a trailing separator would add an empty last component
  // to `dir` and nothing would match.
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end() && p != path.end();
}

}  // namespace

// Only the exact names "." and ".." are refused; "a..b" is one ordinary component. A NUL would end
// the name early in system calls that take C strings.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// `seen` keeps pointers into config.storages, which stay valid because the configuration is not
// changed during the loop.
KResult<void> check_database_dirs(const HostConfig& config, const std::filesystem::path& root,
                                  const std::function<std::filesystem::path(std::string_view dir)>& database_path) {
  const std::filesystem::path resolved_root = resolved(root);
  std::vector<std::pair<std::filesystem::path, const StorageConfig*>> seen;
  for (const auto& storage : config.storages) {
    const auto& cfg = storage.volume_cfg;
    // A missing or mistyped `dir` is the plug-in's to report.
    if (!cfg.is_object() || !cfg.contains("dir") || !cfg["dir"].is_string()) continue;
    const std::string dir_text = cfg["dir"].get<std::string>();
    if (dir_text.empty()) {
      return KERROR("Storage {}: `dir` is empty; give the storage a directory of its own in the root",
                    quoted_form(storage.name))
          .with_code(ErrorCode::InvalidArgument);
    }
    // Resolved as far as it exists, so that "a", "./a" and a link to it meet.
    const std::filesystem::path dir = resolved(database_path(dir_text));
    // An absolute `dir` names its place outright; a relative one stays in
    // the root, below it.
    if (std::filesystem::path(dir_text).is_relative() && !is_below(dir, resolved_root)) {
      // With the root "/r", a path of "/r/../x" resolves to "/x" and is refused. A `dir` that
      // resolves to the root itself is refused too, since is_below does not count equality.
      return KERROR("Storage {}: `dir` {} leads to {}, which is not inside the root {}", quoted_form(storage.name),
                    quoted_form(dir_text), quoted_form(dir.string()), quoted_form(resolved_root.string()))
          .with_code(ErrorCode::InvalidArgument);
    }
    // Absolute directories take part as well, so an absolute `dir` and a relative one that lead to
    // the same place are caught. The earlier storage is named first.
    for (const auto& [other_dir, other] : seen) {
      if (other_dir == dir) {
        return KERROR("Storages {} and {} share the database directory {}; give each storage a `dir` of its own",
                      quoted_form(other->name), quoted_form(storage.name), quoted_form(dir.string()));
      }
    }
    seen.emplace_back(dir, &storage);
  }
  return ok_result();
}

KResult<HostConfig> parse_host_config(std::string_view text, const std::filesystem::path& base_dir) {
  const ordered_json root = KTRY(parse_json(text));
  if (!root.is_object()) return KERROR("The configuration must be a JSON object");
  for (const auto& [member, unused] : root.items()) {
    if (member != "plugin" && member != "storages" && member != "max_time_ahead_secs") {
      return KERROR("Unknown member `{}` in the configuration", member);
    }
  }
  HostConfig config;
  if (root.contains("plugin")) {
    if (!root["plugin"].is_string()) return KERROR("`plugin` must be a string");
    // An absolute plug-in path replaces base_dir under operator/, so only a relative one is moved.
    config.plugin = base_dir / std::filesystem::path(root["plugin"].get<std::string>());
  }
  if (root.contains("max_time_ahead_secs")) {
    const auto& secs = root["max_time_ahead_secs"];
    // Negative numbers and fractions are not unsigned in the parsed JSON and fail the first test,
    // before the value is read. The limit itself, 2147483648, is accepted and 2147483649 is not.
    if (!secs.is_number_unsigned() || secs.get<uint64_t>() > (uint64_t{1} << 31)) {
      return KERROR("`max_time_ahead_secs` must be a whole number of seconds from 0 to 2147483648");
    }
    config.max_time_ahead = std::chrono::seconds(secs.get<uint64_t>());
  }
  // An empty object passes and gives a configuration without storages.
  if (!root.contains("storages") || !root["storages"].is_object()) {
    return KERROR("`storages` must be an object of storage configurations");
  }
  for (const auto& [name, storage] : root["storages"].items()) {
    config.storages.push_back(KTRY(parse_storage(name, storage)));
  }
  return config;
}

KResult<HostConfig> load_host_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  // An empty file does not fail here: it yields empty text, which parse_json then refuses as not
  // being JSON.
  if (!in || in.bad()) {
    return KERROR("Failed to read the configuration file {}: {}", quoted_form(path.string()), std::strerror(errno));
  }
  // A relative plug-in path is thus looked up beside the configuration file, whatever the working
  // directory. For a bare file name the parent is empty and the path stays relative to the working
  // directory.
  return parse_host_config(text.str(), path.parent_path());
}

// The result is taken without a test for an error, so kDefaultConfig must keep to every rule that
// parse_host_config applies.
HostConfig default_host_config() {
  auto config = parse_host_config(kDefaultConfig);
  return std::move(config).value();
}

}  // namespace kavex::tool
