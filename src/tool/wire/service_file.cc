/*
 * Publishes a service's URL and process id as a small JSON file in the root directory, and reads
 * it back. ServiceFile::create puts the file in place, and the destructor removes it unless it
 * names another process by then.
 */
#include "tool/wire/service_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace kavex::tool {

std::string service_url(std::string_view host, int port, bool tls) {
  std::string_view reach = host;
  // The wildcard addresses mean every interface when listening but name no host to connect to, so
  // the URL uses loopback.
  if (host == "0.0.0.0") reach = "127.0.0.1";
  if (host == "::") reach = "::1";
  const std::string_view scheme = tls ? "https" : "http";
  if (reach.find(':') != std::string_view::npos) return fmt::format("{}://[{}]:{}", scheme, reach, port);
  return fmt::format("{}://{}:{}", scheme, reach, port);
}

std::optional<ServiceRecord> read_service_file(const std::filesystem::path& root) {
  std::ifstream in(root / std::string(kServiceFileName), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed text yields a discarded value that is no object, so a damaged
  // file reads like an absent one.
  const auto json = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("url") || !json["url"].is_string() || !json.contains("pid") ||
      !json["pid"].is_number_integer()) {
    return std::nullopt;
  }
  return ServiceRecord{json["url"].get<std::string>(), json["pid"].get<pid_t>()};
}

KResult<ServiceFile> ServiceFile::create(const std::filesystem::path& root, std::string url) {
  const auto path = root / std::string(kServiceFileName);
  // The temporary file lies in the same directory, so the rename stays on one filesystem and
  // readers never see a half-written record. The process id keeps two writers apart.
  const auto temporary = root / fmt::format(".{}.{}", kServiceFileName, ::getpid());
  const nlohmann::json record = {{"url", std::move(url)}, {"pid", ::getpid()}};
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << record.dump() << '\n';
    // Flushed before the check, so that a failed write of buffered bytes shows in the stream's
    // state.
    out.flush();
    if (!out) {
      // Saved before the removal below, which may change errno.
      const int error = errno;
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return KERROR("Failed to write the service file {}: {}", quoted_form(path.string()), std::strerror(error));
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return KERROR("Failed to write the service file {}: {}", quoted_form(path.string()), ec.message());
  }
  return ServiceFile(path);
}

ServiceFile::~ServiceFile() {
  if (path_.empty()) return;
  const auto record = read_service_file(path_.parent_path());
  // A different pid means another process has replaced the file since, so it must stay. A file
  // that cannot be read as a record is still removed.
  if (record && record->pid != ::getpid()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace kavex::tool
