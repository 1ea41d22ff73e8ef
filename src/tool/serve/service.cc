/*
 * Decides whether an address may be listened on, and runs the HTTP service from its first checks
 * to its end. run_service looks for another holder of the databases before it opens any storage,
 * then loads the tokens, and then blocks in serve_http. The service file is created from the
 * listening callback and dropped once serve_http returns. While the service runs, a helper thread
 * waits for SIGHUP and reloads the AuthTokens object that the HTTP service also uses.
 */
#include "tool/serve/service.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "core/logging.h"
#include "core/text.h"
#include "rocksdb_backend/offline.h"
#include "tool/local/running_service.h"
#include "tool/serve/access.h"
#include "tool/serve/http_front.h"
#include "tool/serve/tokens.h"
#include "tool/wire/forms.h"
#include "tool/wire/service_file.h"

namespace kavex::tool {
namespace {

// Reads the auth file again at each SIGHUP until destroyed.
class ReloadOnHangup {
 public:
  // The thread keeps a reference to `tokens`, so that object must outlive this one.
  explicit ReloadOnHangup(AuthTokens& tokens)
      : thread_([this, &tokens] {
          sigset_t hangup;
          sigemptyset(&hangup);
          sigaddset(&hangup, SIGHUP);
          int signal = 0;
          // sigwait takes a pending SIGHUP, which needs the signal blocked in every thread;
          // unblocked, its default action would end the process. stopping_ is read after each
          // wake, so the signal sent by the destructor ends the loop and causes no reload.
          while (sigwait(&hangup, &signal) == 0 && !stopping_) {
            auto reloaded = tokens.reload();
            if (reloaded.ok()) {
              logger("kavex_host")->info("Read the auth file {} again: {} tokens", quoted_form(tokens.path().string()),
                                         *reloaded);
            } else {
              // A failed reload leaves the table in use untouched, so the loop just logs and waits
              // for the next signal.
              logger("kavex_host")->error("{}; the tokens taken before stay", error_text(reloaded.error()));
            }
          }
        }) {}
  ReloadOnHangup(const ReloadOnHangup&) = delete;
  ReloadOnHangup& operator=(const ReloadOnHangup&) = delete;
  ~ReloadOnHangup() {
    // Set before the signal is sent: in the other order the thread could wake, still see false,
    // reload and wait again, and join() would hang. If a reload is under way, the blocked SIGHUP
    // stays pending until the next sigwait.
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
  }

 private:
  // Declared before thread_ because members are initialised in this order, and the thread reads
  // the flag as soon as it starts.
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::optional<KError> exposure_refusal(std::string_view listen, const HttpSettings& settings) {
  const auto address = parse_listen_address(listen);
  // An address that does not parse gives no refusal here; run_service reports it through its own
  // parse.
  if (!address.ok() || settings.insecure || is_loopback_host(address->host)) return std::nullopt;
  const bool tls = settings.tls_cert.has_value();
  if (tls && settings.auth_file) return std::nullopt;
  // The case with both TLS and tokens has returned above, so the last branch means that only
  // tokens are missing. With tls_cert set and no auth_file, the text is "without tokens
  // (--auth-file)".
  const std::string lacking = !tls && !settings.auth_file ? "without TLS (--tls-cert, --tls-key) and without tokens (--auth-file)"
                              : !tls                      ? "without TLS (--tls-cert, --tls-key)"
                                                          : "without tokens (--auth-file)";
  return KERROR("Refusing to listen on {}, which is not a loopback address, {}: give --insecure to listen there "
                "anyway",
                address->host, lacking);
}

KResult<void> run_service(HostSession& session, std::string_view listen, const HttpSettings& settings,
                          const sigset_t& signals, const std::function<void(const std::string&)>& on_listening) {
  const auto root = KTRY(session.root());
  // One service per root: its service file is where the other commands look.
  // Checked before this process opens the storages: probing a lock file
  // (open, then close) drops the locks this process holds on it.
  const auto* files = rocksdb_backend::database_files(KTRY(session.volume())->volume());
  // Both probes are skipped when there are no database files to look at, or when this session
  // already has its storages open.
  if (files != nullptr && !session.storages_open()) {
    if (const auto running = running_service(root, *files)) {
      return KERROR("The databases' root {} is served by the service at {} (pid {}), which holds the database {}; "
                    "stop that service first, or serve another root (KBACKEND_ROCKSDB_ROOT)",
                    quoted_form(root.string()), running->url, running->pid, quoted_form(running->database.string()));
    }
    // Another process (a shell, a one-shot command) holding a database is
    // named too, rather than left to RocksDB's lock error.
    for (const auto& storage : KTRY(session.config())->storages) {
      const auto place = files->database_place(storage.volume_cfg);
      // A storage whose place cannot be worked out is passed over here; a database found in use
      // ends the run before anything is opened.
      if (place.ok()) KTRY(files->check_not_in_use(place->path));
    }
  }
  // From here this process opens the databases itself, so the probes above must stay ahead of this
  // call.
  StorageManager* manager = KTRY(session.storages());
  const HostConfig* config = KTRY(session.config());
  const ListenAddress address = KTRY(parse_listen_address(listen));
  std::unique_ptr<AuthTokens> tokens;
  std::optional<ReloadOnHangup> reloading;
  if (settings.auth_file) {
    tokens = KTRY(AuthTokens::open(*settings.auth_file));
    // `reloading` is declared after `tokens` and so is destroyed first: its thread is joined
    // before the table it reloads goes away, on early returns too.
    reloading.emplace(*tokens);
  }
  ServiceMetrics metrics;
  // tokens.get() is null when no auth file was given. The service points at locals of this
  // function, which live until serve_http has returned.
  HttpService service{.manager = *manager,
                      .runtime = session.runtime(),
                      .settings = settings,
                      .configured_storages = config->storages.size(),
                      .hosts = HostCheck(address.host, settings.allowed_hosts, settings.tls_cert.has_value()),
                      .tokens = tokens.get(),
                      .metrics = &metrics};
  // The service file tells other kavex-host processes where the service
  // that holds the databases answers; it goes when the service ends.
  std::optional<ServiceFile> service_file;
  // The callback parses the address it is handed, not `listen`, so the URL written to the service
  // file is that of the bound socket. The scheme follows from whether a certificate is set.
  auto served = serve_http(service, listen, signals, [&](const std::string& address) {
    auto bound = parse_listen_address(address);
    auto file = bound.ok() ? ServiceFile::create(root, service_url(bound->host, bound->port, settings.tls_cert.has_value()))
                           : KResult<ServiceFile>(std::move(bound).error());
    if (file.ok()) {
      service_file.emplace(std::move(file).value());
    } else {
      logger("kavex_host")->warn("{}", error_text(file.error()));
    }
    // Runs after the attempt to write the service file, so a caller told of the address can
    // already find the file, unless a warning was logged.
    on_listening(address);
  });
  // `served` is held rather than returned at once, so the file is removed after success and
  // failure alike.
  service_file.reset();
  return served;
}

}  // namespace kavex::tool
