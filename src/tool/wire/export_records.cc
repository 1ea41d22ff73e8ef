/*
 * Turns samples into JSON lines and back, and runs the import and export of whole files. On
 * import, import_file opens the file and passes its stream to import_stream, which cuts it into
 * lines with LineReader, parses each with sample_from_export_line and hands batches to the
 * caller's `ingest`, one batch being ingested while the next is read. Failures and running counts
 * come back through two callbacks, and the final counts become JSON. On export, export_to_file
 * feeds the lines of a producer to an ExportTarget and commits it once the producer has succeeded.
 */
#include "tool/wire/export_records.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/text.h"
#include "tool/wire/export_target.h"
#include "tool/wire/forms.h"
#include "tool/wire/keys.h"

namespace kavex::tool {


namespace {

// The lines of a stream, read through a buffer of its own: a line is kept up
// to `limit` bytes, and the rest of a longer one is read past without being
// kept, so memory stays bounded whatever the stream holds.
class LineReader {
 public:
  enum class Next { kLine, kTooLong, kEnd };

  LineReader(std::istream& in, size_t limit) : in_(in), limit_(limit), buffer_(size_t{1} << 16) {}

  // The next line, without its newline, in `line`; kTooLong for a line
  // longer than the limit (`line` then empty); kEnd at the end of the
  // stream or when it fails (in.bad()).
  Next next(std::string& line) {
    line.clear();
    bool too_long = false;
    bool any = false;
    for (;;) {
      if (pos_ == end_) {
        // The stream's state is looked at only when the buffer is used up, because a short last
        // read sets the end flag along with the bytes it delivered. `any` tells a last line
        // without a newline from no line at all: "a\nb" gives "a", "b", then kEnd, and "a\n" gives
        // "a", then kEnd.
        if (!in_.good()) return !any ? Next::kEnd : too_long ? Next::kTooLong : Next::kLine;
        in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        pos_ = 0;
        end_ = static_cast<size_t>(in_.gcount());
        continue;
      }
      any = true;
      const char* start = buffer_.data() + pos_;
      const void* newline = std::memchr(start, '\n', end_ - pos_);
      const size_t taken = newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - start)
                                              : end_ - pos_;
      // The newline is consumed and counted in bytes_, but is neither kept nor measured against
      // the limit.
      const size_t consumed = taken + (newline != nullptr ? 1 : 0);
      bytes_ += consumed;
      pos_ += consumed;
      // A line may reach the buffer's end and go on after the next read, so the limit is tested on
      // the sum of its pieces. With a limit of 5, "abcde" is kept and "abcdef" is too long.
      if (!too_long && line.size() + taken <= limit_) {
        line.append(start, taken);
      } else if (!too_long) {
        // From here on the pieces of this line only move pos_ forward, up to its newline, so that
        // the next call starts on a new line.
        too_long = true;
        line.clear();
        line.shrink_to_fit();
      }
      if (newline != nullptr) return too_long ? Next::kTooLong : Next::kLine;
    }
  }
  // The bytes read so far, newlines included.
  uint64_t bytes() const { return bytes_; }

