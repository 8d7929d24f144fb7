// SPDX-License-Identifier: MIT
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "emulator.h"

extern char** environ;

namespace ce::test {

namespace {

// Bounds a hung process; no test's outcome depends on this time.
constexpr auto kLimit = std::chrono::seconds(30);
constexpr auto kPollEvery = std::chrono::milliseconds(5);

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
  if (!out) throw std::runtime_error("writing " + path);
}

// An offset at or past the end gives an empty string.
std::string read_file(const std::string& path, size_t from = 0) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int open_or_throw(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "open " + path);
  return fd;
}

}  // namespace

// Returns once the child has either become the program or reported why it could not, so the caller
// gets a failed start as an exception and not as exit status 127.
pid_t start_program(char* const* argv, char* const* envp,
                    const int (&fds)[3], const Limits& limits) {
  // The child tells exec's failure through this pipe; a successful exec
  // closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  // Taken before the fork, for the child to compare with getppid().
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only system calls from here on: the parent may have other threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG acts only on a death after the call; a parent that died between fork and
    // prctl shows up as a changed getppid().
    if (getppid() != parent) _exit(127);  // the parent is gone already
    if (limits.address_space != 0) {
      const rlimit as = {limits.address_space, limits.address_space};
      setrlimit(RLIMIT_AS, &as);
    }
    if (limits.file_size != 0) {
      const rlimit fsize = {limits.file_size, limits.file_size};
      setrlimit(RLIMIT_FSIZE, &fsize);
      signal(SIGXFSZ, SIG_IGN);  // ignored stays ignored across exec
    }
    if (limits.open_files != 0) {
      const rlimit nofile = {limits.open_files, limits.open_files};
      setrlimit(RLIMIT_NOFILE, &nofile);
    }
    // dup2 clears close-on-exec on the copy, but does nothing when both numbers are equal, so a
    // descriptor already in its place has the flag cleared by fcntl.
    for (int i = 0; i < 3; ++i) {
      const bool ok = fds[i] == i ? fcntl(i, F_SETFD, 0) == 0
                                  : dup2(fds[i], i) == i;
      if (!ok) break;
      if (i == 2) execvpe(argv[0], argv, envp);
    }
    // Reached only on failure: errno is that of the dup2, fcntl or execvpe that failed.
    const int e = errno;
    [[maybe_unused]] const ssize_t n = write(report[1], &e, sizeof e);
    _exit(127);
  }
  // Saved at once, as the close below may change errno.
  const int fork_errno = errno;
  // The parent's own write end has to go first, or the read below would never see end of file
  // after a successful exec.
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    throw std::system_error(fork_errno, std::generic_category(), "fork");
  }
  int e = 0;
  ssize_t n;
  while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  // A whole errno means the start failed; end of file (n is 0) means that exec closed the pipe.
  // The failed child is reaped here, since the caller never learns its pid.
  if (n == static_cast<ssize_t>(sizeof e)) {
    waitpid(pid, nullptr, 0);
    throw std::system_error(e, std::generic_category(),
                            std::string("start ") + argv[0]);
  }
  return pid;
}

// WNOWAIT leaves the child to be reaped later by wait_exit() or the destructor. With WNOHANG,
// waitid also returns 0 when nothing has ended; si_pid is 0 then, hence the comparison.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Polls, as waitpid takes no timeout. A child killed by SIGKILL (9) gives 137; a waitpid error
// gives -1, like a child that outlasts the limit.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int st = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &st, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(kPollEvery);
  if (done != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Parses a line such as "VmRSS: 1234 kB" to 1234: stol skips the leading blanks and stops at the
// unit.
long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

bool under_emulator() { return kEmulator[0] != nullptr; }

// kill only sends the signal, so waitid blocks until the stop has taken effect. WNOWAIT leaves
// that state to be waited for again.
void Process::stop() const {
  signal(SIGSTOP);
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOWAIT);
}

