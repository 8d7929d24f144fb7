// SPDX-License-Identifier: MIT
// Calls one layer of the library COUNT times with SIZE bytes of data, so that
// strace -c can count the system calls a call makes. A receiver on 127.0.0.1
// holds the port (the cevent port locked first, as in every test) and reads
// nothing while the calls run: only the library's calls are counted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "ce_events.h"
#include "support/loopback.h"
#include "ce/wire/udp_limit.h"

namespace {

// The library reads all 16 bytes of a name.
constexpr char kName[CE_NAME_LEN] = "bench";

int usage() {
  std::fprintf(stderr, "usage: syscall_driver cevent|event|transport SIZE COUNT\n");
  return 2;
}

bool parse(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  *out = std::strtoul(text, &end, 10);
  return *text != '\0' && *end == '\0' && *out <= max;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 4) return usage();
  const char* layer = argv[1];
  unsigned long size = 0, count = 0;
  if (!parse(argv[2], ce::kMaxUdpPayload, &size) ||
      !parse(argv[3], 1000000, &count))
    return usage();

  const bool cevent = std::strcmp(layer, "cevent") == 0;
  ce::test::Receiver rx(cevent ? CE_CEVENT_PORT : 0);
  const std::vector<unsigned char> data(size, 0xA5);
  const void* p = size == 0 ? nullptr : data.data();
  const auto n = static_cast<uint32_t>(size);

  if (cevent) {
    for (unsigned long i = 0; i < count; ++i)
      ce_send_cevent(kName, nullptr, nullptr, 1, 2, 3, 4, 5, 6, 7, p, n);
  } else if (std::strcmp(layer, "event") == 0) {
    for (unsigned long i = 0; i < count; ++i)
      ce_send_event_to_port(rx.port(), kName, nullptr, nullptr, 1, 2, 3, 4,
                            p, n);
  } else if (std::strcmp(layer, "transport") == 0) {
    for (unsigned long i = 0; i < count; ++i)
      if (ce_send_to_port(rx.port(), data.data(), size) != 0) {
        std::perror("ce_send_to_port");
        return 1;
      }
  } else {
    return usage();
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "syscall_driver: %s\n", e.what());
  return 1;
}
