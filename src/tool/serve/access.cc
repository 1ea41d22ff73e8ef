/*
 * Decides whether a request's Host and Origin headers belong to this service by comparing
 * normalized text, without looking up a name. Header text goes through parse_authority, which
 * refuses malformed input and returns a host already reduced by normal_host. The constructor
 * reduces the configured names with the same function, so plain string equality is enough
 * afterwards.
 */
#include "tool/serve/access.h"

#include <arpa/inet.h>

#include <optional>

namespace kavex::tool {
namespace {

// A Host header or an origin's authority taken apart: the host in lower
// case without brackets or a trailing dot, and the port text (empty when
// none is given).
struct Authority {
  std::string host;
  std::string port;
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A host name without a trailing dot, in lower case; brackets of an IPv6
// literal removed.
std::string normal_host(std::string_view host) {
  // Brackets go first, so "[::1]" becomes "::1", the form inet_pton accepts. Just one trailing dot
  // is dropped after that.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return lower(host);
}

// Splits HOST[:PORT]: "[::1]:8000" gives "::1" and "8000", "LocalHost.:80" gives "localhost" and
// "80". An IPv6 literal needs its brackets here: a bare "::1" is cut at its first colon, which
// leaves an empty host and so no result.
std::optional<Authority> parse_authority(std::string_view text) {
  Authority out;
  std::string_view host = text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      out.port = rest.substr(1);
    }
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    out.port = text.substr(colon + 1);
  }
  for (const char c : out.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  out.host = normal_host(host);
  if (out.host.empty()) return std::nullopt;
  // Runs on the normalized host, so capitals need no case of their own. A colon can only come from
  // a bracketed literal, since other text was cut at its first colon.
  for (const char c : out.host) {
    // Names, IPv4 and IPv6 literals; nothing that could hide another
    // authority (userinfo, a path, spaces).
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == ':';
    if (!ok) return std::nullopt;
  }
  return out;
}

bool is_address_literal(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool is_wildcard_address(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return v4.s_addr == htonl(INADDR_ANY);
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  const std::string name = normal_host(host);
  // ".localhost" is 10 characters long, so the size test demands something in front of the dot.
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return ::inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

HostCheck::HostCheck(std::string_view listen_host, const std::vector<std::string>& allowed, bool tls)
    : tls_(tls) {
  const std::string listen = normal_host(listen_host);
  any_address_ = is_wildcard_address(listen);
  if (!any_address_) names_.push_back(listen);
  for (const auto& name : allowed) names_.push_back(normal_host(name));
}

bool HostCheck::host_allowed(std::string_view host) const {
  const auto authority = parse_authority(host);
  if (!authority) return false;
  if (is_loopback_host(authority->host)) return true;
  for (const auto& name : names_) {
    if (authority->host == name) return true;
  }
  // inet_pton only parses, so a name is never resolved to pass as an address.
  return any_address_ && is_address_literal(authority->host);
}

bool HostCheck::origin_allowed(std::string_view origin, std::string_view host) const {
  const std::string_view scheme = tls_ ? "https://" : "http://";
  const std::string default_port = tls_ ? "443" : "80";
  // An opaque origin such as "null" is too short to hold the scheme and ends here.
  if (origin.size() <= scheme.size() || lower(origin.substr(0, scheme.size())) != scheme) return false;
  const auto from = parse_authority(origin.substr(scheme.size()));
  const auto to = parse_authority(host);
  if (!from || !to) return false;
  const std::string from_port = from->port.empty() ? default_port : from->port;
  const std::string to_port = to->port.empty() ? default_port : to->port;
  return from->host == to->host && from_port == to_port;
}

// The comparison is case-sensitive, so "get" counts as a write and an unknown method does too.
bool is_write_method(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

}  // namespace kavex::tool
