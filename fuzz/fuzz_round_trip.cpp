// SPDX-License-Identifier: MIT
// Any field values and data, sent through one of the library's three calls
// to a receiver on 127.0.0.1 and decoded: what arrives must be exactly what
// was asked for, byte for byte and field for field, or nothing at all where
// the call must send nothing.
//
// The input, read front to back (bytes past its end read as zero):
//
//   offset size
//        0    1  call: 0 ce_send_to_port, 1 ce_send_event_to_port,
//                2 ce_send_cevent (taken modulo 3)
//        1    1  shape: bit 0 name null, bit 1 name "", bit 2 frame_addr
//                null, bit 3 event_addr null, bit 4 data null, bit 5 clock
//                fails, bit 6 data_len from the field below (the data
//                repeated to fill it) instead of the data's own length
//        2    2  the port argument's bits above the low 16
//        4   16  name
//       20    6  frame_addr
//       26    6  event_addr
//       32   12  value1, value2, value3 (host order, as all numbers here)
//       44    4  event_type
//       48    2  type
//       50   12  param1, param2, param3
//       62    8  clock seconds
//       70    4  clock nanoseconds
//       74    4  data_len
//       78       data
//
// Every pointer handed to the library points to a heap block of exactly
// the size the call may read, so that AddressSanitizer sees a read past it.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ce_events.h"
#include "ce/receive/decoder.h"
#include "ce/wire/layout.h"
#include "support/clock_override.h"
#include "support/loopback.h"
#include "ce/wire/udp_limit.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxDatagram = ce::kMaxUdpPayload;
// The seconds the kernel's real-time clock can hold.
constexpr int64_t kClockSecMax = INT64_MAX / 1'000'000'000;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_round_trip: %s\n", what);
  std::abort();
}

class Input {
 public:
  Input(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

  template <typename T>
  T get() {
    uint8_t raw[sizeof(T)] = {};
    take(raw, sizeof raw);
    T v;
    std::memcpy(&v, raw, sizeof v);
    return v;
  }
  void take(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i, ++at_)
      out[i] = at_ < size_ ? bytes_[at_] : 0;
  }
  Bytes rest() const {
    return at_ < size_ ? Bytes(bytes_ + at_, bytes_ + size_) : Bytes();
  }

 private:
  const uint8_t* bytes_;
  size_t size_;
  size_t at_ = 0;
};

// A heap block of exactly n bytes (at least one, so that a pointer with a
// length of 0 is not null).
struct Block {
  explicit Block(const uint8_t* bytes, size_t n)
      : p(new uint8_t[std::max<size_t>(n, 1)]()) {
    if (n != 0) std::memcpy(p.get(), bytes, n);
  }
  std::unique_ptr<uint8_t[]> p;
};

struct Call {
  unsigned op = 0;
  uint8_t shape = 0;
  uint16_t port_high = 0;
  uint8_t name[16], frame_addr[6], event_addr[6];
  uint32_t value1, value2, value3, event_type;
  uint16_t type;
  uint32_t param1, param2, param3;
  int64_t clock_sec;
  long clock_nsec;
  Bytes data;

  bool name_null() const { return shape & 1; }
  bool name_empty() const { return shape & 2; }
  bool frame_addr_null() const { return shape & 4; }
  bool event_addr_null() const { return shape & 8; }
  bool data_null() const { return shape & 16; }
  bool clock_fails() const { return shape & 32; }
};

