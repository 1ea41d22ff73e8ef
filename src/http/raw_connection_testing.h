// A raw TCP connection to a loopback HTTP server for tests: it sends
// exactly the bytes a test writes (framing a client library would refuse to
// send) when the test says, and reads replies as bytes. Used by the HTTP
// library's own tests and by the tool's end-to-end tests.
//
// Thread-safety: a RawConnection is used by one thread at a time.
#ifndef KAVEX_HTTP_RAW_CONNECTION_TESTING_H_
#define KAVEX_HTTP_RAW_CONNECTION_TESTING_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavex::http::testing {

// A connection that sends what the test says, when it says.
class RawConnection {
 public:
  // Connects to 127.0.0.1:`port`; reads wait at most `read_wait`.
  explicit RawConnection(int port, std::chrono::seconds read_wait = std::chrono::seconds(20))
      : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{.tv_sec = static_cast<time_t>(read_wait.count()), .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { close(fd_); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Sends all of `text`; false when the connection refused some of it.
  bool send_text(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `text` has arrived, the connection ends or a read waits too
  // long; what was read.
  std::string read_until(std::string_view text) {
    std::string out;
    char buf[16384];
    while (text.empty() || out.find(text) == std::string::npos) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until the connection ends (or a read waits too long).
  std::string read_all() { return read_until(""); }
  // Ends the sending side; the server reads the end of the stream.
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace kavex::http::testing

#endif  // KAVEX_HTTP_RAW_CONNECTION_TESTING_H_
