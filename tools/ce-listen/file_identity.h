// SPDX-License-Identifier: MIT
// The files that a run reads and writes, told apart by what they are, not
// by their names: two outputs on one file would interleave and overwrite
// each other, and an output on the capture that --read reads would empty
// it before it is read. Symbolic and hard links, /proc/self/fd/N and a
// shell's redirection of standard input or output (>>) all come to the
// same device and inode; a file that does not exist yet is known by its
// folder's and its own name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "outputs/outputs.h"

namespace ce::listen {

// Throws ce::cli::UsageError when two of the outputs write one file, or an
// output writes the file that read ("-": standard input; empty: none)
// names. A terminal or /dev/null shared is no harm and is let be.
void refuse_shared_files(const std::string& read,
                         const std::vector<std::unique_ptr<OutputConfig>>& outputs);

}  // namespace ce::listen
