// SPDX-License-Identifier: MIT
// Failures brought about for real, without changing the library: a forked
// child whose system calls fail through a seccomp filter, or whose address
// space is limited, and a check that a call leaves no descriptor and no heap
// block behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ce::test {

// Number of descriptors this process has open.
int open_fd_count();

// Runs call 16 times and says what it left behind: descriptors that stayed
// open, and heap bytes that the later calls added to what the first one
// left (libc keeps freed small blocks for reuse, so one call proves
// little). Empty when nothing was left.
std::string left_behind(const std::function<void()>& call);

// Runs body in a forked child and returns what it reported, or why the
// child did not report (a signal, an exit code). Empty means all went as
// expected. The child never returns into the test.
std::string in_child(const std::function<std::string()>& body);

// One system call of the transport, and the errno it is made to fail with.
struct SyscallFault {
  const char* what;
  long nr;
  int err;
};
// socket, setsockopt, bind and sendto, each with an errno of its own.
extern const SyscallFault kTransportFaults[4];

// Why system calls cannot be made to fail here (qemu-user, for one, honours
// no seccomp filter for its guest), or empty when they can. Probed once in
// a child.
const std::string& syscall_faults_unavailable();

// Runs body in a forked child whose fault.nr system call fails with
// fault.err, and returns what it reported, as in_child.
std::string with_failing_syscall(const SyscallFault& fault,
                                 const std::function<std::string()>& body);

// From now on, the system call nr of this process fails with err. For a
// child: a filter cannot be removed. False when the filter was refused.
bool fail_syscall(long nr, int err);
// From now on, the system call nr kills this process.
bool forbid_syscall(long nr);

// Limits this process's address space to what it maps now plus headroom
// bytes. For a child. False when the limit was refused.
bool limit_address_space(size_t headroom);

// Why an address-space limit does not hold here (qemu-user, for one, keeps
// it from its guest), or empty when it does. Probed once in a child.
const std::string& address_limit_unavailable();

// Runs call(data, len) in a child whose address space cannot take another
// len bytes, with len readable bytes at data, and reports what the call left
// behind. Where system calls can be made to fail, socket() kills the child:
// the call must give up before it reaches the transport.
std::string call_without_memory(
    uint32_t len, const std::function<void(const void*, uint32_t)>& call);

}  // namespace ce::test