// Any growth sets the count back to zero: with the defaults, 20 checks in a row must find the same
// size. There is no upper bound, so the process must fall silent at some point.
void Process::wait_until_out_is_quiet(std::chrono::milliseconds quiet,
                                      std::chrono::milliseconds step) const {
  size_t seen = out().size();
  for (auto still = std::chrono::milliseconds(0); still < quiet;) {
    std::this_thread::sleep_for(step);
    const size_t now = out().size();
    still = now == seen ? still + step : std::chrono::milliseconds(0);
    seen = now;
  }
}

std::vector<std::string> program_argv(std::vector<std::string> argv) {
  // The - 1 leaves out kEmulator's last element, so an array of one element inserts nothing.
  argv.insert(argv.begin(), std::begin(kEmulator), std::end(kEmulator) - 1);
  return argv;
}

Process::Process(std::vector<std::string> argv, SpawnOptions options) {
  if (!options.host_program) argv = program_argv(std::move(argv));
  // args and env hold pointers into the strings of argv and env_strings, which must not change
  // from here until start_program() returns.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    // An inherited variable is dropped when options.env sets the same name. The "=" is part of the
    // comparison, so "HOMEDIR=x" does not replace HOME.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& add : options.env)
      replaced |= add.starts_with(std::string(name) + "=");
    if (!replaced) env_strings.emplace_back(entry);
  }
  env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);

  out_path_ = dir_ / "stdout";
  err_path_ = dir_ / "stderr";
  in_path_ = dir_ / "stdin";
  // Created before the start, because open_or_throw() is called without O_CREAT.
  write_file(out_path_, {});
  write_file(err_path_, {});
  write_file(in_path_, options.input);
  int fds[3] = {-1, -1, -1};
  const auto close_all = [&] {
    for (const int fd : fds)
      if (fd >= 0) close(fd);
  };
  try {
    fds[0] = open_or_throw(in_path_, O_RDONLY);
    fds[1] = open_or_throw(out_path_, O_WRONLY);
    fds[2] = open_or_throw(err_path_, O_WRONLY);
    pid_ = start_program(args.data(), env.data(), fds, options.limits);
  } catch (...) {
    close_all();
    throw;
  }
  // The child has its own copies by now.
  close_all();
}

Process::~Process() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Process::signal(int sig) const { kill(pid_, sig); }

// reaped_ comes first: for a reaped child waitid fails, and has_ended() would say false.
bool Process::ended() const { return reaped_ || has_ended(pid_); }

std::string Process::out(size_t from) const {
  return read_file(out_path_, from);
}
std::string Process::err(size_t from) const {
  return read_file(err_path_, from);
}

bool Process::wait_for(const std::string& path, std::string_view text) const {
  const auto has = [&] {
    return read_file(path).find(text) != std::string::npos;
  };
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (has()) return true;
    // Reads once more, as the process may have written the text and ended after the has() above.
    if (ended()) return has();
    std::this_thread::sleep_for(kPollEvery);
  }
  return false;
}

bool Process::wait_for_out(std::string_view text) const {
  return wait_for(out_path_, text);
}

bool Process::wait_for_err(std::string_view text) const {
  return wait_for(err_path_, text);
}

int Process::wait() {
  if (reaped_) return code_;
  code_ = wait_exit(pid_, kLimit);
  // Exit codes are never negative, so -1 cannot be confused with one. The kill makes the blocking
  // waitpid return.
  if (code_ == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  reaped_ = true;
  return code_;
}

// Output goes to files, so a program that writes a lot cannot block on a full pipe while wait()
// runs. The files are read before p's destructor removes them.
Exit run(std::vector<std::string> argv, SpawnOptions options) {
  Process p(std::move(argv), std::move(options));
  Exit e;
  e.code = p.wait();
  e.out = p.out();
  e.err = p.err();
  return e;
}

}  // namespace ce::test
