// The host's storage interface: the types a host (the router's storage
// manager, or our own kavex-host tool) and a storage plug-in exchange, and the
// Volume and Storage interfaces a plug-in implements.
//
// Asynchronous operations are Asio awaitables. They are lazy: calling the
// operation only builds it, and it runs when the host co_awaits it on an
// executor of its own, single-threaded or a pool. Nothing is thrown across
// this interface; failures are KResult values.
//
// Releasing a Storage (destroying it) closes it; the host must not release a
// storage while one of its operations is still running.
//
// Thread-safety: a Volume and a Storage are safe for concurrent use: the host
// may run several operations of one storage at once from different tasks.
// The value types are thread-compatible.
#ifndef KAVEX_HOST_INTERFACE_H_
#define KAVEX_HOST_INTERFACE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/kresult.h"
#include "keyexpr/keyexpr.h"
#include "protocol/types.h"

namespace kavex {

// Configuration handed to create_volume; the RocksDB plug-in reads none of it.
struct VolumeConfig {
  std::string name;
  std::optional<std::string> backend;
  std::optional<std::vector<std::string>> paths;
  nlohmann::json rest = nlohmann::json::object();
};

struct StorageConfig {
  std::string name;
  OwnedKeyExpr key_expr;
  std::optional<OwnedKeyExpr> strip_prefix;
  std::string volume_id;
  nlohmann::json volume_cfg;  // null or an object

  // {"key_expr", ["strip_prefix",] "volume"}: "volume" is volume_cfg with
  // "id" set to volume_id when volume_cfg is an object, or volume_id as a
  // string when it is null. Ends the process for any other volume_cfg.
  nlohmann::json to_json_value() const;
};

// A key-expression handle; reads as a keyexpr.
class KeyExpr {
 public:
  KeyExpr(OwnedKeyExpr ke) : ke_(std::move(ke)) {}  // NOLINT: a handle of it
  keyexpr as_keyexpr() const { return ke_.as_keyexpr(); }
  operator keyexpr() const { return ke_.as_keyexpr(); }  // NOLINT
  std::string_view as_str() const { return ke_.as_str(); }
  const OwnedKeyExpr& owned() const { return ke_; }

  friend bool operator==(const KeyExpr& a, const KeyExpr& b) { return a.as_str() == b.as_str(); }

 private:
  OwnedKeyExpr ke_;
};

enum class SampleKind { Put, Delete };
// "PUT" or "DELETE".
std::string_view to_string(SampleKind kind);

struct SourceInfo {
  std::optional<ID> source_id;
  std::optional<uint64_t> source_sn;
  static SourceInfo empty() { return {}; }
  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

struct Sample {
  KeyExpr key_expr;
  Value value;
  SampleKind kind = SampleKind::Put;
  std::optional<Timestamp> timestamp;
  SourceInfo source_info;
};

// The outcome of a successful on_sample (codes as stored by the host).
enum class IngestOutcome : uint8_t { Stale = 0, Stored = 1, Removed = 3 };
// "Stale", "Stored" or "Removed".
std::string_view to_string(IngestOutcome outcome);

struct Selector {
  KeyExpr key_expr;
  std::string parameters;

  // The key expression, then "?" and the parameters when they are not empty.
  std::string to_string() const;
};

using Interceptor = std::shared_ptr<const std::function<Sample(Sample)>>;

// The host's end of a query: where replies go.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  // Hands a reply to the querier; completes once the channel has taken it.
  // Yields false when the querier is gone (the channel is closed).
  virtual asio::awaitable<bool> send(Sample sample) = 0;
  // Hands a reply to the querier without suspending, when the channel can
  // decide at once: true once taken, false when the querier is gone; nullopt
  // when taking it would have to wait (`sample` is then left as it was, for
  // send). Lets a storage that sends many replies skip a coroutine for each.
  // This default never decides at once.
  virtual std::optional<bool> try_send(Sample& sample) {
    static_cast<void>(sample);
    return std::nullopt;
  }
};

// The message of the error Query::reply fails with when the querier is gone.
inline constexpr std::string_view kClosedChannelMessage = "sending on a closed channel";

class Query {
 public:
  Query(Selector selector, std::optional<Value> value, std::shared_ptr<ReplyChannel> channel,
        std::optional<Interceptor> interceptor = std::nullopt)
      : selector_(std::move(selector)),
        value_(std::move(value)),
        channel_(std::move(channel)),
        interceptor_(std::move(interceptor)),
        any_keyexpr_(grants_any_keyexpr(selector_.parameters)) {}

