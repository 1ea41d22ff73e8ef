// Who may talk to `kavex-host serve`: the names a request may give as its
// Host, the origins that may write, and the headers that keep the page from
// being framed or running anything but its own script.
//
// The Host check stops DNS rebinding: a page served under a foreign name
// that resolves to this machine sends that name as its Host. A request is
// admitted when its Host names the listen address, `localhost` or a name
// below it, a loopback address (127.0.0.0/8, ::1), a name given with
// --allow-host, or, when the service listens on a wildcard address (0.0.0.0,
// ::), any address literal (a rebinding page needs a name of its own). The
// port of the Host is not compared: a proxy may change it.
//
// A write (any method but GET, HEAD and OPTIONS) that carries an Origin
// header is admitted only when that origin is the service's own as the
// request names it: the Origin's host and port are the Host's (port 80, or
// 443 with TLS, when left out) and its scheme is http (https with TLS).
// Browsers send Origin on every cross-site write; clients that are not
// browsers send none.
//
// Thread-safety: immutable after construction; safe for concurrent use.
#ifndef KAVEX_TOOL_SERVE_ACCESS_H_
#define KAVEX_TOOL_SERVE_ACCESS_H_

#include <string>
#include <string_view>
#include <vector>

namespace kavex::tool {

// Whether `host` (a name or an address literal, IPv6 with or without
// brackets) is a loopback address or `localhost` or a name below it.
bool is_loopback_host(std::string_view host);

class HostCheck {
 public:
  // `listen_host` as given to --listen (brackets removed); `allowed` the
  // --allow-host names (case does not matter; a trailing dot neither).
  HostCheck(std::string_view listen_host, const std::vector<std::string>& allowed, bool tls = false);

  // Whether a request whose Host header is `host` (HOST[:PORT]) is for this
  // service.
  bool host_allowed(std::string_view host) const;
  // Whether a write with Origin header `origin` comes from the service's own
  // origin as named by the request's Host header `host`.
  bool origin_allowed(std::string_view origin, std::string_view host) const;

 private:
  std::vector<std::string> names_;  // lower case, no trailing dot
  bool any_address_ = false;        // the service listens on a wildcard address
  bool tls_ = false;
};

// Whether `method` writes (so that its Origin is checked).
bool is_write_method(std::string_view method);

}  // namespace kavex::tool

#endif  // KAVEX_TOOL_SERVE_ACCESS_H_
