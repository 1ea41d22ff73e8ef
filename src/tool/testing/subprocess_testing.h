// Runs kavex-host as a child process for the end-to-end tests: either to
// completion with given standard input, or kept running with pipes to talk
// to it line by line.
//
// Thread-safety: thread-compatible.
#ifndef KAVEX_TOOL_TESTING_SUBPROCESS_TESTING_H_
#define KAVEX_TOOL_TESTING_SUBPROCESS_TESTING_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavex::tool::testing {

// Starts a program with its three standard streams on pipes and gathers its output and exit
// status. The constructor forks and execs, after which a caller may alternate write and read_line.
// finish then closes the input, empties both output pipes and waits for the child, in that order,
// and returns a Finished. A child that was never finished is killed and reaped by the destructor.
struct Finished {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class Child {
 public:
  // Starts `argv` with the current environment plus `env`, less `unset`.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::vector<std::string>& unset = {}) {
    int in[2], out[2], err[2];
    // Close-on-exec drops the child's spare copies of the pipe ends at execv, while the dup2
    // copies on 0 to 2 stay open. Otherwise the child would hold the write end of its own input
    // and never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      for (const auto& name : unset) unsetenv(name.c_str());
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only if execv fails; _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      _exit(127);
    }
    // While the parent held these write ends, reads of out_ and err_ could never reach end of
    // file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    close_stdin();
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  void write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void close_stdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The next line of standard output, waiting up to `timeout_ms`.
  std::optional<std::string> read_line(int timeout_ms = 20000) {
    while (true) {
      const auto newline = out_buf_.find('\n');
      if (newline != std::string::npos) {
        std::string line = out_buf_.substr(0, newline);
        out_buf_.erase(0, newline + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_buf_.append(buf, static_cast<size_t>(n));
    }
  }

  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Closes standard input, reads both outputs to their end and reaps.
  Finished finish() {
    close_stdin();
    Finished f;
    // Starts with output that read_line buffered but did not return; lines already returned are
    // not repeated.
    f.out = out_buf_;
    drain({{out_, &f.out}, {err_, &f.err}});
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    // A child ended by a signal reports 128 plus its number, so SIGKILL (9) gives 137.
    f.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return f;
  }

 private:
  // Polls both pipes together, since a child blocked on one full pipe would never close the other.
  static void drain(std::vector<std::pair<int, std::string*>> fds) {
    while (!fds.empty()) {
      std::vector<pollfd> p;
      for (auto& [fd, s] : fds) p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), 60000) <= 0) return;
      // Goes backwards so that an erase leaves the lower indices of fds and p matching.
      for (size_t i = p.size(); i-- > 0;) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].first, buf, sizeof buf);
        if (n <= 0) {
          fds.erase(fds.begin() + static_cast<long>(i));
        } else {
          fds[i].second->append(buf, static_cast<size_t>(n));
        }
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  // Keeps the destructor from signalling a pid the system may have reused.
  bool reaped_ = false;
  std::string out_buf_;
};

}  // namespace kavex::tool::testing

#endif  // KAVEX_TOOL_TESTING_SUBPROCESS_TESTING_H_
