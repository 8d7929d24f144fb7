// SPDX-License-Identifier: MIT
#include "support/faults.h"

#include <dirent.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <stdexcept>

#include "support/sanitizers.h"

#if defined(CE_TEST_ASAN) || defined(CE_TEST_TSAN)
// The sanitizers' allocators count live heap bytes themselves.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
// Makes system calls or allocations fail inside forked children and measures what a call leaves
// behind. in_child carries the work: it forks, runs a body and brings its report back through a
// pipe, an empty string meaning success. Filters and limits are set within such a child and end
// with it, so the test process stays unaffected. Two probes, each run once, tell whether the
// platform really enforces them.
#define CE_SANITIZER_HEAP 1
#else
#include <malloc.h>
#endif

// An allocation that the address-space limit refuses must come back as
// null, as it does from libc, not stop the process with a report.
#ifdef CE_TEST_ASAN
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif
#ifdef CE_TEST_TSAN
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace ce::test {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_ARM;
#else
// Zero makes probe_syscall_faults give its reason at once, without forking a child.
constexpr uint32_t kAuditArch = 0;
#endif

// What a process holds: open descriptors and bytes of live heap blocks.
struct Footprint {
  int fds = 0;
  size_t heap_bytes = 0;
};

size_t heap_bytes() {
#ifdef CE_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  // Large blocks that malloc maps on their own are missing from uordblks; hblkhd adds them.
  return m.uordblks + m.hblkhd;
#endif
}

// A filter that answers system call nr of this build's architecture with
// action and lets every other call through.
bool install_filter(long nr, uint32_t action) {
  // The architecture is checked first, because call numbers differ between architectures: a match
  // skips the first ALLOW, anything else is allowed. Then a matching nr falls through to action,
  // and any other number jumps over it to the last ALLOW.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  // The kernel accepts a filter from an unprivileged process only once it has given up gaining
  // privileges.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Braced initialisers are evaluated in order, so the directory stream is already closed and freed
// when the heap is read.
Footprint footprint() { return Footprint{open_fd_count(), heap_bytes()}; }

std::string probe_syscall_faults() {
  if (kAuditArch == 0)
    return "no seccomp architecture is known for this build's target";
  // The probe fails socket() with an errno no kernel gives it.
  constexpr int kProbeErrno = EDOM;
  const std::string result = in_child([] {
    if (!fail_syscall(__NR_socket, kProbeErrno))
      return std::string("prctl(PR_SET_SECCOMP): ") + std::strerror(errno) +
             " (qemu-user, for one, refuses a seccomp filter for its guest)";
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // An accepted filter proves nothing by itself, so the probe also checks that socket() failed
    // with exactly the chosen errno.
    if (fd >= 0 || errno != kProbeErrno)
      return std::string(
          "a seccomp filter was accepted but socket() did not fail as it "
          "said (qemu-user, for one, runs the guest's system calls itself)");
    return std::string();
  });
  return result;
}

std::string probe_address_limit() {
  return in_child([] {
    constexpr size_t kBlock = size_t{64} << 20;
    // The headroom is 16 MiB and the block 64 MiB, so the mapping must fail wherever the limit
    // holds.
    if (!limit_address_space(kBlock / 4))
      return std::string("setrlimit(RLIMIT_AS): ") + std::strerror(errno);
    void* block = mmap(nullptr, kBlock, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block != MAP_FAILED)
      return std::string(
          "an address-space limit was accepted but did not hold "
          "(qemu-user, for one, keeps it from its guest)");
    return std::string();
  });
}

}  // namespace

int open_fd_count() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    throw std::runtime_error(std::string("opendir /proc/self/fd: ") +
                             std::strerror(errno));
  int n = 0;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  // The stream's descriptor is listed too, since it is open during the reading.
  return n - 1;  // the directory's own descriptor
}

std::string left_behind(const std::function<void()>& call) {
  constexpr int kCalls = 16;
  const Footprint before = footprint();
  call();
  const Footprint first = footprint();
  // A call that leaks one descriptor, starting from 5 open, reports "descriptors 5 -> 6 -> 21":
  // one from the first call and 15 from this loop. Heap is compared with the state after the first
  // call, so one-time caches do not count.
  for (int i = 1; i < kCalls; ++i) call();
  const Footprint after = footprint();
  std::string report;
  if (first.fds != before.fds || after.fds != before.fds)
    report += "descriptors " + std::to_string(before.fds) + " -> " +
              std::to_string(first.fds) + " -> " + std::to_string(after.fds);
  if (after.heap_bytes > first.heap_bytes)
    report += (report.empty() ? "" : "; ") +
              std::to_string(after.heap_bytes - first.heap_bytes) +
              " heap bytes more after " + std::to_string(kCalls - 1) +
              " more calls";
  return report;
}

