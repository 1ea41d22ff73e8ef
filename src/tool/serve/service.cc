#include "tool/serve/service.h"

#include <optional>

#include "core/logging.h"
#include "core/text.h"
#include "rocksdb_backend/offline.h"
#include "tool/local/running_service.h"
#include "tool/serve/http_front.h"
#include "tool/wire/forms.h"
#include "tool/wire/service_file.h"

namespace kavex::tool {

KResult<void> run_service(HostSession& session, std::string_view listen, const HttpSettings& settings,
                          const sigset_t& signals, const std::function<void(const std::string&)>& on_listening) {
  const auto root = KTRY(session.root());
  // One service per root: its service file is where the other commands look.
  if (const auto* files = rocksdb_backend::database_files(KTRY(session.volume())->volume())) {
    if (const auto running = running_service(root, *files)) {
      return KERROR("The databases' root {} is served by the service at {} (pid {}), which holds the database {}; "
                    "stop that service first, or serve another root (KBACKEND_ROCKSDB_ROOT)",
                    quoted_form(root.string()), running->url, running->pid, quoted_form(running->database.string()));
    }
    // Another process (a shell, a one-shot command) holding a database is
    // named too, rather than left to RocksDB's lock error.
    for (const auto& storage : KTRY(session.config())->storages) {
      const auto place = files->database_place(storage.volume_cfg);
      if (place.ok()) KTRY(files->check_not_in_use(place->path));
    }
  }
  StorageManager* manager = KTRY(session.storages());
  const HostConfig* config = KTRY(session.config());
  const ListenAddress address = KTRY(parse_listen_address(listen));
  HttpService service{.manager = *manager,
                      .runtime = session.runtime(),
                      .settings = settings,
                      .configured_storages = config->storages.size(),
                      .hosts = HostCheck(address.host, settings.allowed_hosts)};
  // The service file tells other kavex-host processes where the service
  // that holds the databases answers; it goes when the service ends.
  std::optional<ServiceFile> service_file;
  auto served = serve_http(service, listen, signals, [&](const std::string& address) {
    auto bound = parse_listen_address(address);
    auto file = bound.ok() ? ServiceFile::create(root, service_url(bound->host, bound->port))
                           : KResult<ServiceFile>(std::move(bound).error());
    if (file.ok()) {
      service_file.emplace(std::move(file).value());
    } else {
      logger("kavex_host")->warn("{}", error_text(file.error()));
    }
    on_listening(address);
  });
  service_file.reset();
  return served;
}

}  // namespace kavex::tool
