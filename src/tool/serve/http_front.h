// The HTTP transport of `kavex-host serve`, on cpp-httplib: it reads each
// request (its body within the limit of the settings, else 413), hands it
// decoded to the route handlers (routes.h) and writes their replies, whole or
// with chunked transfer. Every error reply it makes itself (413, 414, a
// handler's exception as 500, ...) has a JSON body {"error": "..."}.
//
// Thread-safety: the handlers run on the server's threads at once (one per
// connection, up to the settings' `threads`).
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
// on {}: {}" (the OS error) when the address cannot be bound, or with "The
// HTTP service on {} failed" when the server ends by itself.
KResult<void> serve_http(HttpService& service, std::string_view listen, const sigset_t& signals,
                         const std::function<void(const std::string&)>& on_listening);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_SERVE_HTTP_FRONT_H_
