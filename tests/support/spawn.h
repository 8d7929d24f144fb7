// Runs the programs that this build tree makes. In a cross build they are the
// target's programs, so they run through the emulator that runs the tests
// (CMAKE_CROSSCOMPILING_EMULATOR: qemu-arm for armhf).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ce::test {

// True when this build's programs run through an emulator; a test that the
// emulator cannot run faithfully skips itself then, saying why.
bool under_emulator();

// Starts a built program (argv[0] its path) with this process's environment;
// returns its pid.
pid_t start_built_program(const std::vector<std::string>& argv);

// Runs a built program to its end; returns its status as waitpid gives it.
int run_built_program(const std::vector<std::string>& argv);

}  // namespace ce::test