std::string in_child(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    return std::string("fork: ") + std::strerror(errno);
  }
  if (child == 0) {
    close(out[0]);
    std::string report;
    // An exception becomes the report, so that it does not unwind into the test's frames in the
    // child.
    try {
      report = body();
    } catch (const std::exception& e) {
      report = std::string("exception: ") + e.what();
    }
    // A pipe may take only part of a long report, so the rest is written in further rounds. A
    // failed write shows in the parent as exit code 3.
    for (size_t done = 0; done < report.size();) {
      const ssize_t n = write(out[1], report.data() + done, report.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    // _exit skips the static destructors, exit handlers and stdio flushing inherited from the test
    // process.
    _exit(0);
  }
  // Unless the parent closes its own write end, read would never see the end of the pipe.
  close(out[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  // The pipe is drained before waitpid: a child with a report larger than the pipe's buffer would
  // otherwise block in write while the parent waited for it.
  while ((n = read(out[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return std::string("waitpid: ") + std::strerror(errno);
  // How the child ended is added to any report it managed to send, so a death by signal, as after
  // forbid_syscall, is never taken for success.
  if (WIFSIGNALED(status))
    report += std::string(report.empty() ? "" : "; ") + "child killed by " +
              strsignal(WTERMSIG(status));
  else if (WEXITSTATUS(status) != 0)
    report += std::string(report.empty() ? "" : "; ") + "child exited with " +
              std::to_string(WEXITSTATUS(status));
  return report;
}

const SyscallFault kTransportFaults[4] = {
    {"socket", __NR_socket, EACCES},
    {"setsockopt", __NR_setsockopt, ENOPROTOOPT},
    {"bind", __NR_bind, EADDRNOTAVAIL},
    {"sendto", __NR_sendto, ENOBUFS},
};

const std::string& syscall_faults_unavailable() {
  // The static runs the probe on the first call only; later callers get the same string.
  static const std::string why = probe_syscall_faults();
  return why;
}

const std::string& address_limit_unavailable() {
  static const std::string why = probe_address_limit();
  return why;
}

std::string with_failing_syscall(const SyscallFault& fault,
                                 const std::function<std::string()>& body) {
  return in_child([&] {
    // The filter goes in just before body, so it covers everything body does, and a refusal
    // becomes the report.
    if (!fail_syscall(fault.nr, fault.err))
      return std::string("seccomp filter refused: ") + std::strerror(errno);
    return body();
  });
}

bool fail_syscall(long nr, int err) {
  // seccomp carries the errno in the low 16 bits of the action, and the mask keeps err from
  // touching the action bits above.
  return install_filter(nr, SECCOMP_RET_ERRNO |
                                (static_cast<uint32_t>(err) & SECCOMP_RET_DATA));
}

bool forbid_syscall(long nr) {
  return install_filter(nr, SECCOMP_RET_KILL_PROCESS);
}

bool limit_address_space(size_t headroom) {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return false;
  // The first field of statm is the total mapped size in pages. With 10,000 pages of 4,096 bytes
  // and a headroom of 1,000,000, the limit becomes 41,960,000 bytes.
  unsigned long pages = 0;
  const bool read = std::fscanf(statm, "%lu", &pages) == 1;
  std::fclose(statm);
  if (!read) return false;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  // Only the soft limit changes, so setrlimit refuses a value above the hard limit.
  limit.rlim_cur =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
      headroom;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

std::string call_without_memory(
    uint32_t len, const std::function<void(const void*, uint32_t)>& call) {
  // Asked in the parent, so that the cached answer outlives the child.
  const bool guard = syscall_faults_unavailable().empty();
  return in_child([&] {
    // The mapping must precede the limit, which then counts it as present and leaves len / 4 to
    // spare, too little for a copy. Untouched anonymous pages read as zeros and need hardly any
    // memory, even for a huge len.
    void* data = mmap(nullptr, len, PROT_READ,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (data == MAP_FAILED) return std::string("mmap: ") + std::strerror(errno);
    // Room for the child's own small blocks, far less than len.
    if (!limit_address_space(len / 4)) return std::string("setrlimit");
    if (guard && !forbid_syscall(__NR_socket))
      return std::string("seccomp filter refused");
    return left_behind([&] { call(data, len); });
  });
}

}  // namespace ce::test
