// The `serve` face of kavex-host: opens the session's storages, serves them
// over HTTP (http_front.h) and, while it runs, keeps the service file in the
// databases' root (wire/service_file.h) so that other kavex-host processes
// send their commands here.
//
// Thread-safety: runs on the calling thread until the service ends.
#ifndef KAVEX_TOOL_SERVE_SERVICE_H_
#define KAVEX_TOOL_SERVE_SERVICE_H_

#include <signal.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/kresult.h"
#include "tool/local/host_session.h"
#include "tool/serve/http_settings.h"

namespace kavex::tool {

// Why `serve` must not listen on `listen` with `settings`: an address that is
// not a loopback one (access.h's is_loopback_host) without both TLS and
// tokens, unless --insecure: "Refusing to listen on {host}, which is not a
// loopback address, without TLS (--tls-cert, --tls-key)[ and without tokens
// (--auth-file)]: give --insecure to listen there anyway". nullopt when it
// may (an invalid address is serve_http's to refuse).
std::optional<KError> exposure_refusal(std::string_view listen, const HttpSettings& settings);

// Serves until one of `signals` arrives (see serve_http); calls
// `on_listening` with "HOST:PORT" once the socket is bound and the service
// file is written (a service file that cannot be written is a warning).
// With an auth file, requests must carry one of its tokens, and SIGHUP
// (blocked in every thread, like `signals`) reads the file again: a file
// that no longer parses keeps the tokens taken before, with an error line.
// Fails, before any storage opens, with "The databases' root {} is served by
// the service at {url} (pid {}), which holds the database {}; stop that
// service first, or serve another root (KBACKEND_ROCKSDB_ROOT)" when the
// root's service file names a running service, or with the in-use error of
// DatabaseFiles::check_not_in_use when another process holds a configured
// database; else with the error of opening the storages, of reading the auth
// file or of serve_http; the service file is removed when the service ends.
KResult<void> run_service(HostSession& session, std::string_view listen, const HttpSettings& settings,
                          const sigset_t& signals, const std::function<void(const std::string&)>& on_listening);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_SERVE_SERVICE_H_
