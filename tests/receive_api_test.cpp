// SPDX-License-Identifier: MIT
// libce_receive through its C interface: the decoder's view of each field,
// and a receiver that takes what the library's three calls send to a real
// port of 127.0.0.1, with its time, its sender and the counts.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "ce_receive.h"
#include "support/bytes.h"
#include "support/example.h"
#include "support/example_fields.h"
#include "support/frames.h"
#include "support/loopback.h"
#include "support/port_lock.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ce::test::hex;

Bytes example() { return hex(ce::test::kExample); }

Bytes bytes_of(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// Every byte of the view is zero.
bool all_zero(const ce_event_view& v) {
  // The walk covers sizeof v, padding included, so the decoder has to clear the view as a block.
  // Zeroing it member by member could leave 0xA5 bytes in the gaps and fail here.
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  for (size_t i = 0; i < sizeof v; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(ReceiveApiDecode, ViewsEveryFieldOfTheExampleInsideItsBytes) {
  if (!ce::test::is_little_endian())
    GTEST_SKIP() << "the example's cevent header is little-endian";
  const Bytes ex = example();
  ce_event_view v;
  std::memset(&v, 0xA5, sizeof v);  // what the decoder leaves is seen
  ASSERT_EQ(ce_decode(ex.data(), ex.size(), &v), CE_FAULT_NONE);
  EXPECT_EQ(bytes_of(v.dst_addr, 6), hex("11 22 33 44 55 66"));
  EXPECT_EQ(bytes_of(v.src_addr, 6), hex("11 22 33 44 55 66"));
  ce::test::expect_example_frame_numbers(v);
  EXPECT_EQ(bytes_of(v.event_addr, 6), hex("A1 A2 A3 A4 A5 A6"));
  // The length 16 is given outright because a name that fills its field has no NUL to stop at.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.name), 16),
            "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(v.name_len, 16);
  // The view points into the caller's bytes and holds no copy of the data, so those bytes must
  // outlive it. The frame's own header takes the first 72.
  EXPECT_EQ(v.data, ex.data() + 72);
  ASSERT_EQ(v.is_cevent, 1);
  const ce_cevent_view& c = v.cevent;
  ce::test::expect_example_cevent_header(c);
  // The record starts at 72 and its header is 32 bytes long, so its data starts at 72 + 32 = 104.
  // The 5 bytes left make a record of 37.
  EXPECT_EQ(c.data, ex.data() + 104);
  EXPECT_EQ(c.data_len, 5u);
  EXPECT_EQ(bytes_of(c.data, c.data_len), hex("68 65 6C 6C 6F"));
  // The reserved room is zero, for members a later version puts there.
  for (uint32_t word : v.reserved_room_) EXPECT_EQ(word, 0u);
  for (uint32_t word : c.reserved_room_) EXPECT_EQ(word, 0u);
}

TEST(ReceiveApiDecode, NamesLengthToTheFirstNulAndLeavesOtherTypesBare) {
  struct Case {
    const char* what;
    std::array<char, 16> name;
    uint32_t event_type;
    Bytes data;
    uint8_t name_len;
  };
  // name_len counts the bytes before the first NUL and stops at 16 when there is none. With
  // "door", a NUL, then "xy" it is 4, yet the view's name still has to carry the stray bytes
  // unchanged.
  const Case cases[] = {
      {"empty name", {}, 7, {}, 0},
      {"one byte", ce::test::name_field("a"), 7, {}, 1},
      {"fifteen bytes", ce::test::name_field("ABCDEFGHIJKLMNO"), 7, {}, 15},
      {"all sixteen", ce::test::name_field("ABCDEFGHIJKLMNOP"), 7, {}, 16},
      {"stray bytes after the NUL",
       {'d', 'o', 'o', 'r', 0, 'x', 'y', 0, 0, 0, 0, 0, 0, 0, 0, 0},
       7, {}, 4},
      // Type 179 and 181 beside 180: their data is not a record.
      {"type 179 with 32 bytes", ce::test::name_field("n"), 179,
       Bytes(32, 0x01), 1},
      {"type 181 with 40 bytes", ce::test::name_field("n"), 181,
       Bytes(40, 0x01), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes b = ce::test::frame(
        {.event_type = c.event_type, .name = c.name}, c.data);
    ce_event_view v;
    ASSERT_EQ(ce_decode(b.data(), b.size(), &v), CE_FAULT_NONE);
    EXPECT_EQ(v.name_len, c.name_len);
    EXPECT_EQ(std::memcmp(v.name, c.name.data(), 16), 0);
    EXPECT_EQ(v.is_cevent, 0);
    // For types other than 180 the payload stays reachable through data and data_len, even where
    // it is long enough to be a record. With no payload, data_len is 0 and both sides compare as
    // empty vectors.
    EXPECT_EQ(v.data_len, c.data.size());
    EXPECT_EQ(bytes_of(v.data, v.data_len), c.data);
    ce_cevent_view zero;
    // memset clears the padding as well as the members, which the memcmp below needs since it
    // compares both.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&v.cevent, &zero, sizeof zero), 0);
  }
}

TEST(ReceiveApiDecode, RefusesWithTheFaultAndAZeroView) {
  if (!ce::test::is_little_endian())
    GTEST_SKIP() << "the cases patch a little-endian cevent header";
  // Takes the frame by value, so each case spoils its own copy and ex stays whole for the next.
  // The patch overwrites bytes in place and does not lengthen the frame, so it must fit between
  // `at` and the end.
  const auto with = [](Bytes b, size_t at, const char* patch) {
    const Bytes p = hex(patch);
    std::copy(p.begin(), p.end(), b.begin() + static_cast<long>(at));
    return b;
  };
  const Bytes ex = example();
  struct Case {
    const char* what;
    Bytes bytes;
    int fault;
  };
  // Each case breaks one thing in a frame that otherwise decodes, so the fault can only come from
  // that. The example carries 37 bytes after its 72-byte header: data_len 00 00 00 26 claims 38,
  // big-endian, and the cevent length 26 00 claims 38, little-endian. The 31-byte record is one
  // byte short of the 32-byte cevent header.
  const Case cases[] = {
      {"71 bytes", Bytes(ex.begin(), ex.begin() + 71), CE_FAULT_TOO_SHORT},
      {"ether type", with(ex, 12, "08 00"), CE_FAULT_ETHER_TYPE},
      {"subtype", with(ex, 14, "80 02"), CE_FAULT_SUBTYPE},
      {"header length", with(ex, 16, "00 39"), CE_FAULT_LENGTH},
      {"OUI version", with(ex, 18, "01"), CE_FAULT_OUI_VERSION},
      {"OUI", with(ex, 19, "00 10 19"), CE_FAULT_OUI},
      {"user subtype", with(ex, 22, "00 01"), CE_FAULT_USER_SUBTYPE},
      {"message version", with(ex, 24, "00 03"), CE_FAULT_MSG_VERSION},
      {"data_len one over", with(ex, 44, "00 00 00 26"), CE_FAULT_DATA_LEN},
      {"record of 31 bytes",
       ce::test::frame({.event_type = 180}, Bytes(31, 0)),
       CE_FAULT_CEVENT_TOO_SHORT},
      {"cevent version", with(ex, 72, "00 01"), CE_FAULT_CEVENT_VERSION},
      {"cevent data_offset", with(ex, 78, "21 00"),
       CE_FAULT_CEVENT_DATA_OFFSET},
      {"cevent length", with(ex, 74, "26 00"), CE_FAULT_CEVENT_LENGTH},
  };
  // Equal names collapse in the set, so its size matches the number of cases only if every fault
  // has a name of its own. A new case that repeats a fault already listed would therefore fail the
  // count below.
  std::set<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ce_event_view v;
    // Filled with a pattern so that a view the decoder left untouched is not taken for a cleared
    // one.
    std::memset(&v, 0xA5, sizeof v);
    EXPECT_EQ(ce_decode(c.bytes.data(), c.bytes.size(), &v), c.fault);
    EXPECT_TRUE(all_zero(v));
    names.insert(ce_fault_name(c.fault));
  }
  // Each fault its own name; none for what is no fault.
  EXPECT_EQ(names.size(), std::size(cases));
  EXPECT_STREQ(ce_fault_name(CE_FAULT_NONE), "none");
  EXPECT_STREQ(ce_fault_name(CE_FAULT_COUNT), "unknown fault");
  EXPECT_STREQ(ce_fault_name(-1), "unknown fault");
  ce_event_view v;
  // A null pointer is allowed with size 0: the size alone settles the fault, before a byte is
  // needed.
  EXPECT_EQ(ce_decode(nullptr, 0, &v), CE_FAULT_TOO_SHORT);
}

// ---- receive ---------------------------------------------------------------

struct ReceiverCloser {
  // unique_ptr does not call this for a null pointer, so a failed open needs no care at the end of
  // a test.
  void operator()(ce_receiver* r) const { ce_receiver_close(r); }
};
using ReceiverPtr = std::unique_ptr<ce_receiver, ReceiverCloser>;

// The datagrams of one read, or none after two seconds.
std::vector<ce_datagram> read_some(ce_receiver* r, unsigned max = 64) {
  // The entries point at bytes the receiver owns, so they hold only until its next read and while
  // it is open. One call may also bring fewer datagrams than were sent; a test that expects
  // several has to loop.
  std::vector<ce_datagram> out(max);
  const int n = ce_receiver_read(r, out.data(), max, 2000);
  EXPECT_GE(n, 0) << std::strerror(errno);
  // A failed read returns a negative count. It becomes an empty vector, so the caller's check of
  // the size stops the test before it indexes anything.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Bytes a datagram holds, copied before the next read reuses them.
Bytes held(const ce_datagram& d) { return bytes_of(d.bytes, d.caplen); }

int64_t now_ns() {
  timespec t;
  // The wall clock, because the results are compared with receive times and cevent stamps counted
  // from the epoch.
  clock_gettime(CLOCK_REALTIME, &t);
  // The seconds are widened before the multiplication, which would overflow a 32-bit time_t.
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

TEST(ReceiveApiReceiver, TakesEachCallsDatagramWithItsTimeAndSender) {
  // Port 0 lets the kernel pick a free port, which is then read back, so this test cannot collide
  // with another that holds a fixed one.
  ReceiverPtr r(ce_receiver_open(0, 0));
  ASSERT_TRUE(r) << std::strerror(errno);
  const int port = ce_receiver_port(r.get());
  ASSERT_GT(port, 0);
  // Zero bytes at the start and in the middle show that the length decides where the data ends,
  // not a NUL.
  const Bytes raw = hex("00 01 02 00 ff");

  // Taken before the send and again after the read, the two times enclose the moment of arrival,
  // so the datagram's time can be checked without a tolerance.
  const int64_t before = now_ns();
  ASSERT_EQ(ce_send_to_port(port, raw.data(), raw.size()), 0);
  const auto got = read_some(r.get());
  const int64_t after = now_ns();
  ASSERT_EQ(got.size(), 1u);
  const ce_datagram& d = got[0];
  EXPECT_EQ(held(d), raw);
  EXPECT_EQ(d.len, raw.size());
  EXPECT_EQ(d.caplen, raw.size());
  EXPECT_EQ(d.from.sin_family, AF_INET);
  EXPECT_EQ(ntohl(d.from.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(d.from.sin_port), port);  // the sender binds the port
  const int64_t t = d.time_sec * 1000000000 + d.time_nsec;
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);

  // The array has the full CE_NAME_LEN bytes because the library reads the whole field; the bare
  // literal "door" would be read past its end.
  const char name[CE_NAME_LEN] = "door";
  const uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
  ce_send_event_to_port(port, name, addr, nullptr, 1, 2, 3, 77, raw.data(),
                        static_cast<uint32_t>(raw.size()));
  // This read may reuse the buffers behind d, so the checks of d have to stay above it.
  const auto ev = read_some(r.get());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(held(ev[0]),
            ce::test::frame({.frame_addr = {1, 2, 3, 4, 5, 6},
                             .event_type = 77,
                             .value1 = 1, .value2 = 2, .value3 = 3,
                             .name = ce::test::name_field("door")},
                            raw));
  ce_event_view v;
  ASSERT_EQ(ce_decode(ev[0].bytes, ev[0].caplen, &v), CE_FAULT_NONE);
  EXPECT_EQ(v.event_type, 77u);
  EXPECT_EQ(v.name_len, 4);
}

TEST(ReceiveApiReceiver, TakesACeventOnItsPort) {
  // ce_send_cevent takes no port, so this test cannot move to a free one. The lock is declared
  // before the receiver and so destroyed after it: the port is closed by the time the lock is
  // released.
  ce::test::PortLock lock(CE_CEVENT_PORT);
  ReceiverPtr r(ce_receiver_open(CE_CEVENT_PORT, 0));
  ASSERT_TRUE(r) << std::strerror(errno);
  const char name[CE_NAME_LEN] = "cevent";
  const Bytes data = hex("00 aa 00");
  // Cut to whole milliseconds as the stamp is. Kept in nanoseconds, a start at 5.9 ms would seem
  // later than a stamp of 5 ms made just after it.
  const int64_t before_ms = now_ns() / 1000000;
  ce_send_cevent(name, nullptr, nullptr, 4, 5, 6, 0x1234, 7, 8, 9,
                 data.data(), static_cast<uint32_t>(data.size()));
  const int64_t after_ms = now_ns() / 1000000;
  const auto got = read_some(r.get());
  ASSERT_EQ(got.size(), 1u);
  // 72 bytes of frame header, 32 of cevent header and 3 of data make 107.
  EXPECT_EQ(got[0].len, 104u + data.size());
  ce_event_view v;
  ASSERT_EQ(ce_decode(got[0].bytes, got[0].caplen, &v), CE_FAULT_NONE);
  ASSERT_EQ(v.is_cevent, 1);
  EXPECT_EQ(v.value1, 4u);
  EXPECT_EQ(v.cevent.type, 0x1234);
  EXPECT_EQ(v.cevent.param1, 7u);
  EXPECT_EQ(v.cevent.param3, 9u);
  EXPECT_GE(v.cevent.timestamp_ms, before_ms);
  EXPECT_LE(v.cevent.timestamp_ms, after_ms);
  EXPECT_EQ(bytes_of(v.cevent.data, v.cevent.data_len), data);
}

// Datagrams from another socket arrive on the receiver's other socket,
// each with the sender's own address and port.
TEST(ReceiveApiReceiver, NamesAnotherSendersPort) {
  ReceiverPtr r(ce_receiver_open(0, 0));
  ASSERT_TRUE(r);
  const int port = ce_receiver_port(r.get());
  // Left unbound: the kernel gives it a port of its own at the first sendto, which sets it apart
  // from the library's sender, bound to the receiver's port.
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const Bytes b = hex("0a 0b 00 0c");
  ASSERT_EQ(sendto(s, b.data(), b.size(), 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(b.size()));
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  // Has to follow the sendto, since before it the socket has no port and this would report 0. Only
  // the port is compared with it later, as the unbound address reads as 0.0.0.0.
  getsockname(s, reinterpret_cast<sockaddr*>(&mine), &len);
  const auto got = read_some(r.get());
  close(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(held(got[0]), b);
  EXPECT_EQ(ntohl(got[0].from.sin_addr.s_addr), INADDR_LOOPBACK);
  // Both ports are in network byte order, so they compare without conversion.
  EXPECT_EQ(got[0].from.sin_port, mine.sin_port);
  EXPECT_NE(ntohs(got[0].from.sin_port), port);
}

// Sizes at the ends of what one datagram holds, whole and in order.
TEST(ReceiveApiReceiver, TakesABurstWholeInOrder) {
  // Nothing is read until the whole burst is sent, so the buffer must hold all of it; the 4 MiB
  // asked for here keep the two datagrams of about 64 KiB and the rest from being dropped.
  ReceiverPtr r(ce_receiver_open(0, 1 << 22));
  ASSERT_TRUE(r);
  const int port = ce_receiver_port(r.get());
  // 65507 is the most a UDP datagram over IPv4 carries: 65535 less 20 bytes of IP header and 8 of
  // UDP header. Size 0 is a real datagram too, and must be delivered and counted.
  const size_t sizes[] = {0, 1, 72, 2047, 2048, 2049, 65506, 65507};
  std::vector<Bytes> sent;
  for (size_t n : sizes) {
    Bytes b(n);
    // The pattern depends on the size as well as the position, so datagrams of neighbouring sizes
    // differ in content and not just in length.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + n);
    ASSERT_EQ(ce_send_to_port(port, b.data(), b.size()), 0) << n;
    sent.push_back(std::move(b));
  }
  // One more than a batch, so that a second read takes the rest.
  for (int i = 0; i < CE_RECEIVE_BATCH + 1 - static_cast<int>(std::size(sizes));
       ++i) {
    Bytes b = {static_cast<uint8_t>(i), 0};
    ASSERT_EQ(ce_send_to_port(port, b.data(), b.size()), 0);
    sent.push_back(std::move(b));
  }
  std::vector<Bytes> got;
  while (got.size() < sent.size()) {
    const auto batch = read_some(r.get(), CE_RECEIVE_BATCH);
    // An empty batch means two seconds without a datagram. Leaving the loop turns a loss into a
    // failed size check instead of an endless wait.
    if (batch.empty()) break;
    for (const auto& d : batch) {
      EXPECT_EQ(d.len, d.caplen);
      // Copied at once, because the next turn's read may overwrite the bytes this batch points to.
      got.push_back(held(d));
    }
  }
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].size(), sent[i].size());
    EXPECT_TRUE(got[i] == sent[i]);
  }
  ce_receive_stats st;
  ASSERT_EQ(ce_receiver_stats(r.get(), &st), 0);
  EXPECT_EQ(st.received, sent.size());
  EXPECT_EQ(st.kernel_lost, 0u);
}

TEST(ReceiveApiReceiver, ItsDescriptorPollsReadableForEitherSocket) {
  ReceiverPtr r(ce_receiver_open(0, 0));
  ASSERT_TRUE(r);
  const int port = ce_receiver_port(r.get());
  // One descriptor stands for both of the receiver's sockets, so a caller can wait on it in its
  // own poll loop without knowing there are two.
  pollfd p = {ce_receiver_fd(r.get()), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  ce_datagram d[4];
  EXPECT_EQ(ce_receiver_read(r.get(), d, 4, 0), 0);  // at once, empty
  EXPECT_EQ(ce_receiver_read(r.get(), d, 4, 50), 0);  // after the wait

  // The library's datagram: the connected socket.
  const uint8_t one = 1;
  ASSERT_EQ(ce_send_to_port(port, &one, 1), 0);
  EXPECT_EQ(poll(&p, 1, 2000), 1);
  // A timeout of 0 is enough, since poll has just reported the datagram as there.
  EXPECT_EQ(ce_receiver_read(r.get(), d, 4, 0), 1);
  // Once drained, the descriptor must stop polling readable, or a caller's loop would spin on it.
  EXPECT_EQ(poll(&p, 1, 0), 0);

  // Anyone else's: the other socket.
  ce::test::Receiver other;  // any socket to send from
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(other.fd(), &one, 1, 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to),
            1);
  EXPECT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_EQ(ce_receiver_read(r.get(), d, 4, 0), 1);
  EXPECT_EQ(ntohs(d[0].from.sin_port), other.port());
}

// A burst into a small buffer that nobody reads: what the kernel could
// not hold is counted, and every datagram sent is in exactly one count.
TEST(ReceiveApiReceiver, CountsEveryDatagramOnceReceivedOrLost) {
  // The burst is 500 datagrams of 1000 bytes, 500000 in all, against a request for 4096, and no
  // read happens in between, so some must be lost while the first ones still fit.
  ReceiverPtr r(ce_receiver_open(0, 4096));
  ASSERT_TRUE(r);
  const int port = ce_receiver_port(r.get());
  const Bytes b(1000, 0x5A);
  constexpr uint64_t kSent = 500;
  for (uint64_t i = 0; i < kSent; ++i)
    ASSERT_EQ(ce_send_to_port(port, b.data(), b.size()), 0);
  ce_datagram d[CE_RECEIVE_BATCH];
  // Reads until 100 ms pass with nothing new. The counts are taken only after this, because
  // datagrams still queued would be in neither of them and the sum would fall short of 500.
  while (ce_receiver_read(r.get(), d, CE_RECEIVE_BATCH, 100) > 0) {
  }
  ce_receive_stats st;
  ASSERT_EQ(ce_receiver_stats(r.get(), &st), 0) << std::strerror(errno);
  EXPECT_GT(st.kernel_lost, 0u);
  EXPECT_GT(st.received, 0u);
  EXPECT_EQ(st.received + st.kernel_lost, kSent);
}

TEST(ReceiveApiReceiver, RefusesAPortOutOfRange) {
  // The nearest values outside the range on either side. Cut to 16 bits, 65536 would become 0,
  // which asks for a free port, and -1 would become 65535; both would then open without complaint.
  for (int port : {-1, 65536}) {
    SCOPED_TRACE(port);
    // Cleared on each turn, or the EINVAL of the first port could pass for the second's.
    errno = 0;
    EXPECT_EQ(ce_receiver_open(port, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
}

// ---- adopt -----------------------------------------------------------------

int udp_bound(uint32_t addr, uint16_t port, bool reuse) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  // Set before bind, which is where the kernel weighs it against other sockets on the port.
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket handed over without address reuse is given it, or no sender
// could bind the port; and it is read beside the connected one.
TEST(ReceiveApiAdopt, GivesAHandedOverSocketReuseAndReadsIt) {
  // Bound without reuse on purpose, so that the option found below can only have been set by the
  // adoption.
  const int fd = udp_bound(INADDR_LOOPBACK, 0, false);
  ASSERT_GE(fd, 0);
  ReceiverPtr r(ce_receiver_adopt(fd, 0));
  ASSERT_TRUE(r) << std::strerror(errno);
  int on = 0;
  socklen_t len = sizeof on;
  // Still asked through fd: the receiver works on this very descriptor and not on a duplicate, as
  // its closing at the end of the test confirms.
  getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, &len);
  EXPECT_NE(on, 0);
  // socket() was called without SOCK_CLOEXEC, so this flag too comes from the adoption; it keeps
  // the descriptor from passing to programs the process starts.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  const int port = ce_receiver_port(r.get());
  const Bytes b = hex("c0 ff ee 00");
  ASSERT_EQ(ce_send_to_port(port, b.data(), b.size()), 0);
  const auto got = read_some(r.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(held(got[0]), b);
  r.reset();
  // Must come straight after the reset: a descriptor opened in between could be given the same
  // number and make this one look open.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with the receiver
  EXPECT_EQ(errno, EBADF);
}

// n datagrams of 100 bytes from a socket of no port in particular: they go
// to the receiver's first socket, the one adopted.
void send_from_elsewhere(uint16_t port, uint64_t n) {
  ce::test::Receiver other;  // any socket to send from
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const Bytes b(100, 0x5A);
  for (uint64_t i = 0; i < n; ++i)
    ASSERT_EQ(sendto(other.fd(), b.data(), b.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
              100);
}

// Counts what is queued until 100 ms bring nothing more, so it belongs after the sending is done.
// An error ends the count in the same way as silence.
uint64_t read_all(ce_receiver* r) {
  ce_datagram d[CE_RECEIVE_BATCH];
  uint64_t n = 0;
  for (int got; (got = ce_receiver_read(r, d, CE_RECEIVE_BATCH, 100)) > 0;)
    n += static_cast<uint64_t>(got);
  return n;
}

// A socket handed over keeps its drop count from before: what it lost then
// is no loss of the receiver's; what it loses after, exactly, is.
TEST(ReceiveApiAdopt, CountsTheKernelsDropsFromTheAdoption) {
  const int fd = udp_bound(INADDR_LOOPBACK, 0, true);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  // Shrunk before the burst, since only datagrams that arrive later are held to the new limit.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // There is no receiver yet to ask for the port the kernel chose, so it is read from the socket
  // itself.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const uint16_t port = ntohs(sa.sin_port);
  constexpr uint64_t kSent = 500;
  send_from_elsewhere(port, kSent);  // nobody reads: most are lost

  ReceiverPtr r(ce_receiver_adopt(fd, 0));
  ASSERT_TRUE(r) << std::strerror(errno);
  // Datagrams queued before the adoption still come out and count as received; only the earlier
  // drops are left out. Reading them also makes room, so that the second burst starts from an
  // empty buffer.
  const uint64_t held_before = read_all(r.get());
  ASSERT_LT(held_before, kSent) << "the burst did not fill the buffer";
  ce_receive_stats st;
  ASSERT_EQ(ce_receiver_stats(r.get(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.kernel_lost, 0u);

  send_from_elsewhere(port, kSent);
  const uint64_t held_after = read_all(r.get());
  ASSERT_EQ(ce_receiver_stats(r.get(), &st), 0) << std::strerror(errno);
  EXPECT_GT(st.kernel_lost, 0u);
  // Only the second burst is in the loss, while received runs over both. If 6 of 500 fitted each
  // time, kernel_lost would be 494 and received 12.
  EXPECT_EQ(held_after + st.kernel_lost, kSent);
  EXPECT_EQ(st.received, held_before + held_after);
}

TEST(ReceiveApiAdopt, RefusesWhatIsNoLoopbackUdpSocketAndLeavesIt) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  const int udp6 = socket(AF_INET6, SOCK_DGRAM, 0);
  const int wildcard = udp_bound(INADDR_ANY, 0, true);
  const int unbound = socket(AF_INET, SOCK_DGRAM, 0);
  const int connected = udp_bound(INADDR_LOOPBACK, 0, true);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(9);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a UDP socket sends nothing and needs no one at the other end; it only fixes the
  // peer whose datagrams the socket accepts.
  connect(connected, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  struct Case {
    const char* what;
    int fd;
    int err;
  };
  const Case cases[] = {
      {"a pipe", pipe_fds[0], ENOTSOCK},
      {"a TCP socket", tcp, EPROTOTYPE},
      {"a UDP socket over IPv6", udp6, EPROTOTYPE},
      // Senders bind 0.0.0.0 themselves: no event would reach it.
      {"a UDP socket on 0.0.0.0", wildcard, EADDRNOTAVAIL},
      {"a UDP socket bound to no port", unbound, EADDRNOTAVAIL},
      // It would take 127.0.0.1:9's datagrams alone.
      {"a UDP socket on 127.0.0.1 connected to a peer", connected, EISCONN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.fd, 0);
    errno = 0;
    EXPECT_EQ(ce_receiver_adopt(c.fd, 0), nullptr);
    // Checked before the fcntl below, which could change errno.
    EXPECT_EQ(errno, c.err);
    // A refusal returns null and takes no ownership, so the descriptor has to be open still and is
    // closed here by the test.
    EXPECT_NE(fcntl(c.fd, F_GETFD), -1);  // still the caller's
    close(c.fd);
  }
  // The read end was closed as a case in the loop; this end was in no case.
  close(pipe_fds[1]);
}

}  // namespace
