/*
 * Turns a storage's JSON volume configuration into checked settings, and separately finds members
 * that are not known settings. The two passes are independent: reading fails on the first bad
 * value but ignores unknown keys, while the search for unknown keys never fails and looks at no
 * values. Misspellings are matched by an edit distance against the list of known names.
 */
#include "rocksdb_backend/settings.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/text.h"

namespace kavex::rocksdb_backend {
namespace {

KError not_a_boolean(std::string_view key) {
  return KERROR("Optional property `{}` of rocksdb storage configurations must be a boolean", key)
      .with_code(ErrorCode::InvalidArgument);
}

// Only an absent member means false. One that is present must be a JSON boolean, so null, 0 and
// "true" are all errors.
KResult<bool> optional_boolean(const nlohmann::json& cfg, std::string_view key) {
  auto it = cfg.find(key);
  if (it == cfg.end()) return false;
  if (!it->is_boolean()) return not_a_boolean(key);
  return it->get<bool>();
}

// Edit distance where '-' and '_' and letter case do not count as different
// (so "create-db" and "Create_DB" are both at distance 0 of "create_db").
size_t distance(std::string_view a, std::string_view b) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be.
  const auto norm = [](char c) {
    return c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  // Only one row of the edit-distance table is kept: after step i, row[j] is the distance between
  // the first i characters of `a` and the first j of `b`.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value at j - 1, which the single row has already overwritten by the
    // time it is needed.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      const size_t cost = norm(a[i - 1]) == norm(b[j - 1]) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::filesystem::path database_path(const std::filesystem::path& root, std::string_view dir) {
  return root / std::filesystem::path(std::string(dir));
}

KResult<Settings> read_settings(const std::filesystem::path& root, const nlohmann::json& volume_cfg) {
  if (!volume_cfg.is_object()) {
    return KERROR("rocksdb backed storages need volume-specific configurations").with_code(ErrorCode::InvalidArgument);
  }
  Settings s;
  s.read_only = KTRY(optional_boolean(volume_cfg, "read_only"));
  if (auto it = volume_cfg.find("on_closure"); it != volume_cfg.end()) {
    // The type test must come first, since get_ref throws on a value that isn't a string. Other
    // types thus end in the error below.
    if (it->is_string() && it->get_ref<const std::string&>() == "destroy_db") {
      s.on_closure = OnClosure::DestroyDb;
    } else if (it->is_string() && it->get_ref<const std::string&>() == "do_nothing") {
      s.on_closure = OnClosure::DoNothing;
    } else {
      return KERROR(
          "Optional property `{}` of rocksdb storage configurations must be either \"do_nothing\" (default) "
          "or \"destroy_db\"",
          "on_closure")
          .with_code(ErrorCode::InvalidArgument);
    }
  }
  auto dir = volume_cfg.find("dir");
  if (dir == volume_cfg.end() || !dir->is_string()) {
    return KERROR("Required property `{}` for File System Storage must be a string", "dir")
        .with_code(ErrorCode::InvalidArgument);
  }
  s.path = database_path(root, dir->get_ref<const std::string&>());
  s.create_db = KTRY(optional_boolean(volume_cfg, "create_db"));
  s.sync = KTRY(optional_boolean(volume_cfg, "sync"));
  s.accept_wal_loss = KTRY(optional_boolean(volume_cfg, "accept_wal_loss"));
  return s;
}

std::string UnknownSetting::describe() const {
  if (!suggestion) return fmt::format("unknown setting `{}`", utf8_lossy(key));
  return fmt::format("unknown setting `{}` (did you mean `{}`?)", utf8_lossy(key), *suggestion);
}

std::vector<UnknownSetting> unknown_settings(const nlohmann::json& volume_cfg) {
  std::vector<UnknownSetting> out;
  if (!volume_cfg.is_object()) return out;
  for (const auto& [key, value] : volume_cfg.items()) {
    if (key == "id") continue;
    // An exact match, so "Sync" counts as unknown and, at distance 0, gets "sync" suggested.
    if (std::find(std::begin(kSettingNames), std::end(kSettingNames), key) != std::end(kSettingNames)) continue;
    UnknownSetting unknown{key, std::nullopt};
    // A suggestion has to beat replacing the whole key, so an empty key never gets one.
    size_t best = key.size();
    for (std::string_view name : kSettingNames) {
      const size_t d = distance(key, name);
      // Close enough to be a slip of the keyboard: at most a third of the
      // name differs.
      if (d < best && d * 3 <= name.size()) {
        best = d;
        unknown.suggestion = name;
      }
    }
    out.push_back(std::move(unknown));
  }
  return out;
}

}  // namespace kavex::rocksdb_backend
