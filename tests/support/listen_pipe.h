// SPDX-License-Identifier: MIT
// ce-listen with its standard output on a pipe that the test reads only
// when it chooses: a stalled terminal or a slow consumer, for real. Stderr
// goes to a file, read back as it grows. Started by support/process.h, as
// every program of this build is.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/listen_text.h"
#include "support/process.h"
#include "support/threads.h"

extern char** environ;

namespace ce::test {

class PipedListen {
 public:
  // stdout: "pipe" for a pipe the test holds, or a path to open for writing
  // (/dev/full); close_read: the pipe's read end closed at once.
  explicit PipedListen(std::vector<std::string> args,
                       const std::string& stdout_to = "pipe",
                       bool close_read = false, const Limits& limits = {}) {
    args.insert(args.begin(), CE_LISTEN);
    args = program_argv(std::move(args));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char err_path[] = "/tmp/ce-events-listen-err-XXXXXX";
    const int err_fd = mkostemp(err_path, O_CLOEXEC);
    err_path_ = err_path;
    int out[2] = {-1, -1};
    int out_fd = -1;
    if (stdout_to == "pipe") {
      if (pipe2(out, O_CLOEXEC) != 0) std::abort();
      out_fd = out[1];
    } else {
      out_fd = open(stdout_to.c_str(), O_WRONLY | O_CLOEXEC);
    }
    const int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (close_read && out[0] >= 0) {
      close(out[0]);
      out[0] = -1;
    }
    try {
      pid_ = start_program(argv.data(), environ, {in_fd, out_fd, err_fd},
                           limits);
    } catch (const std::exception&) {
      pid_ = -1;
    }
    close(in_fd);
    close(out_fd);
    close(err_fd);
    out_ = out[0];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && !ended()) {
      if ((port_ = listening_port(err())) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~PipedListen() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    unlink(err_path_.c_str());
  }

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // It has exited (not yet reaped).
  bool ended() const { return has_ended(pid_); }
  void signal(int sig) const { kill(pid_, sig); }
  std::string err() const {
    std::ifstream in(err_path_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool wait_for_err(const std::string& text) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (err().find(text) != std::string::npos) return true;
      if (ended()) return err().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Reads what the pipe holds now, without waiting.
  std::string read_available() {
    std::string got;
    char buf[65536];
    pollfd p = {out_, POLLIN, 0};
    while (out_ >= 0 && poll(&p, 1, 0) == 1) {
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // One read of at most max bytes, as `head` takes a block: waits up to
  // 10 s for the first byte; empty when none came.
  std::string read_some(size_t max) {
    std::string got(max, '\0');
    pollfd p = {out_, POLLIN, 0};
    if (out_ < 0 || poll(&p, 1, 10'000) != 1) return {};
    const ssize_t n = read(out_, got.data(), max);
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return got;
  }
  // Reads the pipe to its end: until ce-listen has exited and the pipe is
  // empty.
  std::string read_to_end() {
    std::string got;
    char buf[65536];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out_ >= 0 && std::chrono::steady_clock::now() < until) {
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  void close_pipe() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  // The exit status, or 128 + the signal; -1 after a generous bound.
  int wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (reaped_) return code_;
    const int code = wait_exit(pid_, limit);
    if (code == -1) return -1;
    reaped_ = true;
    return code_ = code;
  }

  long resident_kb() const { return ce::test::resident_kb(pid_); }

  // Stops the process and returns once it is stopped.
  void stop() const {
    kill(pid_, SIGSTOP);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOWAIT);
  }

 private:

  pid_t pid_ = -1;
  int out_ = -1;
  std::string err_path_;
  uint16_t port_ = 0;
  bool reaped_ = false;
  int code_ = -1;
};

}  // namespace ce::test
