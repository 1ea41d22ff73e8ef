#include "host/interface.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "host/parameters.h"

namespace kavex {

nlohmann::json StorageConfig::to_json_value() const {
  nlohmann::json out = nlohmann::json::object();
  out["key_expr"] = std::string(key_expr.as_str());
  if (strip_prefix) out["strip_prefix"] = std::string(strip_prefix->as_str());
  if (volume_cfg.is_object()) {
    nlohmann::json volume = volume_cfg;
    volume["id"] = volume_id;
    out["volume"] = std::move(volume);
  } else if (volume_cfg.is_null()) {
    out["volume"] = volume_id;
  } else {
    std::fputs("StorageConfig's volume_cfg must be null or an object\n", stderr);
    std::abort();
  }
  return out;
}

std::string_view to_string(SampleKind kind) { return kind == SampleKind::Put ? "PUT" : "DELETE"; }

std::string_view to_string(IngestOutcome outcome) {
  switch (outcome) {
    case IngestOutcome::Stale: return "Stale";
    case IngestOutcome::Stored: return "Stored";
    case IngestOutcome::Removed: return "Removed";
  }
  return "Unknown";
}

std::string Selector::to_string() const {
  std::string out(key_expr.as_str());
  if (!parameters.empty()) {
    out += '?';
    out += parameters;
  }
  return out;
}

bool Query::grants_any_keyexpr(const std::string& parameters) {
  auto value = unique_parameter(parameters, "_anyke");
  // A duplicated parameter is an error that counts as "not granted".
  if (!value.ok() || !value->has_value()) return false;
  return **value != "false";
}

KError Query::closed_error() { return KERROR("{}", kClosedChannelMessage).with_code(ErrorCode::Closed); }

KResult<void> Query::check_reply(Sample& sample, bool known_to_intersect) const {
  if (interceptor_ && *interceptor_) {
    sample = (**interceptor_)(std::move(sample));
    known_to_intersect = false;
  }
  if (!any_keyexpr_ && !known_to_intersect && !sample.key_expr.as_keyexpr().intersects(key_expr())) {
    return KERROR(
               "Attempted to reply on `{}`, which does not intersect with query `{}`, despite query only allowing "
               "replies on matching key expressions",
               sample.key_expr.as_str(), key_expr().as_str())
        .with_code(ErrorCode::InvalidArgument);
  }
  return ok_result();
}

namespace {

asio::awaitable<bool> no_channel() { co_return false; }

}  // namespace

asio::awaitable<bool> Query::send_checked(Sample&& sample) const {
  // Not a coroutine: the channel's send is the only frame (it takes the
  // sample when called).
  if (!channel_) return no_channel();
  return channel_->send(std::move(sample));
}

std::optional<bool> Query::try_send_checked(Sample& sample) const {
  if (!channel_) return false;
  return channel_->try_send(sample);
}

asio::awaitable<KResult<void>> Query::reply(Sample sample) const {
  auto checked = check_reply(sample);
  if (!checked.ok()) co_return std::move(checked).error();
  std::optional<bool> sent = try_send_checked(sample);
  if (!sent) {
    const bool waited = co_await send_checked(std::move(sample));
    sent = waited;
  }
  if (!*sent) co_return closed_error();
  co_return ok_result();
}

namespace {

// Marks the listed entries that a query's replies show live: a reply on the
// entry's key at least as new as the listed timestamp. Payloads are dropped
// as they arrive. Entries come in the storage's key order, and replies on
// them are found by binary search; a listing out of that order is indexed.
class LiveMarker : public ReplyChannel {
 public:
  explicit LiveMarker(std::vector<StoredEntry> entries)
      : entries_(std::move(entries)),
        live_(entries_.size(), false),
        sorted_(std::is_sorted(entries_.begin(), entries_.end(), [](const StoredEntry& a, const StoredEntry& b) {
          return a.first.as_str() < b.first.as_str();
        })) {
    if (!sorted_) {
      for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first.as_str(), i);
    }
  }

  asio::awaitable<bool> send(Sample sample) override { co_return *try_send(sample); }

  // Never waits.
  std::optional<bool> try_send(Sample& sample) override {
    if (!sample.timestamp) return true;
    const std::string_view key = sample.key_expr.as_str();
    std::lock_guard lock(mu_);
    if (taken_) return false;  // the listing is done: the querier is gone
    if (sorted_) {
      auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                 [](const StoredEntry& e, std::string_view k) { return e.first.as_str() < k; });
      for (; it != entries_.end() && it->first.as_str() == key; ++it) {
        mark(static_cast<size_t>(it - entries_.begin()), *sample.timestamp);
      }
    } else {
      auto [first, last] = index_.equal_range(key);
      for (; first != last; ++first) mark(first->second, *sample.timestamp);
    }
    return true;
  }

  // The listed entries, each with whether a reply showed it live. Later
  // replies are refused.
  std::vector<ListedEntry> take() {
    std::lock_guard lock(mu_);
    taken_ = true;
    index_.clear();
    std::vector<ListedEntry> out;
    out.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      out.push_back(ListedEntry{std::move(entries_[i].first), entries_[i].second, !live_[i]});
    }
    return out;
  }

 private:
  void mark(size_t i, const Timestamp& replied) {
    if (!(replied < entries_[i].second)) live_[i] = true;
  }

  std::mutex mu_;
  std::vector<StoredEntry> entries_;
  std::vector<bool> live_;
  const bool sorted_;
  bool taken_ = false;
  std::unordered_multimap<std::string_view, size_t> index_;  // views into entries_
};

}  // namespace

asio::awaitable<KResult<void>> Storage::list_entries(EntrySink& sink) {
  auto entries = co_await get_all_entries();
  if (!entries.ok()) co_return std::move(entries).error();
  // The marker owns the entries: a storage that replied after on_query
  // returned would find them still there, and be refused.
  auto marker = std::make_shared<LiveMarker>(std::move(entries).value());
  // On `**`, not the storage's key expression: the database may hold keys
  // the storage no longer takes (written under a wider configuration), and
  // they are listed too. (`**` keeps `**` under any strip prefix.)
  Query query(Selector{KeyExpr(OwnedKeyExpr::from_keyexpr(keyexpr::from_str_unchecked("**"))), ""}, std::nullopt,
              marker);
  auto answered = co_await on_query(std::move(query));
  std::vector<ListedEntry> listed = marker->take();
  if (!answered.ok()) co_return std::move(answered).error();
  if (!listed.empty()) (void)co_await sink.take(listed);
  co_return ok_result();
}

}  // namespace kavex
