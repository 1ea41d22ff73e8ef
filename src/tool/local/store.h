// The commands on stored data, run on the storages of this process: each
// takes its arguments as the user typed them and gives the JSON value the
// tool prints, or writes its output as it goes, or fails with the error it
// reports. Each opens the session's storages on first use.
//
// Thread-safety: the commands of one HostSession run one at a time, on the
// thread that set the session up.
#ifndef KAVEX_TOOL_LOCAL_STORE_H_
#define KAVEX_TOOL_LOCAL_STORE_H_

#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kresult.h"
#include "host/interface.h"
#include "tool/local/host_session.h"
#include "tool/wire/export_records.h"
#include "tool/wire/forms.h"
#include "tool/wire/json.h"

namespace kavex::tool {

// "Stored" or "Stale". A key with wildcards is refused (see refuse_wildcards).
KResult<nlohmann::json> run_put(HostSession& session, const PutArgs& args);
// "Removed" or "Stale". A key with wildcards is refused, with the hint
// that delete --match deletes every stored key it matches.
KResult<nlohmann::json> run_delete(HostSession& session, std::string_view key,
                                   const std::optional<std::string>& timestamp);
// Deletes every stored key that `expr` matches, walking a query on it, with
// `stamp` if given, one deletion per distinct key; gives the number of keys
// whose deletion was applied. Memory grows with the number of matched keys.
// Fails with the first error of the query or of a deletion.
KResult<size_t> delete_matching(Runtime& runtime, StorageManager& manager, OwnedKeyExpr expr,
                                std::optional<Timestamp> stamp);
// Deletes every stored key that `expr` matches (with `timestamp` if given);
// gives {"deleted": N}, N the keys whose deletion was applied.
KResult<nlohmann::json> run_delete_matching(HostSession& session, std::string_view expr,
                                            const std::optional<std::string>& timestamp);
// Writes the replies (see sample_to_json) as they arrive, then finishes
// `out`. Fails with the query's error once the replies sent before it are
// written, leaving `out` abandoned.
KResult<void> stream_get(HostSession& session, std::string_view selector, JsonArrayWriter& out);
// Writes {"key", "timestamp", "deleted", "storage"} of the storages' entries
// that `filter` accepts: without a limit storage by storage, as the storages
// walk them (see StreamedListing); with a limit, list_page's entries. Fails
// with a storage's error once the entries handed before it are written,
// leaving `out` abandoned. `filter.count` is not looked at (count_entries).
KResult<void> stream_list(HostSession& session, const ListFilter& filter, JsonArrayWriter& out);
// The same for the storages open in `manager`.
KResult<void> write_entries(Runtime& runtime, StorageManager& manager, const ListFilter& filter,
                            JsonArrayWriter& out);
// A page of the listing: the first `filter.limit` accepted entries in key
// order (byte order; a key's entries in storage order), and the further
// entries of the page's last key (held by other storages too), so that a
// page never splits a key and the next page starts after that key. Walks
// every entry; memory grows with the limit only. REQUIRES: filter.limit.
KResult<std::vector<nlohmann::json>> list_page(Runtime& runtime, StorageManager& manager, const ListFilter& filter);
// How many entries the listing with `filter` holds (the page's, with a
// limit).
KResult<size_t> count_entries(Runtime& runtime, StorageManager& manager, const ListFilter& filter);
// {"volume": ..., "storages": {...}}.
KResult<nlohmann::json> run_status(HostSession& session);

// The export records (see export_records.h) of every storage of `manager`,
// one per stored value, storage after storage as the storages are walked;
// a key found in several storages appears once, with its newest value.
//
// Thread-safety: one consumer thread at a time.
class StreamedExport {
 public:
  StreamedExport(Runtime& runtime, StorageManager& manager);
  StreamedExport(const StreamedExport&) = delete;
  StreamedExport& operator=(const StreamedExport&) = delete;
  ~StreamedExport();

  // The next records (blocking); false once there are no more: outcome()
  // then says whether the walk succeeded (it fails with "Failed to read
  // storage {} for the export" caused by the storage's error).
  bool next(std::vector<nlohmann::json>& records);
  const KResult<void>& outcome() const { return outcome_; }

 private:
  Runtime& runtime_;
  StorageManager& manager_;
  size_t storage_ = 0;                   // the storage being walked
  std::unique_ptr<StreamedQuery> query_;  // its query
  bool overlaps_ = false;                // another storage's key expression intersects it
  KResult<void> outcome_ = ok_result();
};

// Calls `emit` with one export record per stored value (see
// export_records.h), as the storages are walked; a key found in several
// storages appears once, with its newest value. Fails with "Failed to read
// storage {} for the export" caused by the storage's error, or with the error
// of `emit`; gives the number of records.
KResult<size_t> for_each_export_record(HostSession& session,
                                       const std::function<KResult<void>(const nlohmann::json&)>& emit);
// Writes the records as JSON lines to `out`; fails with "Failed to write the
// export" when `out` fails.
KResult<size_t> stream_export(HostSession& session, std::ostream& out);
// Writes the records to a temporary file beside `file`, synced, and renames
// it to `file` once complete; on failure `file` is left as it was and the
// temporary file removed. Gives {"exported": N, "file": ...}.
KResult<nlohmann::json> run_export_to_file(HostSession& session, const std::filesystem::path& file);
// Starts ingesting `batch` on `runtime` (an IngestBatch of import_stream):
// its samples in lanes, one at a time per key, in order; the counts, with the
// failures of its samples, come when every sample is done.
std::future<IngestCounts> start_import_batch(Runtime& runtime, StorageManager& manager, ImportBatch batch);
// Ingests the records of `file` (see import_file) with their timestamps, a
// bounded number of samples in flight (one at a time per key, in file
// order); gives {"stored": N, "stale": N, "failed": N}.
KResult<nlohmann::json> run_import(HostSession& session, const std::filesystem::path& file, bool progress);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_LOCAL_STORE_H_
