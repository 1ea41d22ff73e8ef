#include "host/interface.h"

#include <cstdio>
#include <cstdlib>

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

bool Query::accepts_any_keyexpr() const {
  auto value = unique_parameter(selector_.parameters, "_anyke");
  // A duplicated parameter is an error that counts as "not granted".
  if (!value.ok() || !value->has_value()) return false;
  return **value != "false";
}

asio::awaitable<KResult<void>> Query::reply(Sample sample) const {
  if (interceptor_ && *interceptor_) sample = (**interceptor_)(std::move(sample));
  if (!accepts_any_keyexpr() && !sample.key_expr.as_keyexpr().intersects(key_expr())) {
    co_return KERROR(
        "Attempted to reply on `{}`, which does not intersect with query `{}`, despite query only allowing "
        "replies on matching key expressions",
        sample.key_expr.as_str(), key_expr().as_str());
  }
  // Kept out of a short-circuit condition: g++ 12 miscompiles a co_await
  // inside `||`.
  bool sent = false;
  if (channel_) sent = co_await channel_->send(std::move(sample));
  if (!sent) co_return KERROR("{}", kClosedChannelMessage);
  co_return ok_result();
}

}  // namespace kavex
