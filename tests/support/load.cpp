// SPDX-License-Identifier: MIT
#include "support/load.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>

#include "ce_events.h"
#include "ce/receive/decoder.h"
#include "support/frames.h"
#include "ce/wire/bytes.h"

namespace ce::test {

namespace {

using ce::wire::get_host;
using ce::wire::put_be32;
using ce::wire::put_host;

// The 104 bytes are the 72-byte frame header and the 32-byte cevent header, which leaves 24 of
// data.
constexpr size_t kDataLen = kLoadDatagramLen - 104;

struct LoadEvent {
  FrameFields frame;
  CeventFields cevent;
  std::array<uint8_t, kDataLen> data;
};

// Every field of the event depends on sender or seq, so that a datagram
// mixed from two events, or one with a field out of place, shows.
LoadEvent load_event(uint32_t sender, uint32_t seq) {
  LoadEvent e{};
  e.frame.frame_addr[0] = 0x02;
  e.frame.frame_addr[1] = 0x4C;
  put_be32(e.frame.frame_addr.data() + 2, sender);
  e.frame.event_addr[0] = 0x06;
  e.frame.event_addr[1] = 0x53;
  put_be32(e.frame.event_addr.data() + 2, seq);
  e.frame.value1 = sender;
  e.frame.value2 = seq;
  e.frame.value3 = ~(sender ^ seq);
  e.frame.name = name_field("load-sender");
  e.cevent.type = 0x4C44;
  // Sender and seq stand here in the opposite order to value1 and value2, so values copied from
  // the wrong header show.
  e.cevent.param1 = seq;
  e.cevent.param2 = sender;
  e.cevent.param3 = seq * 2654435761u + sender;
  // check_load_cevent reads both numbers back from these offsets, in host order, to learn which
  // event to rebuild.
  put_host<uint32_t>(e.data.data(), sender);
  put_host<uint32_t>(e.data.data() + 4, seq);
  // Starts past the two numbers to keep them whole; for sender 1 and seq 2, byte 8 is 31 + 14 + 8
  // = 53.
  for (size_t i = 8; i < kDataLen; ++i)
    e.data[i] = static_cast<uint8_t>(sender * 31 + seq * 7 + i);
  return e;
}

}  // namespace

// The tighter of the two limits wins: a 212992-byte buffer gives 52 and a backlog of 1000 gives
// 500, so the window is 52.
uint64_t load_window(int rcvbuf) {
  // Datagrams that loopback queues per core before its own drops, which no
  // socket counts.
  std::ifstream in("/proc/sys/net/core/netdev_max_backlog");
  uint64_t backlog = 0;
  if (!(in >> backlog)) backlog = 1000;
  // A small datagram takes well under 4 KiB of buffer with its overhead.
  return std::clamp<uint64_t>(
      std::min<uint64_t>(static_cast<uint64_t>(rcvbuf) / 4096, backlog / 2),
      16, 65536);
}

unsigned load_threads() {
  // This is 0 where the core count is unknown, which then gives one thread; 4 cores give 3, and 16
  // are capped at 8.
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 8u);
}

void send_load_cevent(uint32_t sender, uint32_t seq) {
  const LoadEvent e = load_event(sender, seq);
  ce_send_cevent(e.frame.name.data(), e.frame.frame_addr.data(),
                 e.frame.event_addr.data(), e.frame.value1, e.frame.value2,
                 e.frame.value3, e.cevent.type, e.cevent.param1,
                 e.cevent.param2, e.cevent.param3, e.data.data(), kDataLen);
}

std::string check_load_cevent(const uint8_t* d, size_t len, uint32_t& sender,
                              uint32_t& seq) {
  if (len != kLoadDatagramLen)
    return "length " + std::to_string(len) + ", not " +
           std::to_string(kLoadDatagramLen);
  const auto r = ce::decode::decode({d, len});
  if (!r.event) return r.reason;
  if (!r.event->cevent) return "not a cevent";
  const ce::decode::Cevent& cevent = *r.event->cevent;
  // Must come before the two reads below, which need eight bytes of data.
  if (cevent.data.size() != kDataLen)
    return "cevent data of " + std::to_string(cevent.data.size()) + " bytes";
  sender = get_host<uint32_t>(cevent.data.data());
  seq = get_host<uint32_t>(cevent.data.data() + 4);

  // The timestamp is the sender's clock: it only has to be a time.
  if (cevent.timestamp_ms <= 0)
    return "timestamp " + std::to_string(cevent.timestamp_ms);
  // Rebuilds the whole expected datagram from the two numbers, borrowing only the received
  // timestamp, so the comparison covers the headers as well as the data.
  LoadEvent e = load_event(sender, seq);
  e.cevent.timestamp_ms = cevent.timestamp_ms;
  const std::vector<uint8_t> expected =
      cevent_datagram(e.frame, e.cevent, e.data);
  const auto [at, _] = std::mismatch(d, d + len, expected.begin());
  if (at != d + len)
    return "byte " + std::to_string(at - d) + " is not the event's";
  return {};
}

// The threads start in the body, once the other members are set. They call received concurrently,
// so it must allow that; with a window of 0 it is never called.
LoadSender::LoadSender(unsigned threads, uint32_t events_per_thread,
                       uint64_t window, std::function<uint64_t()> received)
    : events_per_thread_(events_per_thread),
      window_(window),
      received_(std::move(received)) {
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this, i] { run(i); });
}

LoadSender::~LoadSender() { stop(); }

void LoadSender::stop() {
  // Set before joining, or a sender waiting on a receiver that has stopped would never return.
  stop_ = true;
  join();
}

void LoadSender::join() {
  // The joinable test lets the destructor run this again after an explicit join() or stop().
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void LoadSender::run(uint32_t sender) {
  for (uint32_t seq = 0; seq < events_per_thread_; ++seq) {
    if (window_ != 0) {
      // Slots are shared by all senders, so the window bounds their total: with window 16 and
      // nothing received, slots 0 to 15 go out and slot 16 waits for the first receipt.
      const uint64_t slot = slots_.fetch_add(1);
      while (slot >= received_() + window_) {
        if (stop_) return;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    // With no window this is the only place where a sender notices stop().
    if (stop_) return;
    send_load_cevent(sender, seq);
    sent_.fetch_add(1);
  }
}

}  // namespace ce::test
