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
#include <string>
#include <string_view>

#include "core/kresult.h"
#include "tool/local/host_session.h"
#include "tool/serve/http_settings.h"

namespace kavex::tool {

// Serves until one of `signals` arrives (see serve_http); calls
// `on_listening` with "HOST:PORT" once the socket is bound and the service
// file is written (a service file that cannot be written is a warning).
// Fails, before any storage opens, with "The databases' root {} is served by
// the service at {url} (pid {}), which holds the database {}; stop that
// service first, or serve another root (KBACKEND_ROCKSDB_ROOT)" when the
// root's service file names a running service, or with the in-use error of
// DatabaseFiles::check_not_in_use when another process holds a configured
// database; else with the error of opening the storages or of serve_http; the
// service file is removed when the service ends.
KResult<void> run_service(HostSession& session, std::string_view listen, const HttpSettings& settings,
                          const sigset_t& signals, const std::function<void(const std::string&)>& on_listening);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_SERVE_SERVICE_H_
