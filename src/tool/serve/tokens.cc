/*
 * Turns the text of an auth file into a table of digests and answers which role a presented token
 * has. parse builds the table line by line and gives up at the first bad line, so a table is
 * either complete or not made at all. AuthTokens publishes the current table through an atomic
 * pointer: reload adds a new table and swaps the pointer, while role_of reads it without a lock.
 */
#include "tool/serve/tokens.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/text.h"

namespace kavex::tool {
namespace {

// The whitespace-separated words of `line`.
std::vector<std::string_view> words_of(std::string_view line) {
  // The words are views into `line` and last only as long as its text. Counting \r as a separator
  // lets files with CRLF line ends parse.
  std::vector<std::string_view> out;
  size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos) break;
    // The last word has no separator after it; min turns npos into the end of the line.
    const size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// YYYY-MM-DDTHH:MM:SSZ as a time point.
std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view text) {
  // strptime needs a terminated string, which a view does not promise.
  const std::string s(text);
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // strptime stops where its format ends, so trailing text such as "Zjunk" has to be rejected
  // here.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace

std::string_view to_string(Role role) { return role == Role::kWrite ? "write" : "read"; }

KResult<TokenTable> TokenTable::parse(std::string_view text, std::string_view file) {
  TokenTable table;
  size_t number = 0;
  while (!text.empty()) {
    const size_t newline = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, newline);
    // The last line may lack a newline. For "b", newline is 1 and so is the size, so min removes 1
    // character instead of 2.
    text.remove_prefix(std::min(newline + 1, text.size()));
    // Counted before the skip below, so blank and comment lines keep the numbers in messages equal
    // to those an editor shows.
    ++number;
    const auto words = words_of(line);
    if (words.empty() || words.front().front() == '#') continue;
    const auto fail = [&](std::string what) {
      return KERROR("Line {} of the auth file {}: {}", number, quoted_form(file), what);
    };
    Entry entry{};
    if (words[0] == "read") {
      entry.role = Role::kRead;
    } else if (words[0] == "write") {
      entry.role = Role::kWrite;
    } else {
      return fail(fmt::format("the role {} is neither read nor write", quoted_form(words[0])));
    }
    // The size check lets a line holding only a role fail with the message below instead of
    // reading past the words.
    const auto digest = words.size() > 1 ? parse_sha256_hex(words[1]) : std::nullopt;
    if (!digest) return fail("expected ROLE SHA256-HEX: the token's SHA-256 in 64 hex digits");
    entry.digest = *digest;
    constexpr std::string_view kExpires = "expires=";
    // A third word without this prefix is taken as a name, and the entry then never expires.
    if (words.size() > 2 && words[2].starts_with(kExpires)) {
      entry.expires = parse_utc(words[2].substr(kExpires.size()));
      if (!entry.expires) return fail(fmt::format("invalid expiry {}: expected expires=YYYY-MM-DDTHH:MM:SSZ",
                                                  quoted_form(words[2])));
    }
    table.entries_.push_back(entry);
  }
  return table;
}

KResult<TokenTable> TokenTable::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  // Tests `in`, not `text`: inserting an empty file sets the fail bit on `text`, yet an empty file
  // is valid and gives a table with no tokens.
  if (!in || in.bad()) {
    return KERROR("Failed to read the auth file {}: {}", quoted_form(path.string()), std::strerror(errno));
  }
  return parse(text.str(), path.string());
}

std::optional<Role> TokenTable::role_of(std::string_view token, std::chrono::system_clock::time_point now) const {
  const Sha256 digest = sha256(token);
  // Every line is compared, whichever matches.
  const Entry* found = nullptr;
  for (const auto& entry : entries_) {
    // When a digest stands on several lines, the last one decides both role and expiry.
    if (same_digest(entry.digest, digest)) found = &entry;
  }
  // The expiry instant itself is already too late: a token expiring at 12:00:00 is last taken just
  // before it.
  if (found == nullptr || (found->expires && *found->expires <= now)) return std::nullopt;
  return found->role;
}

KResult<std::unique_ptr<AuthTokens>> AuthTokens::open(std::filesystem::path path) {
  TokenTable table = KTRY(TokenTable::load(path));
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<AuthTokens>(new AuthTokens(std::move(path), std::move(table)));
}

AuthTokens::AuthTokens(std::filesystem::path path, TokenTable table) : path_(std::move(path)) {
  // No lock is needed, as no other thread can know the object yet.
  tables_.push_back(std::make_unique<const TokenTable>(std::move(table)));
  table_.store(tables_.back().get(), std::memory_order_release);
}

KResult<size_t> AuthTokens::reload() {
  // The file is read and parsed before the lock is taken, and a failure returns here with the
  // published table unchanged.
  auto table = std::make_unique<const TokenTable>(KTRY(TokenTable::load(path_)));
  const size_t size = table->size();
  std::lock_guard lock(mu_);
  // Growing the vector moves the unique_ptrs, not the tables, so pointers that readers already
  // hold stay valid.
  tables_.push_back(std::move(table));
  table_.store(tables_.back().get(), std::memory_order_release);
  return size;
}

std::optional<Role> AuthTokens::role_of(std::string_view token) const {
  // The acquire pairs with the release stores, so a reader that sees a new pointer also sees the
  // finished table behind it.
  return table_.load(std::memory_order_acquire)->role_of(token, std::chrono::system_clock::now());
}

}  // namespace kavex::tool