 private:
  std::istream& in_;
  size_t limit_;
  std::vector<char> buffer_;
  // The unread bytes of buffer_ are [pos_, end_); both start at 0, so the first call of next reads
  // from the stream.
  size_t pos_ = 0, end_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace

nlohmann::json export_record(const Sample& sample) {
  std::string joined;
  // The payload goes out as base64 whatever it holds, so bytes that are not UTF-8 survive the JSON
  // text.
  return {{"key", std::string(sample.key_expr.as_str())},
          {"value_base64", base64_encode(sample.value.payload.view(joined))},
          {"encoding", encoding_to_json(sample.value.encoding)},
          {"timestamp", sample.timestamp ? timestamp_to_json(*sample.timestamp) : nlohmann::json()}};
}

KResult<Sample> sample_from_export_line(std::string_view line) {
  nlohmann::json record;
  // The parser throws on bad input; the exception becomes an error here so that import_stream can
  // count the line as failed and go on.
  try {
    record = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return KERROR("Invalid JSON: {}", e.what());
  }
  if (!record.is_object() || !record.contains("key") || !record["key"].is_string()) {
    return KERROR("Missing string member `key`");
  }
  std::string payload;
  // "value_base64" wins when both members are strings, and text in it that does not decode is an
  // error, with no fallback to "value".
  if (record.contains("value_base64") && record["value_base64"].is_string()) {
    payload = KTRY(base64_decode(record["value_base64"].get<std::string>()));
  } else if (record.contains("value") && record["value"].is_string()) {
    payload = record["value"].get<std::string>();
  } else {
    return KERROR("Missing string member `value_base64`");
  }
  // A null timestamp passes this test but is refused by timestamp_from_json, which needs an
  // object.
  if (!record.contains("timestamp")) return KERROR("Missing member `timestamp`");
  const Timestamp timestamp = KTRY(timestamp_from_json(record["timestamp"]));
  Value value = Value::make(KBuf(std::move(payload)));
  // A record without an encoding keeps the one that Value::make gave.
  if (record.contains("encoding")) value.encoding = KTRY(encoding_from_json(record["encoding"]));
  OwnedKeyExpr key = KTRY(parse_key(record["key"].get<std::string>()));
  return Sample{.key_expr = std::move(key),
                .value = std::move(value),
                .kind = SampleKind::Put,
                .timestamp = timestamp,
                .source_info = SourceInfo::empty()};
}

size_t import_lane(const Sample& sample, size_t lanes) {
  // `lanes` must not be 0, as it is a divisor. std::hash promises equal results only within one
  // run of the program, so a lane number must not be stored or compared between processes.
  return std::hash<std::string_view>{}(sample.key_expr.as_str()) % lanes;
}

void IngestCounts::add(IngestCounts other) {
  stored += other.stored;
  stale += other.stale;
  failed += other.failed;
  // `failed` is added on its own and not taken from the list's size: import_stream empties the
  // list before it adds a batch.
  failures.insert(failures.end(), std::make_move_iterator(other.failures.begin()),
                  std::make_move_iterator(other.failures.end()));
}

nlohmann::json counts_json(const IngestCounts& counts) {
  return {{"stored", counts.stored}, {"stale", counts.stale}, {"failed", counts.failed}};
}

// last_ is set from start_, which is declared before it and so initialised first. Nothing is drawn
// in the first 100 ms unless `last` is given.
ImportProgress::ImportProgress(uint64_t total_bytes) : total_(total_bytes), start_(Clock::now()), last_(start_) {}

void ImportProgress::update(size_t records, uint64_t bytes, bool last) {
  const auto now = Clock::now();
  if (!last && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  constexpr size_t kWidth = 30;
  // A total of 0 (empty or unknown size) draws a full bar instead of dividing by zero, and
  // std::min keeps the bar in its width if the file grew. For 50 of 200 bytes, 50 * 30 / 200 gives
  // 7 marks.
  const size_t filled = total_ == 0 ? kWidth : static_cast<size_t>(std::min(bytes, total_) * kWidth / total_);
  std::string bar(filled, '#');
  bar.resize(kWidth, ' ');
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(records) / seconds : 0.0;
  fmt::print(stderr, "\rimport [{}] {} records, {:.0f}/s, {:.1f}/{:.1f} MB", bar, records, rate, bytes / 1e6,
             total_ / 1e6);
  if (last) fmt::print(stderr, "\n");
  std::fflush(stderr);
}

KResult<IngestCounts> import_stream(std::istream& in, const IngestBatch& ingest,
                                    const std::function<void(const ImportFailure&)>& report,
                                    const std::function<void(const IngestCounts&, uint64_t bytes)>& progress,
                                    size_t max_line_bytes) {
  // Lines are read and parsed into batches on this thread while the batch
  // before is ingested, in order: at most two batches are in flight, and
  // samples on one key reach the storages in the order of the lines. The
  // failures of a batch (its lines that are no record, then what the
  // storages refused) are reported in line order once it is done.
  constexpr size_t kBatch = 512;
  IngestCounts counts;
  struct InFlight {
    std::future<IngestCounts> counts;
    std::vector<ImportFailure> unread;  // the lines of the batch that are no record
  };
  std::optional<InFlight> in_flight;
  auto collect = [&] {
    if (!in_flight) return;
    // Blocks until the batch is done. A future's get may be called once, hence the reset at the
    // end, which must also come last because `not_records` refers into in_flight.
    IngestCounts done = in_flight->counts.get();
    // std::merge, not std::inplace_merge: libstdc++ 12's inplace_merge uses
    // std::get_temporary_buffer, which clang reports as deprecated (an error
    // with -Werror).
    const std::vector<ImportFailure>& not_records = in_flight->unread;
    const size_t unread = not_records.size();
    std::vector<ImportFailure> failures;
    failures.reserve(unread + done.failures.size());
    std::merge(not_records.begin(), not_records.end(), done.failures.begin(), done.failures.end(),
               std::back_inserter(failures),
               [](const ImportFailure& x, const ImportFailure& y) { return x.line < y.line; });
    for (const auto& failure : failures) report(failure);
    done.failures.clear();
    counts.add(std::move(done));
    // The count from `ingest` covers only the samples it was given, so the lines that never became
    // samples are added here.
    counts.failed += unread;
    in_flight.reset();
  };
  LineReader lines(in, max_line_bytes);
  size_t line_number = 0;
  ImportBatch batch;
  std::vector<ImportFailure> unread;
  bool more = true;
  while (more) {
    std::string line;
    const LineReader::Next next = lines.next(line);
    more = next != LineReader::Next::kEnd;
    if (more) {
      // Blank and overlong lines are numbered too, so that reported numbers match the file.
      ++line_number;
      if (next == LineReader::Next::kTooLong) {
        unread.push_back(ImportFailure{line_number, fmt::format("Line longer than {} bytes", max_line_bytes)});
        continue;
      }
      // "\r" counts as blank, so an empty line with a CRLF ending is skipped as well.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto sample = sample_from_export_line(line);
      if (!sample.ok()) {
        unread.push_back(ImportFailure{line_number, error_text(sample.error())});
        continue;
      }
      batch.samples.push_back(std::move(sample).value());
      batch.lines.push_back(line_number);
      if (batch.samples.size() < kBatch) continue;
    }
    // Reached with a full batch or at the end of the stream. The earlier batch is waited for
    // before the next is started, which keeps each key's samples in line order.
    collect();
    if (progress) progress(counts, lines.bytes());
    if (batch.samples.empty() && unread.empty()) continue;
    std::future<IngestCounts> started;
    // A future that is ready at once lets collect report these lines in the same way as any other
    // batch.
    if (batch.samples.empty()) {  // only lines that are no record
      std::promise<IngestCounts> none;
      none.set_value(IngestCounts{});
      started = none.get_future();
    } else {
      started = KTRY(ingest(std::move(batch)));
    }
    batch = ImportBatch();
    in_flight = InFlight{std::move(started), std::move(unread)};
    unread.clear();
  }
  // The final pass of the loop may have started one more batch. `progress` is not called for it;
  // import_file draws the final state itself.
  collect();
  if (in.bad()) return KERROR("Failed to read the import: {}", std::strerror(errno));
  return counts;
}

void log_import_failure(const std::string& file, const ImportFailure& failure) {
  logger("kavex_host")->warn("{}:{}: {}", file, failure.line, failure.error);
}

KResult<ImportFile> open_import_file(const std::filesystem::path& file, bool progress) {
  ImportFile opened{std::ifstream(file, std::ios::binary), std::nullopt};
  if (!opened.in) return KERROR("Failed to open {}: {}", quoted_form(file.string()), std::strerror(errno));
  std::error_code ec;
  const uint64_t total = std::filesystem::file_size(file, ec);
  // A size that cannot be read, as for a FIFO, gives a total of 0 and does not fail the import.
  if (progress) opened.bar.emplace(ec ? 0 : total);
  return opened;
}

KResult<nlohmann::json> import_file(const std::filesystem::path& file, bool progress, const IngestBatch& ingest) {
  auto [in, bar] = KTRY(open_import_file(file, progress));
  const std::string file_name = file.string();
  uint64_t read = 0;
  auto counts = import_stream(
      in, ingest, [&](const ImportFailure& failure) { log_import_failure(file_name, failure); },
      [&](const IngestCounts& so_far, uint64_t bytes) {
        read = bytes;
        if (bar) bar->update(so_far.stored + so_far.stale + so_far.failed, bytes);
      });
  // Drawn on failure too, since the last update ends the terminal line. The counts are lost with
  // an error, so the records then show as 0.
  if (bar) {
    const size_t records = counts.ok() ? counts->stored + counts->stale + counts->failed : 0;
    bar->update(records, read, true);
  }
  if (!counts.ok()) {
    if (in.bad()) return KERROR("Failed to read {}: {}", quoted_form(file_name), std::strerror(errno));
    return std::move(counts).error();
  }
  return counts_json(*counts);
}

KResult<nlohmann::json> export_to_file(const std::filesystem::path& file, const ExportLines& lines) {
  std::unique_ptr<ExportTarget> target = KTRY(ExportTarget::open(file));
  const size_t written = KTRY(lines([&](std::string_view line) -> KResult<void> {
    // The two small writes per line are cheap because ExportTarget gathers them in its buffer.
    KTRY(target->write(line));
    return target->write("\n");
  }));
  // An error above returns before this, and the target's destructor then drops the temporary file
  // and leaves an earlier export as it was.
  KTRY(target->commit());
  return nlohmann::json{{"exported", written}, {"file", file.string()}};
}

}  // namespace kavex::tool
