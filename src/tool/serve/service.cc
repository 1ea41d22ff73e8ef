#include "tool/serve/service.h"

#include <optional>

#include "core/logging.h"
#include "tool/serve/http_front.h"
#include "tool/wire/forms.h"
#include "tool/wire/service_file.h"

namespace kavex::tool {

KResult<void> run_service(HostSession& session, std::string_view listen, const HttpSettings& settings,
                          const sigset_t& signals, const std::function<void(const std::string&)>& on_listening) {
  StorageManager* manager = KTRY(session.storages());
  const HostConfig* config = KTRY(session.config());
  const auto root = KTRY(session.root());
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
