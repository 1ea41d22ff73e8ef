// The export file: JSON lines, one record per stored value, {"key",
// "value_base64", "encoding", "timestamp"} (encoding and timestamp in the
// forms of forms.h), as `export` writes them and `import` reads them, in
// this process or through a service. import also takes "value" (text) in
// place of "value_base64".
//
// Thread-safety: export_record and sample_from_export_line are pure;
// import_file runs on the calling thread and calls `ingest` there.
#ifndef KAVEX_TOOL_WIRE_EXPORT_RECORDS_H_
#define KAVEX_TOOL_WIRE_EXPORT_RECORDS_H_

#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kresult.h"
#include "host/interface.h"

namespace kavex::tool {

// The export record of a sample.
nlohmann::json export_record(const Sample& sample);
// The sample of one export line (a put with the record's timestamp). Fails
// with "Invalid JSON: {}", "Missing string member `key`", "Missing string
// member `value_base64`", "Missing member `timestamp`", or the error of the
// member that does not decode.
KResult<Sample> sample_from_export_line(std::string_view line);

// Counts of an import.
struct IngestCounts {
  size_t stored = 0, stale = 0, failed = 0;
  void add(const IngestCounts& other);
};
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
// when it is done. An error ends the import with it.
using IngestBatch = std::function<KResult<std::future<IngestCounts>>(ImportBatch)>;
// Reads the JSON lines of `file` (blank lines skipped) into batches of
// samples, handing each to `ingest` in file order while the next batch is
// read: at most two batches are in flight. A line that is no record is
// logged with its line number and counted as failed. With `progress`, draws
// a progress bar on stderr (records, rate, bytes read of the file's size).
// Gives {"stored": N, "stale": N, "failed": N}; fails with "Failed to open
// {}: {}", "Failed to read {}: {}" or the error of `ingest`.
KResult<nlohmann::json> import_file(const std::filesystem::path& file, bool progress, const IngestBatch& ingest);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_WIRE_EXPORT_RECORDS_H_
