/*
 * Keeps two containers in step: a map from key to time, and a set ordered by time whose views
 * point at the map's own keys. Writes go through on_marker and on_value, which also flag watched
 * keys, while expiry reads the set from its oldest end. An entry therefore has to enter the map
 * before the set and leave the set before the map.
 */
#include "rocksdb_backend/markers.h"

namespace kavex::rocksdb_backend {

void MarkerIndex::on_marker(std::string_view key, uint64_t time) {
  note_write(key);
  auto [it, added] = time_of_.try_emplace(std::string(key), time);
  if (!added) {
    if (it->second == time) return;
    // The set finds an entry by its old time, so it goes before that time is overwritten: "b"
    // moving from 20 to 5 erases {20, "b"}, then adds {5, "b"}.
    by_time_.erase({it->second, it->first});
    it->second = time;
  }
  // The view is taken from the map's node, as the caller's `key` may not outlive this call.
  by_time_.emplace(time, it->first);
}

void MarkerIndex::on_value(std::string_view key) {
  note_write(key);
  if (auto it = time_of_.find(key); it != time_of_.end()) erase(it);
}

void MarkerIndex::Found::add(std::string key, uint64_t time) {
  // Each node is made alone in the empty containers and taken out at once.
  keys_.push_back(made_keys_.extract(made_keys_.try_emplace(std::move(key), time).first));
  times_.push_back(made_times_.extract(made_times_.emplace(time, std::string_view()).first));
}

void MarkerIndex::merge_found(Found& found, size_t max) {
  if (!found.reserved_) {
    reserve_more(found.size() + found.size() / 2);
    found.reserved_ = true;
  }
  for (size_t n = 0; n < max && !found.keys_.empty(); ++n) {
    auto inserted = time_of_.insert(std::move(found.keys_.back()));
    found.keys_.pop_back();
    ByTime::node_type time = std::move(found.times_.back());
    found.times_.pop_back();
    // Known already: the nodes are dropped.
    if (!inserted.inserted) continue;
    // The key's text lives in its node, which did not move.
    time.value() = {inserted.position->second, inserted.position->first};
    by_time_.insert(std::move(time));
  }
}

std::vector<MarkerIndex::Marker> MarkerIndex::take_expired(uint64_t limit, size_t max) {
  std::vector<Marker> out;
  while (out.size() < max && !by_time_.empty() && by_time_.begin()->first < limit) {
    // The marker is copied out before erase() frees the node that holds its key.
    auto it = time_of_.find(by_time_.begin()->second);
    out.push_back(Marker{it->first, it->second});
    erase(it);
  }
  return out;
}

void MarkerIndex::watch(const std::vector<Marker>& markers) {
  for (const auto& marker : markers) ++watched_[marker.key].watchers;
}

bool MarkerIndex::written_since_watch(std::string_view key) const {
  const auto it = watched_.find(key);
  return it != watched_.end() && it->second.written;
}

void MarkerIndex::unwatch(const std::vector<Marker>& markers) {
  for (const auto& marker : markers) {
    auto it = watched_.find(marker.key);
    // A key watched twice stays, with its written flag, until the second unwatch.
    if (it != watched_.end() && --it->second.watchers == 0) watched_.erase(it);
  }
}

void MarkerIndex::note_write(std::string_view key) {
  if (watched_.empty()) return;
  if (auto it = watched_.find(key); it != watched_.end()) it->second.written = true;
}

void MarkerIndex::erase(TimeOf::iterator it) {
  by_time_.erase({it->second, it->first});
  time_of_.erase(it);
}

}  // namespace kavex::rocksdb_backend
