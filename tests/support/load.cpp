#include "load.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include "ce_events.h"
#include "layout.h"
#include "wire.h"

namespace ce::test {

namespace {

using namespace ce::wire;
namespace f = ce::frame;
namespace c = ce::cevent;

constexpr char kName[CE_NAME_LEN] = "load-sender";
constexpr uint16_t kType = 0x4C44;
constexpr size_t kDataLen = kLoadDatagramLen - 104;

struct LoadEvent {
  uint8_t frame_addr[6];
  uint8_t event_addr[6];
  uint32_t value1, value2, value3;
  uint32_t param1, param2, param3;
  uint8_t data[kDataLen];
};

// Every field of the event depends on sender or seq, so that a datagram
// mixed from two events, or one with a field out of place, shows.
LoadEvent load_event(uint32_t sender, uint32_t seq) {
  LoadEvent e{};
  e.frame_addr[0] = 0x02;
  e.frame_addr[1] = 0x4C;
  put_be32(e.frame_addr + 2, sender);
  e.event_addr[0] = 0x06;
  e.event_addr[1] = 0x53;
  put_be32(e.event_addr + 2, seq);
  e.value1 = sender;
  e.value2 = seq;
  e.value3 = ~(sender ^ seq);
  e.param1 = seq;
  e.param2 = sender;
  e.param3 = seq * 2654435761u + sender;
  put_host<uint32_t>(e.data, sender);
  put_host<uint32_t>(e.data + 4, seq);
  for (size_t i = 8; i < kDataLen; ++i)
    e.data[i] = static_cast<uint8_t>(sender * 31 + seq * 7 + i);
  return e;
}

}  // namespace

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
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 8u);
}

void send_load_cevent(uint32_t sender, uint32_t seq) {
  const LoadEvent e = load_event(sender, seq);
  ce_send_cevent(kName, e.frame_addr, e.event_addr, e.value1, e.value2,
                 e.value3, kType, e.param1, e.param2, e.param3, e.data,
                 kDataLen);
}

std::string check_load_cevent(const uint8_t* d, size_t len, uint32_t& sender,
                              uint32_t& seq) {
  if (len != kLoadDatagramLen)
    return "length " + std::to_string(len) + ", not " +
           std::to_string(kLoadDatagramLen);
  const uint8_t* record = d + f::kHeaderLen;
  const uint8_t* data = record + c::kHeaderLen;
  sender = get_host<uint32_t>(data);
  seq = get_host<uint32_t>(data + 4);
  const LoadEvent e = load_event(sender, seq);

  std::string wrong;
  auto expect = [&](bool ok, const char* field) {
    if (!ok) wrong += std::string(wrong.empty() ? "" : ", ") + field;
  };
  expect(std::memcmp(d + f::kDstAddr, e.frame_addr, f::kAddrLen) == 0 &&
             std::memcmp(d + f::kSrcAddr, e.frame_addr, f::kAddrLen) == 0,
         "frame addresses");
  expect(get_be16(d + f::kEtherType) == f::kEtherTypeValue &&
             get_be16(d + f::kSubtype) == f::kSubtypeValue &&
             get_be16(d + f::kLength) == f::kLengthValue &&
             d[f::kOuiVersion] == f::kOuiVersionValue &&
             std::memcmp(d + f::kOui, f::kOuiValue, 3) == 0 &&
             get_be16(d + f::kUserSubtype) == f::kUserSubtypeValue &&
             get_be16(d + f::kMsgVersion) == f::kMsgVersionValue &&
             get_le16(d + f::kFlags) == f::kFlagsValue &&
             d[f::kReserved1] == 0 && d[f::kReserved2] == 0,
         "fixed frame fields");
  expect(get_be32(d + f::kEventType) == CE_EVENT_TYPE_CEVENT, "event type");
  expect(get_be32(d + f::kValue1) == e.value1 &&
             get_be32(d + f::kValue2) == e.value2 &&
             get_be32(d + f::kValue3) == e.value3,
         "values");
  expect(get_be32(d + f::kDataLen) == c::kHeaderLen + kDataLen, "data_len");
  expect(std::memcmp(d + f::kEventAddr, e.event_addr, f::kAddrLen) == 0,
         "event address");
  expect(std::memcmp(d + f::kName, kName, f::kNameLen) == 0, "name");
  expect(get_host<uint16_t>(record + c::kVersion) == c::kVersionValue &&
             get_host<uint16_t>(record + c::kLength) ==
                 c::kHeaderLen + kDataLen &&
             get_host<uint16_t>(record + c::kDataOffset) ==
                 c::kDataOffsetValue &&
             get_host<uint32_t>(record + c::kReserved) == 0,
         "fixed cevent fields");
  expect(get_host<uint16_t>(record + c::kType) == kType, "cevent type");
  expect(get_host<uint32_t>(record + c::kParam1) == e.param1 &&
             get_host<uint32_t>(record + c::kParam2) == e.param2 &&
             get_host<uint32_t>(record + c::kParam3) == e.param3,
         "params");
  expect(get_host<int64_t>(record + c::kTimestampMs) > 0, "timestamp");
  expect(std::memcmp(data, e.data, kDataLen) == 0, "data");
  return wrong;
}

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
  stop_ = true;
  join();
}

void LoadSender::join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void LoadSender::run(uint32_t sender) {
  for (uint32_t seq = 0; seq < events_per_thread_; ++seq) {
    if (window_ != 0) {
      const uint64_t slot = slots_.fetch_add(1);
      while (slot >= received_() + window_) {
        if (stop_) return;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    if (stop_) return;
    send_load_cevent(sender, seq);
    sent_.fetch_add(1);
  }
}

}  // namespace ce::test