Call parse(const uint8_t* bytes, size_t size) {
  Input in(bytes, size);
  Call c;
  c.op = in.get<uint8_t>() % 3;
  c.shape = in.get<uint8_t>();
  c.port_high = in.get<uint16_t>();
  in.take(c.name, sizeof c.name);
  in.take(c.frame_addr, sizeof c.frame_addr);
  in.take(c.event_addr, sizeof c.event_addr);
  c.value1 = in.get<uint32_t>();
  c.value2 = in.get<uint32_t>();
  c.value3 = in.get<uint32_t>();
  c.event_type = in.get<uint32_t>();
  c.type = in.get<uint16_t>();
  c.param1 = in.get<uint32_t>();
  c.param2 = in.get<uint32_t>();
  c.param3 = in.get<uint32_t>();
  c.clock_sec = in.get<int64_t>() % (kClockSecMax + 1);
  c.clock_nsec = static_cast<long>(in.get<uint32_t>() % 1'000'000'000);
  // Up to a little past the largest datagram, for the sizes around it.
  const uint32_t data_len = in.get<uint32_t>() % (kMaxDatagram + 100);
  c.data = in.rest();
  if (c.shape & 64) {
    Bytes filled(data_len);
    for (size_t i = 0; i < filled.size() && !c.data.empty(); ++i)
      filled[i] = c.data[i % c.data.size()];
    c.data = std::move(filled);
  }
  return c;
}

using Addr = ce::decode::Addr;

Addr addr_or_zeros(const uint8_t* a, bool null) {
  Addr out{};
  if (!null) std::memcpy(out.data(), a, out.size());
  return out;
}

void check_frame(const ce::decode::Frame& f, const Call& c, uint32_t event_type,
                 size_t data_len) {
  const Addr frame_addr = addr_or_zeros(c.frame_addr, c.frame_addr_null());
  require(f.dst == frame_addr && f.src == frame_addr, "frame addresses");
  require(f.event_addr == addr_or_zeros(c.event_addr, c.event_addr_null()),
          "event address");
  std::array<uint8_t, 16> name{};
  if (!c.name_null() && !c.name_empty() && c.name[0] != 0)
    std::memcpy(name.data(), c.name, name.size());
  require(f.name == name, "name");
  require(f.flags == 0x0018 && f.reserved1 == 0 && f.reserved2 == 0,
          "flags or reserved bytes");
  require(f.event_type == event_type, "event type");
  require(f.value1 == c.value1 && f.value2 == c.value2 && f.value3 == c.value3,
          "values");
  require(f.data_len == data_len && f.data.size() == data_len, "data_len");
}

bool same(std::span<const uint8_t> a, const Bytes& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The event frame through the decoder. A frame of type 180 whose data is no
// cevent is refused for its data alone; its frame fields are then read as
// those of any other type.
void check_event(const Bytes& datagram, const Call& c) {
  auto r = ce::decode::decode(datagram);
  Bytes other;  // the spans of r point into it
  if (!r.event && c.event_type == CE_EVENT_TYPE_CEVENT &&
      r.fault >= ce::decode::Fault::kCeventTooShort) {
    other = datagram;
    other[ce::frame::kEventType + 3] ^= 1;  // event type 180 becomes 181
    r = ce::decode::decode(other);
    require(r.event.has_value(), "refused for more than its cevent");
    r.event->frame.event_type = CE_EVENT_TYPE_CEVENT;
  }
  require(r.event.has_value(), r.reason.c_str());
  check_frame(r.event->frame, c, c.event_type, c.data.size());
  require(same(r.event->frame.data, c.data), "event data");
}

void check_cevent(const Bytes& datagram, const Call& c) {
  const auto r = ce::decode::decode(datagram);
  require(r.event.has_value() && r.event->cevent.has_value(), r.reason.c_str());
  check_frame(r.event->frame, c, CE_EVENT_TYPE_CEVENT,
              CE_CEVENT_HEADER_LEN + c.data.size());
  const ce::decode::Cevent& e = *r.event->cevent;
  require(e.version == 1 && e.data_offset == CE_CEVENT_HEADER_LEN &&
              e.reserved == 0,
          "fixed cevent fields");
  require(
      e.length == static_cast<uint16_t>(CE_CEVENT_HEADER_LEN + c.data.size()),
      "cevent length");
  require(e.type == c.type, "cevent type");
  require(e.param1 == c.param1 && e.param2 == c.param2 && e.param3 == c.param3,
          "params");
  require(e.timestamp_ms == c.clock_sec * 1000 + c.clock_nsec / 1'000'000,
          "timestamp");
  require(same(e.data, c.data), "cevent data");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const Call c = parse(bytes, size);

  // Cevents go to their fixed port, locked against other test runs for
  // the call; the others to a port of the system's choosing.
  static ce::test::Receiver ephemeral;
  std::optional<ce::test::Receiver> cevent_port;
  if (c.op == 2) cevent_port.emplace(CE_CEVENT_PORT);
  ce::test::Receiver& rx = cevent_port ? *cevent_port : ephemeral;
  const int port = static_cast<int>(uint32_t{c.port_high} << 16 | rx.port());

  const std::optional<Block> name =
      c.name_null()    ? std::nullopt
      : c.name_empty() ? std::optional<Block>(std::in_place, c.name, 0)
                       : std::optional<Block>(std::in_place, c.name, 16);
  const Block frame_addr(c.frame_addr, 6), event_addr(c.event_addr, 6);
  const std::optional<Block> data =
      c.data_null()
          ? std::nullopt
          : std::optional<Block>(std::in_place, c.data.data(), c.data.size());
  const auto* name_p =
      name ? reinterpret_cast<const char*>(name->p.get()) : nullptr;
  const uint8_t* frame_addr_p =
      c.frame_addr_null() ? nullptr : frame_addr.p.get();
  const uint8_t* event_addr_p =
      c.event_addr_null() ? nullptr : event_addr.p.get();
  const uint8_t* data_p = data ? data->p.get() : nullptr;
  const auto data_len = static_cast<uint32_t>(c.data.size());
  const bool mismatch = (data_p == nullptr) != (data_len == 0);

  size_t expected = 0;  // datagram bytes; 0 for none
  switch (c.op) {
    case 0: {
      // A null buffer goes with a length of 0.
      const size_t len = data_p ? c.data.size() : 0;
      errno = 0;
      const int rc = ce_send_to_port(port, data_p, len);
      if (len <= kMaxDatagram) {
        require(rc == 0, "ce_send_to_port failed");
        const auto got = rx.receive();
        require(got.has_value(), "nothing arrived");
        require(
            got->bytes.size() == len &&
                (len == 0 || std::memcmp(got->bytes.data(), data_p, len) == 0),
            "raw datagram differs");
        require(ntohs(got->from.sin_port) == rx.port(), "source port");
      } else {
        require(rc == -1 && errno == EMSGSIZE, "oversized send not refused");
      }
      break;
    }
    case 1:
      ce_send_event_to_port(port, name_p, frame_addr_p, event_addr_p, c.value1,
                            c.value2, c.value3, c.event_type, data_p, data_len);
      if (!mismatch && CE_FRAME_HEADER_LEN + c.data.size() <= kMaxDatagram)
        expected = CE_FRAME_HEADER_LEN + c.data.size();
      break;
    case 2:
      if (c.clock_fails()) {
        ce::test::fail_clock(EINVAL);
        ce_send_cevent(name_p, frame_addr_p, event_addr_p, c.value1, c.value2,
                       c.value3, c.type, c.param1, c.param2, c.param3, data_p,
                       data_len);
        ce::test::release_clock();
      } else {
        ce::test::ClockHeld held(c.clock_sec, c.clock_nsec);
        ce_send_cevent(name_p, frame_addr_p, event_addr_p, c.value1, c.value2,
                       c.value3, c.type, c.param1, c.param2, c.param3, data_p,
                       data_len);
      }
      if (!mismatch && !c.clock_fails() &&
          CE_FRAME_HEADER_LEN + CE_CEVENT_HEADER_LEN + c.data.size() <=
              kMaxDatagram)
        expected = CE_FRAME_HEADER_LEN + CE_CEVENT_HEADER_LEN + c.data.size();
      break;
  }

  if (expected != 0) {
    const auto got = rx.receive();
    require(got.has_value(), "nothing arrived");
    require(got->bytes.size() == expected, "datagram length");
    require(ntohs(got->from.sin_port) == rx.port(), "source port");
    if (c.op == 1) check_event(got->bytes, c);
    if (c.op == 2) check_cevent(got->bytes, c);
  }
  // A call's datagram is queued before the call returns.
  require(rx.nothing_arrives(std::chrono::milliseconds(0)),
          "a datagram that should not have been sent");
  return 0;
}
