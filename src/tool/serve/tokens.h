// The bearer tokens `kavex-host serve --auth-file FILE` takes, each with a
// role: `read` (GET) or `write` (every method; it reads too).
//
// The file holds no token, only the SHA-256 of each, one per line:
//
//   # ROLE SHA256-HEX [expires=YYYY-MM-DDTHH:MM:SSZ] [NAME ...]
//   write 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 deploy
//   read  60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752 expires=2027-03-01T00:00:00Z grafana
//
// (`printf %s "$TOKEN" | sha256sum` gives the digest of a token.) Blank
// lines and lines starting with `#` are skipped; what follows the digest and
// the expiry is a name for people. A token is looked up by hashing it and
// comparing the digest with every line's in constant time, so how long the
// look-up takes tells nothing about the digests.
//
// Thread-safety: a TokenTable is immutable; AuthTokens is safe for
// concurrent use (reload swaps the table whole).
#ifndef KAVEX_TOOL_SERVE_TOKENS_H_
#define KAVEX_TOOL_SERVE_TOKENS_H_

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kresult.h"
#include "tool/serve/digest.h"

namespace kavex::tool {

enum class Role { kRead, kWrite };
// "read" or "write".
std::string_view to_string(Role role);

class TokenTable {
 public:
  // The lines of an auth file named `file` (in messages). Fails with "Line
  // {n} of the auth file {file}: {what}" for a line whose role is not read
  // or write, whose digest is not 64 hex digits, or whose expiry is not
  // YYYY-MM-DDTHH:MM:SSZ.
  static KResult<TokenTable> parse(std::string_view text, std::string_view file);
  // Reads and parses `path`; fails as parse, or with "Failed to read the
  // auth file {}: {}".
  static KResult<TokenTable> load(const std::filesystem::path& path);

  // The role of `token` at `now`; nullopt when no line has its digest or
  // that line's expiry has passed.
  std::optional<Role> role_of(std::string_view token, std::chrono::system_clock::time_point now) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Sha256 digest;
    Role role;
    std::optional<std::chrono::system_clock::time_point> expires;
  };
  std::vector<Entry> entries_;
};

// The table of an auth file, read again on reload().
class AuthTokens {
 public:
  // Fails as TokenTable::load.
  static KResult<std::unique_ptr<AuthTokens>> open(std::filesystem::path path);

  // Reads the file again and, when it parses, takes its table (the old one
  // stays otherwise); gives the new table's size or the failure.
  KResult<size_t> reload();
  std::optional<Role> role_of(std::string_view token) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  AuthTokens(std::filesystem::path path, TokenTable table);

  const std::filesystem::path path_;
  // The table in use, read without a lock on every request; the tables read
  // before it stay until this object goes (a reload is rare, and a request
  // may still be looking at the one it replaced).
  std::atomic<const TokenTable*> table_;
  std::mutex mu_;
  std::vector<std::unique_ptr<const TokenTable>> tables_;  // guarded by mu_
};

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_SERVE_TOKENS_H_
