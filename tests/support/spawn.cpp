/*
 * Puts the emulator's words, if kEmulator has any, before the program's own in one argument list
 * and spawns that; running to the end is the same start followed by a wait that reaps the child.
 */
#include "spawn.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/emulator.h"

extern char** environ;

namespace ce::test {

bool under_emulator() { return kEmulator[0] != nullptr; }

pid_t start_built_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const char* const* word = kEmulator; *word != nullptr; ++word)
    args.push_back(const_cast<char*>(*word));
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  // spawnp: the emulator is named as a command, found on PATH
  const int err =
      posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (err != 0)
    throw std::runtime_error(std::string("spawn ") + args[0] + ": " +
                             std::strerror(err));
  return pid;
}

int run_built_program(const std::vector<std::string>& argv) {
  const pid_t pid = start_built_program(argv);
  int status = 0;
  // A signal that arrives during the wait makes it fail with EINTR while the child still runs, so
  // it is tried again.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  return status;
}

}  // namespace ce::test
