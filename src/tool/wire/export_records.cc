/*
 * Turns samples into JSON export records and export lines back into samples, and runs an import
 * over a whole file. import_file passes each non-blank line through sample_from_export_line,
 * gathers the good ones into batches and hands these to the caller's `ingest`, whose futures bring
 * the counts. A bad line only raises the failed count, while a failed open, read or start of a
 * batch ends the import with an error. The progress bar is drawn from the same running counts.
 */
#include "tool/wire/export_records.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/text.h"
#include "tool/wire/forms.h"
#include "tool/wire/keys.h"

namespace kavex::tool {
namespace {

// A progress line on a terminal: records so far, their rate, and the bytes
// read of the file's size.
class ProgressBar {
 public:
  // `last_` starts as a copy of `start_`, so it must stay declared after it. The first redraw thus
  // waits 100 ms from construction unless `last` is set.
  explicit ProgressBar(uint64_t total_bytes) : total_(total_bytes), start_(Clock::now()), last_(start_) {}

  // Redraws at most ten times a second, or always with `last`.
  void update(size_t records, uint64_t bytes, bool last = false) {
    const auto now = Clock::now();
    if (!last && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    constexpr size_t kWidth = 30;
    // A total of zero, from an empty file or an unknown size, draws a full bar instead of dividing
    // by zero. Otherwise the share is clamped and rounded down: 50 of 200 bytes fill 50 * 30 / 200
    // = 7 cells.
    const size_t filled = total_ == 0 ? kWidth : static_cast<size_t>(std::min(bytes, total_) * kWidth / total_);
    std::string bar(filled, '#');
    bar.resize(kWidth, ' ');
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(records) / seconds : 0.0;
    // The carriage return draws over the previous state of the line, so the newline is held back
    // until the last call.
    fmt::print(stderr, "\rimport [{}] {} records, {:.0f}/s, {:.1f}/{:.1f} MB", bar, records, rate, bytes / 1e6,
               total_ / 1e6);
    if (last) fmt::print(stderr, "\n");
    std::fflush(stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  uint64_t total_;
  Clock::time_point start_, last_;
};

}  // namespace

// The payload goes out as base64 whatever it holds, because a JSON string cannot carry bytes that
// are not valid UTF-8.
nlohmann::json export_record(const Sample& sample) {
  return {{"key", std::string(sample.key_expr.as_str())},
          {"value_base64", base64_encode(sample.value.payload.contiguous())},
          {"encoding", encoding_to_json(sample.value.encoding)},
          {"timestamp", sample.timestamp ? timestamp_to_json(*sample.timestamp) : nlohmann::json()}};
}

KResult<Sample> sample_from_export_line(std::string_view line) {
  nlohmann::json record;
  try {
    record = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return KERROR("Invalid JSON: {}", e.what());
  }
  // Members are tested before they are read: operator[] on this non-const object would insert a
  // missing one as null.
  if (!record.is_object() || !record.contains("key") || !record["key"].is_string()) {
    return KERROR("Missing string member `key`");
  }
  std::string payload;
  // `value_base64` wins when both members are strings; `value` is taken byte for byte as the
  // payload.
  if (record.contains("value_base64") && record["value_base64"].is_string()) {
    payload = KTRY(base64_decode(record["value_base64"].get<std::string>()));
  } else if (record.contains("value") && record["value"].is_string()) {
    payload = record["value"].get<std::string>();
  } else {
    return KERROR("Missing string member `value_base64`");
  }
  // Only presence is tested here. A null passes and is then refused by timestamp_from_json, which
  // needs an object.
  if (!record.contains("timestamp")) return KERROR("Missing member `timestamp`");
  const Timestamp timestamp = KTRY(timestamp_from_json(record["timestamp"]));
  Value value = Value::make(KBuf(std::move(payload)));
  // A record without an encoding keeps the one Value::make chose; one that is present has to
  // decode.
  if (record.contains("encoding")) value.encoding = KTRY(encoding_from_json(record["encoding"]));
  OwnedKeyExpr key = KTRY(parse_key(record["key"].get<std::string>()));
  return Sample{.key_expr = std::move(key),
                .value = std::move(value),
                .kind = SampleKind::Put,
                .timestamp = timestamp,
                .source_info = SourceInfo::empty()};
}

// `lanes` must not be zero, as it is the divisor. The hash is only good for use within one run of
// the program, so lane numbers should not be stored.
size_t import_lane(const Sample& sample, size_t lanes) {
  return std::hash<std::string_view>{}(sample.key_expr.as_str()) % lanes;
}

void IngestCounts::add(const IngestCounts& other) {
  stored += other.stored;
  stale += other.stale;
  failed += other.failed;
}

KResult<nlohmann::json> import_file(const std::filesystem::path& file, bool progress, const IngestBatch& ingest) {
  // Lines are read and parsed into batches on this thread while the batch
  // before is ingested, in file order: at most two batches are in flight,
  // and samples on one key reach the storages in file order.
  constexpr size_t kBatch = 512;
  std::ifstream in(file, std::ios::binary);
  if (!in) return KERROR("Failed to open {}: {}", quoted_form(file.string()), std::strerror(errno));
  std::error_code ec;
  const uint64_t total = std::filesystem::file_size(file, ec);
  std::optional<ProgressBar> bar;
  if (progress) bar.emplace(ec ? 0 : total);
  const std::string file_name = file.string();
  IngestCounts counts;
  std::optional<std::future<IngestCounts>> in_flight;
  // Blocks until the batch in flight is done. The reset is needed because a future gives its
  // result only once, and collect runs again in later rounds and after the loop.
  auto collect = [&] {
    if (in_flight) counts.add(in_flight->get());
    in_flight.reset();
  };
  uint64_t bytes = 0;
  size_t line_number = 0;
  ImportBatch batch;
  bool more = true;
  while (more) {
    std::string line;
    // A last line without a newline still counts as read, so `more` turns false only on the pass
    // after it. That pass skips the parsing and falls through to hand over the partly filled
    // batch.
    more = static_cast<bool>(std::getline(in, line));
    if (more) {
      ++line_number;
      bytes += line.size() + 1;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto sample = sample_from_export_line(line);
      if (!sample.ok()) {
        ++counts.failed;
        logger("kavex_host")->warn("{}:{}: {}", file_name, line_number, error_text(sample.error()));
        continue;
      }
      batch.samples.push_back(std::move(sample).value());
      // Kept in step with `samples`, so that the same index gives a sample and its line number.
      batch.lines.push_back(line_number);
      if (batch.samples.size() < kBatch) continue;
    }
    // Waiting here before the next batch starts keeps the file order, and means that nothing is in
    // flight if `ingest` fails below.
    collect();
    if (bar) bar->update(counts.stored + counts.stale + counts.failed, bytes);
    if (batch.samples.empty()) continue;
    auto started = ingest(std::move(batch));
    batch = ImportBatch();
    if (!started.ok()) {
      if (bar) bar->update(counts.stored + counts.stale + counts.failed, bytes, true);
      return std::move(started).error();
    }
    in_flight = std::move(started).value();
  }
  collect();
  if (bar) bar->update(counts.stored + counts.stale + counts.failed, bytes, true);
  // getline stops the loop in the same way at the end of the file and on a read failure; the
  // stream's bad bit tells them apart. Batches ingested before the failure are not undone.
  if (in.bad()) return KERROR("Failed to read {}: {}", quoted_form(file_name), std::strerror(errno));
  return nlohmann::json{{"stored", counts.stored}, {"stale", counts.stale}, {"failed", counts.failed}};
}

}  // namespace kavex::tool
