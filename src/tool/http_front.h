// The HTTP front of `kavex-host serve`:
//   PUT /<key>       body = payload, Content-Type mapped to an encoding,
//                    optional ?timestamp=TIME/ID; answers "Stored"/"Stale"
//   DELETE /<key>    optional ?timestamp=TIME/ID; answers "Removed"/"Stale"
//   GET /<selector>  path = key expression, query string = the selector's
//                    parameters; answers the JSON array of replies
//   GET /@status     the status record
// Errors are {"error": "<text>"}, with 400 for a bad key, selector or
// timestamp and 500 otherwise. Keys are validated before any use.
//
// Thread-safety: the handlers run on the server's threads at once; they use
// the StorageManager and Runtime, which are safe for that.
#ifndef KAVEX_TOOL_HTTP_FRONT_H_
#define KAVEX_TOOL_HTTP_FRONT_H_

#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <signal.h>

#include "core/kresult.h"
#include "tool/storage_manager.h"

namespace kavex::tool {

// Registers the routes on `server`. The manager and runtime must outlive it.
void install_http_routes(httplib::Server& server, StorageManager& manager, Runtime& runtime);

struct ListenAddress {
  std::string host;
  int port;
};
// "HOST:PORT" ("[v6]:PORT" for IPv6); fails with "Invalid listen address {}:
// expected HOST:PORT".
KResult<ListenAddress> parse_listen_address(std::string_view text);

// Serves until one of `signals` arrives (they must be blocked in every
// thread of the process). Calls `on_listening` with "HOST:PORT" once the
// socket is bound (PORT 0 asks for a free port; the one bound is given).
// Fails with "Failed to listen on {}" when the address cannot be bound.
KResult<void> serve_http(StorageManager& manager, Runtime& runtime, std::string_view listen,
                         const sigset_t& signals, const std::function<void(const std::string&)>& on_listening);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_HTTP_FRONT_H_
