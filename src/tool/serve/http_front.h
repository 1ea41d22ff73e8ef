// The HTTP transport of `kavex-host serve`, on the asynchronous server of
// http/server.h run by the service's Runtime: it takes each request that
// passed the server's checks, hands it decoded to the route handlers
// (routes.h) and sends their replies, whole or with chunked transfer. Every
// error reply it makes itself (400 for a path with bad percent-encoding, 404
// for a path no route takes, a handler's exception as 500) has a JSON body
// {"error": "..."}, as have the server's own (413, 414, 431, 503, ...).
//
// Thread-safety: the asynchronous handlers run on the runtime's threads at
// once, the others on a few blocking threads of the transport.
#ifndef KAVEX_TOOL_SERVE_HTTP_FRONT_H_
#define KAVEX_TOOL_SERVE_HTTP_FRONT_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>

#include "core/kresult.h"
#include "tool/serve/routes.h"

namespace kavex::tool {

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
// Logs a warning when the host is not a loopback address (see
// exposure_refusal in service.h). Fails as parse_listen_address, with "Failed to listen
// on {}: {}" (the OS error) when the address cannot be bound, or with
// "Invalid HTTP settings: {}" when a setting is out of its range.
KResult<void> serve_http(HttpService& service, std::string_view listen, const sigset_t& signals,
                         const std::function<void(const std::string&)>& on_listening);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_SERVE_HTTP_FRONT_H_
