// SPDX-License-Identifier: MIT
// libce_receive's capture reader through its C interface: ce-listen's own
// capture written live and read back, the golden capture, a pcapng, a
// stream through a pipe, and each malformed record refused in the words
// ce-listen refuses it with.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "ce_receive.h"
#include "support/bytes.h"
#include "support/listen.h"
#include "support/pcap_bytes.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ce::test::hex;
using ce::test::le16;
using ce::test::le32;
using ce::test::pcap_header;
using ce::test::pcap_record;
using ce::test::TempDir;

// One datagram copied out of the reader, so that it outlives the next ce_capture_next and the
// close. read_path opens a file and hands it to read_all, which turns each ce_datagram into one of
// these through got_of and returns them in a Read. The tests then compare plain values: bytes
// holds what was captured, len what the record says was on the wire, and the sender is text.
struct Got {
  Bytes bytes;
  uint32_t len = 0;
  int64_t sec = 0;
  uint32_t nsec = 0;
  std::string from;  // "a.b.c.d:port", "" when all zero
};

std::string show(const sockaddr_in& a) {
  if (a.sin_family == 0 && a.sin_addr.s_addr == 0 && a.sin_port == 0)
    return "";
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// Copies caplen bytes, not len: in a capture cut at its snap length the two differ, and only
// caplen bytes are there to read.
Got got_of(const ce_datagram& d) {
  Got g;
  g.bytes.assign(d.bytes, d.bytes + d.caplen);
  g.len = d.len;
  g.sec = d.time_sec;
  g.nsec = d.time_nsec;
  g.from = show(d.from);
  return g;
}

// How a reading ended. last is 0 at the end of the capture and -1 at a failure; error and why are
// filled only for a failure. A default Read therefore looks like an empty capture.
struct Read {
  std::vector<Got> datagrams;
  int last = 0;        // what the last ce_capture_next returned
  int error = 0;       // its errno when -1
  std::string why;     // ce_capture_error then
};

// Reads capture to its end or its first failure, then closes it.
Read read_all(ce_capture* capture) {
  // Takes the capture over: the caller must not use or close it afterwards. Datagrams read before
  // a failure are kept, which lets the refusal cases count them.
  Read r;
  ce_datagram d;
  for (;;) {
    r.last = ce_capture_next(capture, &d);
    if (r.last != 1) break;
    r.datagrams.push_back(got_of(d));
  }
  // errno is saved before anything else is called, since a later call may change it, and the
  // reason is copied into a string before the capture is closed.
  if (r.last < 0) {
    r.error = errno;
    r.why = ce_capture_error(capture);
    // Every later call fails alike.
    EXPECT_EQ(ce_capture_next(capture, &d), -1);
    // The repeated call must set errno again to the same value, not merely return -1.
    EXPECT_EQ(errno, r.error);
  }
  ce_capture_close(capture);
  return r;
}

// A failed open is recorded with EXPECT, because ASSERT can't be used in a function that returns a
// value. The empty Read that follows has last 0, so the failure shows in that EXPECT and not in
// last.
Read read_path(const std::string& path, int port) {
  ce_capture* capture = ce_capture_open(path.c_str(), port);
  EXPECT_NE(capture, nullptr) << path << ": " << std::strerror(errno);
  if (capture == nullptr) return {};
  return read_all(capture);
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a reader opens it. An existing file is truncated, so a path can be reused.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string as_string(const Bytes& v) { return {v.begin(), v.end()}; }

// An IPv4 packet holding a UDP datagram from 127.0.0.1:from to
// 127.0.0.1:to (the checksums are not checked by the reader).
Bytes ipv4_udp(const Bytes& payload, uint16_t from, uint16_t to) {
  // The UDP length counts its own 8-byte header and the IPv4 length adds 20 more: a payload of 3
  // bytes gives 11 and 31. The sum must fit in 16 bits.
  const size_t udp = 8 + payload.size(), total = 20 + udp;
  // 0x45 is version 4 with a header of five 32-bit words, so the UDP header starts at byte 20; 17
  // is the protocol number of UDP. Lengths and ports are in network order, high byte first.
  const uint8_t head[28] = {
      0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0x40, 0, 64, 17,
      0, 0, 127, 0, 0, 1, 127, 0, 0, 1, uint8_t(from >> 8), uint8_t(from),
      uint8_t(to >> 8), uint8_t(to), uint8_t(udp >> 8), uint8_t(udp), 0, 0};
  Bytes p(total);
  std::memcpy(p.data(), head, sizeof head);
  // An empty vector may have a null data(), which memcpy must not be given even for a length of 0.
  if (!payload.empty())
    std::memcpy(p.data() + sizeof head, payload.data(), payload.size());
  return p;
}

// ---- ce-listen's own capture --------------------------------------------

TEST(ReceiveApiCapture, ReadsBackWhatCeListenCapturedLiveWithItsSender) {
  TempDir dir;
  const std::string file = dir / "own.pcap";
  // Port 0 lets the system choose a free port, so this test needs no lock on a fixed one. The port
  // in use is read back from the listener.
  ce::test::Listen listen({"--port", "0", "--pcap", file});
  ASSERT_NE(listen.port(), 0);
  const uint16_t port = listen.port();
  // Taken before anything is sent, so it is a lower bound for the time in the capture. Only whole
  // seconds are compared below.
  const timespec t0 = [] { timespec t; clock_gettime(CLOCK_REALTIME, &t); return t; }();
  const char name[CE_NAME_LEN] = "capture";
  const uint8_t addr[6] = {2, 0, 0, 0, 0, 1};
  const uint8_t data[3] = {0xde, 0xad, 0x00};
  // Too short for an event frame, yet it must be in the capture: what is received is kept whether
  // or not it decodes.
  ASSERT_EQ(ce_send_to_port(port, "not an event", 12), 0);
  ce_send_event_to_port(port, name, addr, addr, 1, 2, 3, 42, data,
                        sizeof data);
  // ce-listen prints the event once it has taken both datagrams.
  ASSERT_TRUE(listen.process().wait_for_out("capture")) << listen.process().err();
  // The capture is read only after ce-listen has ended, so nothing is still being written to the
  // file.
  listen.process().signal(SIGTERM);
  listen.process().wait();

  const Read r = read_path(file, /* another port: ce-listen's own capture
                                    holds what it received */ 1);
  ASSERT_EQ(r.last, 0) << r.why;
  ASSERT_EQ(r.datagrams.size(), 2u);
  // The sender expected is the listening port itself, for the raw datagram and the event frame
  // alike.
  const std::string self = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(as_string(r.datagrams[0].bytes), "not an event");
  EXPECT_EQ(r.datagrams[0].len, 12u);
  EXPECT_EQ(r.datagrams[0].from, self);
  const Got& event = r.datagrams[1];
  ASSERT_EQ(event.bytes.size(), CE_FRAME_HEADER_LEN + sizeof data);
  EXPECT_EQ(event.len, event.bytes.size());
  // The data ends in a zero byte, so this also shows that the tail of the frame is not cut as if
  // it were text.
  EXPECT_EQ(Bytes(event.bytes.end() - 3, event.bytes.end()),
            Bytes(data, data + 3));
  EXPECT_EQ(event.from, self);
  ce_event_view v;
  ASSERT_EQ(ce_decode(event.bytes.data(), event.bytes.size(), &v),
            CE_FAULT_NONE);
  EXPECT_EQ(v.event_type, 42u);
  // "capture" is 7 characters; the zero padding of the name field is not counted.
  EXPECT_EQ(v.name_len, 7u);
  EXPECT_GE(event.sec, t0.tv_sec);
  EXPECT_LT(event.nsec, 1'000'000'000u);
}

// ---- the golden capture -------------------------------------------------

Bytes read_hex(const fs::path& p) {
  std::ifstream in(p);
  std::string line, text;
  // Comment lines are dropped and the others joined with a space, so digits of neighbouring lines
  // don't run together.
  while (std::getline(in, line))
    if (!line.starts_with("#")) text += line + " ";
  return hex(text.c_str());
}

// Every datagram of tests/golden/datagrams that decodes, in the order of
// their names, one a second from 2026-01-02T03:04:05Z, each from
// 127.0.0.1:52032 to that port.
TEST(ReceiveApiCapture, TheGoldenCaptureHoldsEachDecodedDatagramInOrder) {
  // Only datagrams with a .json of the same stem under decoded/ are expected in the capture; those
  // without one are left out.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(CE_GOLDEN_DIR "/datagrams"))
    if (fs::exists(fs::path(CE_GOLDEN_DIR "/decoded") /
                   (e.path().stem().string() + ".json")))
      kept.push_back(e.path());
  // Directory iteration has no defined order, while the capture is compared by position.
  std::sort(kept.begin(), kept.end());
  // Without this, an empty directory and an empty capture would agree and the test would prove
  // nothing.
  ASSERT_FALSE(kept.empty());
  const Read r = read_path(CE_GOLDEN_DIR "/captures/decoded.pcap", 52032);
  ASSERT_EQ(r.last, 0) << r.why;
  ASSERT_EQ(r.datagrams.size(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(kept[i].filename().string());
    const Got& d = r.datagrams[i];
    EXPECT_EQ(d.bytes, read_hex(kept[i]));
    EXPECT_EQ(d.len, d.bytes.size());
    // The index is the offset in seconds: the third datagram, i = 2, must carry 1767323047.
    EXPECT_EQ(d.sec, 1767323045 + static_cast<int64_t>(i));
    EXPECT_EQ(d.nsec, 0u);
    EXPECT_EQ(d.from, "127.0.0.1:52032");
  }
  // Asked for another port, the same capture's packets are all passed over.
  EXPECT_EQ(read_path(CE_GOLDEN_DIR "/captures/decoded.pcap", 52033)
                .datagrams.size(), 0u);
}

// ---- pcapng -------------------------------------------------------------

// Little-endian pcapng blocks.
struct Pcapng {
  std::string bytes;
  // Pads the body with zeros to a multiple of 4 and writes the block's length on both sides of it.
  // The 12 are the type and the two length fields: a body of 5 bytes becomes 8, and the length 20.
  void block(uint32_t type, std::string body) {
    body.resize((body.size() + 3) & ~size_t{3}, '\0');
    const auto len = static_cast<uint32_t>(12 + body.size());
    bytes += le32(type) + le32(len) + body + le32(len);
  }
  // The byte-order magic tells a reader that the section is little-endian. The eight 0xff bytes
  // are a section length of -1, meaning not specified.
  void section() {
    block(0x0A0D0D0A, le32(0x1A2B3C4D) + le16(1) + le16(0) +
                          std::string(8, '\xff'));
  }
  // With if_tsresol 9: nanoseconds.
  void interface_nanos(uint16_t link) {
    // After the link type come a reserved field and a snap length of 0, which is no limit. The
    // option is code 9, length 1 and value 9 padded to 4 bytes, then the end-of-options mark. The
    // explicit count of 4 keeps the zeros, which would otherwise end the string.
    block(1, le16(link) + le16(0) + le32(0) + le16(9) + le16(1) +
                 std::string("\x09\0\0\0", 4) + le16(0) + le16(0));
  }
  // The 64-bit time is stored as two halves, the high one first. Captured and original length are
  // both the unpadded size, so a reader can tell the packet from the padding that block() adds.
  void enhanced(uint32_t id, uint64_t ts, const Bytes& packet) {
    const auto n = static_cast<uint32_t>(packet.size());
    block(6, le32(id) + le32(static_cast<uint32_t>(ts >> 32)) +
                 le32(static_cast<uint32_t>(ts)) + le32(n) + le32(n) +
                 as_string(packet));
  }
};

// Two sections, the second's interfaces new; packets of a raw IPv4 link,
// a name block between, a datagram to another port passed over.
TEST(ReceiveApiCapture, APcapngGivesEachDatagramWithItsInterfacesTime) {
  // The 3-byte payload makes a packet of 31 bytes, which needs one byte of padding that must not
  // reach the datagram. The other payload ends in a zero that must be kept.
  const Bytes one = {'o', 'n', 'e'}, two = {'t', 'w', 'o', 0};
  Pcapng ng;
  ng.section();
  ng.interface_nanos(101);  // LINKTYPE_RAW
  // In nanoseconds this splits into 1700000000 seconds and 123456789 nanoseconds, as checked
  // below.
  ng.enhanced(0, 1'700'000'000'123'456'789ull, ipv4_udp(one, 40000, 52032));
  ng.enhanced(0, 1'700'000'001'000'000'000ull, ipv4_udp(one, 40000, 9));
  ng.block(4, le16(0) + le16(0));  // a name resolution block, empty
  ng.section();
  // Interface numbers start again at 0 in the new section, so the packet of interface 1 below
  // belongs to the second one described here.
  ng.interface_nanos(228);  // LINKTYPE_IPV4
  ng.interface_nanos(101);
  ng.enhanced(1, 1'700'000'002'000'000'001ull, ipv4_udp(two, 40001, 52032));
  TempDir dir;
  const std::string path = dir / "two.pcapng";
  write_bytes(path, ng.bytes);
  const Read r = read_path(path, 52032);
  ASSERT_EQ(r.last, 0) << r.why;
  ASSERT_EQ(r.datagrams.size(), 2u);
  EXPECT_EQ(r.datagrams[0].bytes, one);
  EXPECT_EQ(r.datagrams[0].sec, 1'700'000'000);
  EXPECT_EQ(r.datagrams[0].nsec, 123'456'789u);
  EXPECT_EQ(r.datagrams[0].from, "127.0.0.1:40000");
  EXPECT_EQ(r.datagrams[1].bytes, two);
  EXPECT_EQ(r.datagrams[1].len, 4u);
  EXPECT_EQ(r.datagrams[1].sec, 1'700'000'002);
  EXPECT_EQ(r.datagrams[1].nsec, 1u);
  EXPECT_EQ(r.datagrams[1].from, "127.0.0.1:40001");
}

// ---- a stream -----------------------------------------------------------

// A non-blocking pipe: each record once it is whole, EAGAIN while the rest
// has not come (its bytes kept), the end only when the writer has gone.
TEST(ReceiveApiCapture, APipeGivesEachRecordAsItComesAndSaysWhenNoneIsWhole) {
  int fds[2];
  // Non-blocking on both ends, so that a read from the empty pipe returns at once instead of
  // hanging the test.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  ce_capture* capture = ce_capture_open_fd(fds[0], 52032);
  ASSERT_NE(capture, nullptr);
  // The record's fraction is in microseconds: 500 must come back as 500000 nanoseconds.
  const std::string first = pcap_record(1, 500, ipv4_udp({'a'}, 52032, 52032));
  const std::string second = pcap_record(2, 0, ipv4_udp({'b', 'c'}, 52032, 52032));
  const auto put = [&](const std::string& bytes) {
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  };
  ce_datagram d;
  // Nothing has been written yet. An open but empty pipe is neither an end nor an empty file.
  EXPECT_EQ(ce_capture_next(capture, &d), -1);
  EXPECT_EQ(errno, EAGAIN);
  const std::string head = pcap_header(65535, 101);
  // 10 of the 24 bytes of the capture header; the reader has to keep them for the next call.
  put(head.substr(0, 10));
  EXPECT_EQ(ce_capture_next(capture, &d), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Completes the header, brings the first record whole, and adds 20 bytes of the second: its
  // 16-byte record header and 4 of the packet's 30 bytes.
  put(head.substr(10) + first + second.substr(0, 20));
  ASSERT_EQ(ce_capture_next(capture, &d), 1);
  EXPECT_EQ(got_of(d).bytes, Bytes{'a'});
  EXPECT_EQ(d.time_sec, 1);
  EXPECT_EQ(d.time_nsec, 500'000u);
  EXPECT_EQ(ce_capture_next(capture, &d), -1);
  EXPECT_EQ(errno, EAGAIN);
  put(second.substr(20));
  ASSERT_EQ(ce_capture_next(capture, &d), 1);
  EXPECT_EQ(got_of(d).bytes, (Bytes{'b', 'c'}));
  // All records are read but the writer still holds its end open, so more may come and this is not
  // the end.
  EXPECT_EQ(ce_capture_next(capture, &d), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(fds[1]);
  EXPECT_EQ(ce_capture_next(capture, &d), 0);
  // The end is lasting: asking again gives 0 again.
  EXPECT_EQ(ce_capture_next(capture, &d), 0);
  ce_capture_close(capture);
}

// A blocking descriptor is read until each record is whole: a writer that
// writes one byte at a time and goes.
TEST(ReceiveApiCapture, ABlockingPipeIsReadToItsEnd) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const std::string file = pcap_header(65535, 101) +
                           pcap_record(3, 0, ipv4_udp({'x', 'y'}, 1, 52032));
  // The thread uses file and fds by reference, so both must live until the join. Closing the write
  // end is what lets the reader see the end.
  std::thread writer([&] {
    for (char c : file) EXPECT_EQ(write(fds[1], &c, 1), 1);
    close(fds[1]);
  });
  const Read r = read_all(ce_capture_open_fd(fds[0], 52032));
  // Joined before any ASSERT: one that failed would return from the test, and destroying a thread
  // that is still joinable ends the whole program.
  writer.join();
  ASSERT_EQ(r.last, 0) << r.why;
  ASSERT_EQ(r.datagrams.size(), 1u);
  EXPECT_EQ(r.datagrams[0].bytes, (Bytes{'x', 'y'}));
  EXPECT_EQ(r.datagrams[0].from, "127.0.0.1:1");
}

// A non-blocking pipe whose writer has closed, at every byte of a capture
// of two records: EAGAIN never again, but the end where the writer stopped
// between records, and EBADMSG inside one (or inside the file's header),
// the bytes before read first. The reader is called once before the close
// too, so that it holds what had come.
TEST(ReceiveApiCapture, APipeWhoseWriterClosedEndsWhereverItStopped) {
  const std::string head = pcap_header(65535, 101);
  const std::string first = pcap_record(1, 0, ipv4_udp({'a'}, 52032, 52032));
  const std::string second = pcap_record(2, 0, ipv4_udp({'b'}, 52032, 52032));
  const std::string file = head + first + second;
  for (size_t cut = 0; cut <= file.size(); ++cut) {
    SCOPED_TRACE("the writer closed after " + std::to_string(cut) + " bytes");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    ce_capture* capture = ce_capture_open_fd(fds[0], 52032);
    ASSERT_NE(capture, nullptr);
    ASSERT_EQ(write(fds[1], file.data(), cut), static_cast<ssize_t>(cut));
    ce_datagram d;
    size_t whole = 0;  // records read while the writer was there
    int r;
    while ((r = ce_capture_next(capture, &d)) == 1) ++whole;
    ASSERT_EQ(r, -1);
    ASSERT_EQ(errno, EAGAIN);
    close(fds[1]);
    const Read rest = read_all(capture);
    const size_t records = cut >= file.size() ? 2 : cut >= head.size() + first.size();
    EXPECT_EQ(whole + rest.datagrams.size(), records);
    const bool at_a_boundary = cut == head.size() ||
                               cut == head.size() + first.size() ||
                               cut == file.size();
    if (at_a_boundary) {
      EXPECT_EQ(rest.last, 0) << rest.why;
    } else {
      EXPECT_EQ(rest.last, -1);
      EXPECT_EQ(rest.error, EBADMSG) << std::strerror(rest.error);
    }
  }
}

// EAGAIN after the writer's close is a writer still there: a child that
// holds a copy of the writing end keeps the stream open until it goes.
TEST(ReceiveApiCapture, APipeStaysOpenWhileAnotherProcessHoldsItsWriter) {
  int fds[2], hold[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // holds fds[1] until the parent closes hold[1]
    close(hold[1]);
    char c;
    while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(hold[0]);
  ce_capture* capture = ce_capture_open_fd(fds[0], 52032);
  ASSERT_NE(capture, nullptr);
  const std::string file = pcap_header(65535, 101);
  ASSERT_EQ(write(fds[1], file.data(), file.size()),
            static_cast<ssize_t>(file.size()));
  close(fds[1]);
  ce_datagram d;
  EXPECT_EQ(ce_capture_next(capture, &d), -1);
  EXPECT_EQ(errno, EAGAIN);  // the child's copy
  close(hold[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(ce_capture_next(capture, &d), 0);
  ce_capture_close(capture);
}

// ---- refusals -----------------------------------------------------------

// Each malformed file: the datagrams before the fault, then EBADMSG with
// the reason, which is ce-listen's own for the same file.
TEST(ReceiveApiCapture, MalformedRecordsAreRefusedAsCeListenRefusesThem) {
  const Bytes packet = ipv4_udp({'h', 'i'}, 52032, 52032);
  const std::string good = pcap_record(1700000000, 0, packet);
  // The offset is where the second record starts. The packet is 30 bytes and its record 46, so
  // with the 24-byte capture header this reads "record 2 (byte 70): ".
  const std::string at2 =
      "record 2 (byte " + std::to_string(24 + good.size()) + "): ";
  Pcapng ng;
  ng.section();
  ng.interface_nanos(101);
  // The section block is 28 bytes and the interface block 32, so a block added after them is block
  // 3 at byte 60.
  const std::string ng_at = "block 3 (byte " + std::to_string(ng.bytes.size()) + "): ";
  // Works on a copy of the two valid blocks, so each case damages only what it adds itself.
  const auto ng_with = [&](auto add) {
    Pcapng f{ng.bytes};
    add(f);
    return f.bytes;
  };
  // says is the reason without the file's path, which ce-listen puts before it.
  struct Case {
    const char* name;
    std::string file;
    size_t before;  // datagrams before the fault
    std::string says;
  };
  const std::string raw = pcap_header(65535, 101);
  // Each length misses its rule narrowly: 41 against a snap length of 40, 30 captured of 29 on the
  // wire, a block length of 30 that 4 doesn't divide. Cases with one good record in front also
  // show that it is still delivered before the refusal.
  const Case kCases[] = {
      {"empty", "", 0, "empty file, truncated before the capture header"},
      {"cut in the header", raw.substr(0, 10), 0,
       "truncated in the capture header (10 bytes)"},
      {"not a capture", "hello, this is text and no capture at all", 0,
       "unknown file format: neither pcap nor pcapng"},
      {"caplen past the snap length",
       pcap_header(40, 101) + pcap_record(1, 0, 41, 41, as_string(packet)), 0,
       "record 1 (byte 24): captured length 41 past the snap length 40"},
      {"caplen greater than len",
       raw + good + pcap_record(1, 0, 30, 29, as_string(packet)), 1,
       at2 + "captured length 30 greater than the length on the wire 29"},
      {"cut inside a record", raw + good + good.substr(0, good.size() - 3), 1,
       at2 + "truncated: the file ends " + std::to_string(good.size() - 3) +
           " bytes into it"},
      {"a block length not a multiple of 4",
       ng_with([](Pcapng& f) { f.bytes += le32(6) + le32(30); }), 0,
       ng_at + "block length 30 that no block has"},
      {"a block's two lengths differ",
       ng_with([&](Pcapng& f) {
         f.enhanced(0, 0, packet);
         // Flips one bit in the lowest byte of the closing length. The 30-byte packet is padded to
         // 32, which makes the block 64 bytes long, so the closing length becomes 68.
         f.bytes[f.bytes.size() - 4] ^= 4;
       }),
       0, ng_at + "its two lengths differ (" +
              std::to_string(28 + 32 + 4) + " and " +
              std::to_string((28 + 32 + 4) ^ 4) + ")"},
      {"a packet of an interface never described",
       ng_with([&](Pcapng& f) { f.enhanced(1, 0, packet); }), 0,
       ng_at + "a packet of interface 1, which no block described"},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "bad";
    write_bytes(path, c.file);
    const Read r = read_path(path, 52032);
    // EXPECT, not ASSERT, so that one failing case doesn't hide those after it.
    EXPECT_EQ(r.last, -1);
    EXPECT_EQ(r.error, EBADMSG);
    EXPECT_EQ(r.why, c.says);
    EXPECT_EQ(r.datagrams.size(), c.before);
    const ce::test::Exit listen = ce::test::run({CE_LISTEN, "--read", path});
    EXPECT_NE(listen.code, 0);
    // The newline is part of the text looked for, so ce-listen's message must end where the
    // library's does.
    EXPECT_NE(listen.err.find(path + ": " + c.says + "\n"), std::string::npos)
        << listen.err;
  }
}

TEST(ReceiveApiCapture, OpenFailsWithTheSystemsReason) {
  TempDir dir;
  // Cleared so that a value left over from earlier can't pass for the one expected.
  errno = 0;
  EXPECT_EQ(ce_capture_open((dir / "none").c_str(), 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // A directory must be refused by the open itself, not by the first read after it.
  EXPECT_EQ(ce_capture_open(dir.path().c_str(), 0), nullptr);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(ce_capture_open_fd(-1, 0), nullptr);
  EXPECT_EQ(errno, EBADF);
  // Closing null must do nothing; a crash here would fail the test.
  ce_capture_close(nullptr);
}

}  // namespace
