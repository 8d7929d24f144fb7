// SPDX-License-Identifier: MIT
// Runs the project's programs as real processes: stdout and stderr go to
// files that a test reads back, stdin comes from given bytes. This is the
// one place that starts a program of this build, so that a cross build can
// put its emulator in front (CMAKE_CROSSCOMPILING_EMULATOR, qemu-arm for
// armhf).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace ce::test {

// True when this build's programs run through an emulator; a test that the
// emulator cannot run faithfully skips itself then, saying why.
bool under_emulator();

// argv as it runs a program of this build: behind the emulator, if any.
std::vector<std::string> program_argv(std::vector<std::string> argv);

// Limits set in the child before it runs the program; 0: none.
struct Limits {
  size_t address_space = 0;  // RLIMIT_AS, bytes
  size_t file_size = 0;      // RLIMIT_FSIZE, bytes: a write past it fails
                             // with EFBIG (SIGXFSZ is ignored), as on a
                             // full disk
  size_t open_files = 0;     // RLIMIT_NOFILE: descriptors, 0 to 2 included
};

struct SpawnOptions {
  std::vector<std::string> env;  // "NAME=value", added to this environment
  std::string input;             // the program's stdin
  bool host_program = false;     // a program of this machine (tshark), never
                                 // run under the emulator
  Limits limits;
};

class Process {
 public:
  explicit Process(std::vector<std::string> argv, SpawnOptions options = {});
  ~Process();  // kills the process if it still runs, removes its files
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;

  // What the process has written so far, from byte offset from on.
  std::string out(size_t from = 0) const;
  std::string err(size_t from = 0) const;

  // Waits until stdout or stderr holds text. False when the process ended
  // without it, or after a generous bound (the test fails then anyway).
  bool wait_for_out(std::string_view text) const;
  bool wait_for_err(std::string_view text) const;

  // Stops the process (SIGSTOP) and returns once it is stopped.
  void stop() const;
  // Returns once stdout has not grown for quiet (checked every step).
  void wait_until_out_is_quiet(
      std::chrono::milliseconds quiet = std::chrono::milliseconds(400),
      std::chrono::milliseconds step = std::chrono::milliseconds(20)) const;

  // Waits for the end: the exit status, or 128 + the signal that ended it.
  // A process still running after a generous bound is killed (-1).
  int wait();
  // It has ended (whether reaped or not).
  bool ended() const;

 private:
  bool wait_for(const std::string& path, std::string_view text) const;

  pid_t pid_ = -1;
  bool reaped_ = false;
  int code_ = -1;
  TempDir dir_{"ce-events-process"};  // stdin, stdout and stderr
  std::string out_path_, err_path_, in_path_;
};

struct Exit {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end.
Exit run(std::vector<std::string> argv, SpawnOptions options = {});

// Starts argv[0], looked up in PATH, with the environment envp and the
// descriptors fds[0..2] as its stdin, stdout and stderr; the program is
// killed when the thread that started it ends, so that a test that crashes
// leaves nothing running (a ce-listen holding its port). Throws
// std::system_error when the program cannot be started.
pid_t start_program(char* const* argv, char* const* envp, const int (&fds)[3],
                    const Limits& limits = {});

// Whether the child pid has ended, without reaping it.
bool has_ended(pid_t pid);

// Reaps the child pid once it ends: its exit status, or 128 + the signal
// that ended it; -1, not reaped, when it still runs after limit.
int wait_exit(pid_t pid, std::chrono::milliseconds limit);

// The resident memory of a process in kB, from /proc; -1 when unknown.
long resident_kb(pid_t pid);

}  // namespace ce::test
