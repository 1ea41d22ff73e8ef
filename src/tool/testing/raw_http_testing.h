// HTTP over raw TCP connections to a loopback port: requests are sent
// exactly as the test writes them (forged Host and Origin headers, none at
// all, framing a client library would refuse to send), replies read as
// bytes. raw_exchange makes one exchange; RawConnection
// (http/raw_connection_testing.h) sends and reads when the test says.
#ifndef KAVEX_TOOL_TESTING_RAW_HTTP_TESTING_H_
#define KAVEX_TOOL_TESTING_RAW_HTTP_TESTING_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "http/raw_connection_testing.h"

namespace kavex::tool::testing {

struct RawReply {
  int status = 0;                              // 0: no reply
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends `request` (whole, with its blank line and body) and reads what comes
// back until the connection ends or 10 s pass. The request should ask for
// `Connection: close`.
inline RawReply raw_exchange(int port, std::string_view request) {
  RawReply out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const auto head_end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return out;
  out.status = std::stoi(text.substr(9, 3));
  size_t line = text.find("\r\n") + 2;
  while (line < head_end) {
    const auto end = text.find("\r\n", line);
    const std::string header = text.substr(line, end - line);
    const auto colon = header.find(':');
    if (colon != std::string::npos) {
      std::string name = header.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto value = header.find_first_not_of(' ', colon + 1);
      out.headers[name] = value == std::string::npos ? "" : header.substr(value);
    }
    line = end + 2;
  }
  out.body = text.substr(head_end + 4);
  return out;
}

using http::testing::RawConnection;

// The status codes of the replies in `bytes`, in order ("100" too).
inline std::vector<std::string> status_codes(const std::string& bytes) {
  static const std::regex line(R"(HTTP/1\.[01] (\d\d\d)[^\r]*\r\n)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), line); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

}  // namespace kavex::tool::testing

#endif  // KAVEX_TOOL_TESTING_RAW_HTTP_TESTING_H_