  const Selector& selector() const { return selector_; }
  keyexpr key_expr() const { return selector_.key_expr.as_keyexpr(); }
  const std::string& parameters() const { return selector_.parameters; }
  const std::optional<Value>& value() const { return value_; }

  // Sends one reply: through the interceptor when there is one; refused
  // (code InvalidArgument) unless its key expression intersects the query's
  // or the parameters grant "_anyke"; then handed to the reply channel. Fails
  // with "sending on a closed channel" (code Closed) when the querier is gone.
  asio::awaitable<KResult<void>> reply(Sample sample) const;

  // reply in two parts, for a storage that sends many replies: check_reply
  // puts `sample` through the interceptor (in place) and fails as reply does
  // before sending; send_checked then hands the checked sample to the reply
  // channel and yields false when the querier is gone (reply then fails with
  // closed_error()). One coroutine per reply instead of two.
  // `known_to_intersect`: the caller has found the sample's key expression to
  // intersect the query's (a storage replying with what it matched against
  // it); the key is then checked only when an interceptor may have changed it.
  KResult<void> check_reply(Sample& sample, bool known_to_intersect = false) const;
  asio::awaitable<bool> send_checked(Sample&& sample) const;
  // send_checked without suspending, when the channel can decide at once (see
  // ReplyChannel::try_send); nullopt leaves `sample` for send_checked.
  std::optional<bool> try_send_checked(Sample& sample) const;
  // The error reply fails with when the querier is gone: "sending on a
  // closed channel" (code Closed).
  static KError closed_error();

  // Whether the parameters grant replies on any key expression: "_anyke"
  // given exactly once with a value other than "false".
  bool accepts_any_keyexpr() const { return any_keyexpr_; }

 private:
  static bool grants_any_keyexpr(const std::string& parameters);

  Selector selector_;
  std::optional<Value> value_;
  std::shared_ptr<ReplyChannel> channel_;
  std::optional<Interceptor> interceptor_;
  bool any_keyexpr_;  // read from the parameters once
};

// One entry of Storage::get_all_entries.
using StoredEntry = std::pair<OwnedKeyExpr, Timestamp>;

// One entry of Storage::list_entries: a stored key, its timestamp, and
// whether the storage holds a deletion marker for it rather than a value.
struct ListedEntry {
  OwnedKeyExpr key;
  Timestamp timestamp;
  bool deleted = false;
};

// The host's end of a listing: where Storage::list_entries hands its entries,
// batch by batch.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // Takes the next entries of the listing, in its order (the sink may move
  // them out; the storage clears `batch` afterwards). Completes once the sink
  // has taken them; yields false when the host wants no more, which ends the
  // listing (successfully).
  virtual asio::awaitable<bool> take(std::vector<ListedEntry>& batch) = 0;
};

class Storage {
 public:
  // Closes the storage (blocking until done).
  virtual ~Storage() = default;

  virtual nlohmann::json get_admin_status() const = 0;
  virtual asio::awaitable<KResult<IngestOutcome>> on_sample(Sample sample) = 0;
  virtual asio::awaitable<KResult<void>> on_query(Query query) = 0;
  virtual asio::awaitable<KResult<std::vector<StoredEntry>>> get_all_entries() = 0;

  // Hands every entry that get_all_entries lists to `sink`, in the same
  // order, each with whether it is a deletion marker, and fails with the
  // storage's error (after the entries handed before it). `sink` must outlive
  // the operation.
  //
  // This default lists with get_all_entries and tells the markers by a query
  // on `**`, which replies every stored value and no marker: an entry without
  // a reply at least as new as its listed timestamp counts as deleted. It
  // holds the whole list and hands it as one batch. A storage that can walk
  // its records overrides it to hand them in bounded batches as it walks.
  virtual asio::awaitable<KResult<void>> list_entries(EntrySink& sink);
};

class Volume {
 public:
  virtual ~Volume() = default;

  virtual nlohmann::json get_admin_status() const = 0;
  virtual asio::awaitable<KResult<std::unique_ptr<Storage>>> create_storage(StorageConfig config) = 0;
  virtual std::optional<Interceptor> incoming_data_interceptor() const = 0;
  virtual std::optional<Interceptor> outgoing_data_interceptor() const = 0;
};

// The plug-in's entry point, exported unmangled as "create_volume".
using CreateVolumeFn = KResult<std::unique_ptr<Volume>> (*)(VolumeConfig);

}  // namespace kavex

#endif  // KAVEX_HOST_INTERFACE_H_
