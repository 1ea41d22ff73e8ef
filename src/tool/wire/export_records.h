// The export file: JSON lines, one record per stored value, {"key",
// "value_base64", "encoding", "timestamp"} (encoding and timestamp in the
// forms of forms.h), as `export` writes them and `import` reads them, in
// this process or through a service. import also takes "value" (text) in
// place of "value_base64".
//
// Thread-safety: export_record and sample_from_export_line are pure;
// import_stream and import_file run on the calling thread and call `ingest`,
// `report` and `progress` there; an ImportProgress is used by one thread.
#ifndef KAVEX_TOOL_WIRE_EXPORT_RECORDS_H_
#define KAVEX_TOOL_WIRE_EXPORT_RECORDS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kresult.h"
#include "host/interface.h"

namespace kavex::tool {

// The longest line an import reads, and the longest request body the
// service takes unless told otherwise (its --max-body-bytes): a record that
// fits one fits the other.
inline constexpr size_t kDefaultMaxBodyBytes = size_t{64} << 20;

// The export record of a sample.
nlohmann::json export_record(const Sample& sample);
// The sample of one export line (a put with the record's timestamp). Fails
// with "Invalid JSON: {}", "Missing string member `key`", "Missing string
// member `value_base64`", "Missing member `timestamp`", or the error of the
// member that does not decode.
KResult<Sample> sample_from_export_line(std::string_view line);

// A line of an import that was not stored: its number (from 1) and why.
struct ImportFailure {
  size_t line = 0;
  std::string error;
};
// Counts of an import, or of a part of one, with the lines that failed in
// line order (`failed` counts them).
struct IngestCounts {
  size_t stored = 0, stale = 0, failed = 0;
  std::vector<ImportFailure> failures;
  // Adds `other`'s counts and failures, which follow these in line order.
  void add(IngestCounts other);
};
// {"stored": N, "stale": N, "failed": N}, what import prints.
nlohmann::json counts_json(const IngestCounts& counts);
// Samples read from an import file, each with its line number.
struct ImportBatch {
  std::vector<Sample> samples;
  std::vector<size_t> lines;
};
// Which of `lanes` lanes of an import carries `sample`: the same for every
// sample of a key, so that a lane that sends its samples in file order keeps
// each key's samples in file order.
size_t import_lane(const Sample& sample, size_t lanes);
// Starts ingesting a batch (each key's samples in order); the counts come
// when it is done, with the failures of its samples. An error ends the
// import with it.
using IngestBatch = std::function<KResult<std::future<IngestCounts>>(ImportBatch)>;
// Reads the JSON lines of `in` (blank lines skipped) into batches of
// samples, handing each to `ingest` in order while the next batch is read:
// at most two batches are in flight. A line that is no record counts as
// failed; so does a line longer than `max_line_bytes` ("Line longer than N
// bytes"), read past without being kept: memory stays bounded by the limit
// and the two batches, whatever the stream holds. `report` is called with the failures of each batch once it is
// done, in line order, and `progress` (when set) with the counts so far and
// the bytes read. Gives the counts of the whole stream (their `failures`
// left empty: `report` had them); fails with the error of `ingest`, or with
// "Failed to read the import: {}".
KResult<IngestCounts> import_stream(std::istream& in, const IngestBatch& ingest,
                                    const std::function<void(const ImportFailure&)>& report,
                                    const std::function<void(const IngestCounts&, uint64_t bytes)>& progress = {},
                                    size_t max_line_bytes = kDefaultMaxBodyBytes);
// import_stream on `file`: each failure logged at warn level as
// "{file}:{line}: {error}". With `progress`, draws a progress bar on stderr
// (see ImportProgress). Gives counts_json; fails with "Failed to open {}: {}",
// "Failed to read {}: {}" or the error of `ingest`.
KResult<nlohmann::json> import_file(const std::filesystem::path& file, bool progress, const IngestBatch& ingest);
// Logs an import failure of `file` as import_file does.
void log_import_failure(const std::string& file, const ImportFailure& failure);

// An import's progress line on a terminal (stderr): records so far, their
// rate, and the bytes read of the file's size.
class ImportProgress {
 public:
  explicit ImportProgress(uint64_t total_bytes);
  // Redraws at most ten times a second, or always with `last` (which ends
  // the line).
  void update(size_t records, uint64_t bytes, bool last = false);

 private:
  using Clock = std::chrono::steady_clock;
  uint64_t total_;
  Clock::time_point start_, last_;
};

// An import file opened for reading, and its progress bar when one is drawn.
struct ImportFile {
  std::ifstream in;
  std::optional<ImportProgress> bar;
};
// Opens `file` (binary) with a progress bar over its size when `progress`.
// Fails with "Failed to open {}: {}".
KResult<ImportFile> open_import_file(const std::filesystem::path& file, bool progress);

// Writes the lines that `lines` produces (each given without its newline;
// gives their number) to `file` through an ExportTarget (export_target.h: a
// regular file written beside and renamed into place once complete, left as
// it was on failure; a FIFO or a device written through; a symbolic link
// followed). Gives {"exported": N, "file": ...}. Fails with the error of
// `lines`, or as ExportTarget::open, write and commit.
using ExportLines = std::function<KResult<size_t>(const std::function<KResult<void>(std::string_view line)>& write)>;
KResult<nlohmann::json> export_to_file(const std::filesystem::path& file, const ExportLines& lines);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_WIRE_EXPORT_RECORDS_H_
