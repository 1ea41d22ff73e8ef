// A headless Chromium driven over the DevTools protocol, for the tests of
// the page `serve` answers: it opens a page and acts as a person would —
// clicks at an element's place with the mouse, types text into a field —
// and reads back what the page shows.
//
// The browser talks over two pipes (--remote-debugging-pipe: it reads
// NUL-terminated JSON commands on fd 3 and writes replies and events on
// fd 4), so nothing listens on a port. It runs with an empty profile of its
// own, without the sandbox only when the test runs as root.
//
// Thread-safety: thread-compatible; one test thread drives it.
#ifndef KAVEX_TOOL_TESTING_CDP_TESTING_H_
#define KAVEX_TOOL_TESTING_CDP_TESTING_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool/wire/forms.h"

namespace kavex::tool::testing {

// The Chromium program on PATH ("chromium", else "chromium-browser").
inline std::optional<std::filesystem::path> find_chromium() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::string dirs = path;
    for (size_t start = 0; start <= dirs.size();) {
      const size_t end = std::min(dirs.find(':', start), dirs.size());
      const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  return std::nullopt;
}

class Browser {
 public:
  // Starts `chromium` with a new profile in `profile_dir` (which must be
  // empty), and `extra_args`, and opens one blank page. Throws
  // std::runtime_error when the browser does not answer.
  Browser(const std::filesystem::path& chromium, const std::filesystem::path& profile_dir,
          const std::vector<std::string>& extra_args = {}) {
    int commands[2], replies[2];
    if (pipe(commands) != 0 || pipe(replies) != 0) throw std::runtime_error("pipe failed");
    const std::string log = (profile_dir.parent_path() / "chromium.log").string();
    std::vector<std::string> args = {chromium.string(),
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile_dir.string(),
                                     "--remote-debugging-pipe",
                                     "--window-size=1000,800"};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    args.push_back("about:blank");
    pid_ = fork();
    if (pid_ == 0) {
      // Move the pipe ends out of the way, then onto fds 3 and 4.
      const int in = fcntl(commands[0], F_DUPFD, 10);
      const int out = fcntl(replies[1], F_DUPFD, 10);
      dup2(in, 3);
      dup2(out, 4);
      const int quiet = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(quiet, 1);
      dup2(quiet, 2);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      for (int fd = 5; fd < 1024; ++fd) close(fd);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(commands[0]);
    close(replies[1]);
    to_browser_ = commands[1];
    from_browser_ = replies[0];
    const auto target = call("Target.createTarget", {{"url", "about:blank"}});
    const auto attached =
        call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
    session_ = attached["sessionId"].get<std::string>();
    call("Page.enable", nlohmann::json::object(), session_);
    call("Runtime.enable", nlohmann::json::object(), session_);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser() {
    try {
      send("Browser.close", nlohmann::json::object(), "");
    } catch (const std::exception&) {
    }
    close(to_browser_);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        close(from_browser_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(from_browser_);
  }

  // Runs a protocol command and gives its result; throws with the
  // protocol's error message.
  nlohmann::json call(const std::string& method, const nlohmann::json& params, const std::string& session = "") {
    const int id = send(method, params, session);
    while (true) {
      const nlohmann::json message = receive();
      if (message.value("id", -1) != id) continue;  // an event, or an earlier reply
      if (message.contains("error")) throw std::runtime_error(method + ": " + message["error"].dump());
      return message["result"];
    }
  }

  // Opens `url` in the page and waits until it has loaded.
  void navigate(const std::string& url) {
    call("Page.navigate", {{"url", url}}, session_);
    if (!wait_for("document.readyState === 'complete'")) throw std::runtime_error("page did not load: " + url);
  }

  // The value of a JavaScript expression in the page (promises awaited).
  nlohmann::json eval(const std::string& expression) {
    const auto result = call("Runtime.evaluate",
                             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session_);
    if (result.contains("exceptionDetails")) {
      throw std::runtime_error("script failed: " + expression + ": " + result["exceptionDetails"].dump());
    }
    return result["result"].value("value", nlohmann::json());
  }

  // Waits until `expression` is true, for at most `timeout`.
  bool wait_for(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (eval("Boolean(" + expression + ")") == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Clicks with the mouse at the middle of the element `css` selects
  // (scrolled into view first). Throws when no such element is shown.
  void click(const std::string& css) {
    const auto box = eval("(() => { const e = document.querySelector(" + nlohmann::json(css).dump() +
                          "); if (!e || e.getClientRects().length === 0) return null;"
                          " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
                          " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()");
    if (box.is_null()) throw std::runtime_error("nothing shown to click at " + css);
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      nlohmann::json event = {{"type", type}, {"x", box["x"]}, {"y", box["y"]}};
      if (std::string(type) != "mouseMoved") {
        event["button"] = "left";
        event["clickCount"] = 1;
      }
      call("Input.dispatchMouseEvent", event, session_);
    }
  }

  // Clicks into the field `css`, selects what it holds and types `text`
  // over it.
  void type(const std::string& css, const std::string& text) {
    click(css);
    eval("document.querySelector(" + nlohmann::json(css).dump() + ").select()");
    call("Input.insertText", {{"text", text}}, session_);
  }

  // Writes a PNG picture of the page to `file`.
  void screenshot(const std::filesystem::path& file) {
    const auto shot = call("Page.captureScreenshot", {{"format", "png"}}, session_);
    const auto bytes = base64_decode(shot["data"].get<std::string>());
    if (bytes.ok()) std::ofstream(file, std::ios::binary) << *bytes;
  }

 private:
  int send(const std::string& method, const nlohmann::json& params, const std::string& session) {
    nlohmann::json message = {{"id", ++last_id_}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump();
    text.push_back('\0');
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(to_browser_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("the browser stopped reading");
      done += static_cast<size_t>(n);
    }
    return last_id_;
  }

  nlohmann::json receive() {
    while (true) {
      const auto end = buffer_.find('\0');
      if (end != std::string::npos) {
        const std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return nlohmann::json::parse(text);
      }
      pollfd p{from_browser_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) throw std::runtime_error("the browser does not answer");
      char chunk[65536];
      const ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the browser ended");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_browser_ = -1, from_browser_ = -1;
  int last_id_ = 0;
  std::string session_;
  std::string buffer_;
};

}  // namespace kavex::tool::testing

#endif  // KAVEX_TOOL_TESTING_CDP_TESTING_H_
