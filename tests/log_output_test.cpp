// SPDX-License-Identifier: MIT
// ce-listen's outputs to the system log: journal entries and syslog records
// sent through LogSocket to a sink that binds a unix datagram socket in a
// temporary directory and reads the journal's native protocol back (both
// forms of a field, and an entry passed as a memfd). Where a journald runs,
// an entry is also read back from it with journalctl.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"
#include "ce/receive/decoder.h"
#include "ce/receive/format.h"
#include "outputs/log/journal.h"
#include "outputs/log/log_socket.h"
#include "outputs/log/syslog.h"
#include "support/bytes.h"
#include "support/log_sink.h"
#include "support/frames.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using ce::listen::LogSocket;
using ce::listen::SyslogPriority;
using ce::test::TempDir;
using ce::test::Arrival;
using ce::test::Field;
using ce::test::hex_of;
using ce::test::parse_entry;
using ce::test::render;
using ce::test::Sink;
using Bytes = std::vector<uint8_t>;
using Status = LogSocket::Status;

std::string as_string(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string entry_of(const Bytes& datagram, std::string_view message,
                     ce::listen::SyslogPriority priority) {
  const ce::decode::Result r = ce::decode::decode(datagram);
  EXPECT_TRUE(r.event) << r.reason;
  std::string out;
  if (r.event) ce::listen::append_journal_entry(out, *r.event, message, priority);
  return out;
}

// ---- journal entries --------------------------------------------------------

struct EntryCase {
  const char* name;
  ce::test::FrameFields frame;
  std::optional<ce::test::CeventFields> cevent;
  std::string_view data;
  std::string_view message;
  ce::listen::SyslogPriority priority;
  std::string_view fields;  // render() of what the sink reads back
};

constexpr ce::test::Addr kMac{0x02, 0x00, 0x5e, 0x10, 0xa0, 0xff};
constexpr ce::test::Addr kEventMac{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6};

constexpr EntryCase kEntryCases[] = {
    // ordinary
    {"event with a name and text data",
     {.frame_addr = kMac, .event_type = 7, .value1 = 3, .value2 = 4000000000u,
      .value3 = 0, .event_addr = kEventMac, .name = ce::test::name_field("door")},
     std::nullopt, "hello", "event 7 door", {1, 6},
     "MESSAGE=event 7 door\nPRIORITY=6\nSYSLOG_FACILITY=1\nSYSLOG_IDENTIFIER=ce-listen\n"
     "CE_EVENT_TYPE=7\nCE_VALUE1=3\nCE_VALUE2=4000000000\nCE_VALUE3=0\n"
     "CE_NAME=door\nCE_ADDR=02:00:5e:10:a0:ff\nCE_EVENT_ADDR=a1:a2:a3:a4:a5:a6\n"
     "CE_DATA=hello\n"},
    {"cevent with data",
     {.frame_addr = kMac, .value1 = 1, .value2 = 2, .value3 = 3,
      .event_addr = kEventMac, .name = ce::test::name_field("sensor")},
     ce::test::CeventFields{.type = 22136, .param1 = 10, .param2 = 20,
                            .param3 = 4294967295u, .timestamp_ms = 1700000000123},
     "on", "cevent 22136", {16, 5},
     "MESSAGE=cevent 22136\nPRIORITY=5\nSYSLOG_FACILITY=16\nSYSLOG_IDENTIFIER=ce-listen\n"
     "CE_EVENT_TYPE=180\nCE_VALUE1=1\nCE_VALUE2=2\nCE_VALUE3=3\n"
     "CE_NAME=sensor\nCE_ADDR=02:00:5e:10:a0:ff\nCE_EVENT_ADDR=a1:a2:a3:a4:a5:a6\n"
     "CE_CEVENT_TYPE=22136\nCE_PARAM1=10\nCE_PARAM2=20\nCE_PARAM3=4294967295\n"
     "CE_TIMESTAMP_MS=1700000000123\nCE_DATA=on\n"},
    // boundaries: nothing set, a name of all 16 bytes, a clock before 1970
    {"event with nothing set: no name, no data",
     {}, std::nullopt, "", "", {3, 7},
     "MESSAGE=\nPRIORITY=7\nSYSLOG_FACILITY=3\nSYSLOG_IDENTIFIER=ce-listen\n"
     "CE_EVENT_TYPE=0\nCE_VALUE1=0\nCE_VALUE2=0\nCE_VALUE3=0\n"
     "CE_ADDR=00:00:00:00:00:00\nCE_EVENT_ADDR=00:00:00:00:00:00\n"},
    {"name of 16 bytes without a NUL, largest numbers",
     {.event_type = 4294967295u, .value1 = 4294967295u, .value2 = 4294967295u,
      .value3 = 4294967295u, .name = ce::test::name_field("ABCDEFGHIJKLMNOP")},
     std::nullopt, "", "m", {0, 0},
     "MESSAGE=m\nPRIORITY=0\nSYSLOG_FACILITY=0\nSYSLOG_IDENTIFIER=ce-listen\n"
     "CE_EVENT_TYPE=4294967295\nCE_VALUE1=4294967295\nCE_VALUE2=4294967295\n"
     "CE_VALUE3=4294967295\nCE_NAME=ABCDEFGHIJKLMNOP\n"
     "CE_ADDR=00:00:00:00:00:00\nCE_EVENT_ADDR=00:00:00:00:00:00\n"},
    {"cevent without data, before 1970",
     {.name = ce::test::name_field("a")},
     ce::test::CeventFields{.type = 0, .timestamp_ms = -1}, "", "old", {23, 3},
     "MESSAGE=old\nPRIORITY=3\nSYSLOG_FACILITY=23\nSYSLOG_IDENTIFIER=ce-listen\n"
     "CE_EVENT_TYPE=180\nCE_VALUE1=0\nCE_VALUE2=0\nCE_VALUE3=0\n"
     "CE_NAME=a\nCE_ADDR=00:00:00:00:00:00\nCE_EVENT_ADDR=00:00:00:00:00:00\n"
     "CE_CEVENT_TYPE=0\nCE_PARAM1=0\nCE_PARAM2=0\nCE_PARAM3=0\n"
     "CE_TIMESTAMP_MS=-1\n"},
    // values that need the binary form, and text that does not
    {"binary data, a name that is not UTF-8, a message of two lines",
     {.event_type = 9, .name = ce::test::name_field("\xff\xfe" "x")},
     std::nullopt, std::string_view("\x00\x01\n\x7f", 4), "one\ntwo", {4, 4},
     "MESSAGE:6f6e650a74776f\nPRIORITY=4\nSYSLOG_FACILITY=4\nSYSLOG_IDENTIFIER=ce-listen\n"
     "CE_EVENT_TYPE=9\nCE_VALUE1=0\nCE_VALUE2=0\nCE_VALUE3=0\n"
     "CE_NAME:fffe78\nCE_ADDR=00:00:00:00:00:00\nCE_EVENT_ADDR=00:00:00:00:00:00\n"
     "CE_DATA:00010a7f\n"},
    {"UTF-8 and a tab are text, an escape is not",
     {.event_type = 9, .name = ce::test::name_field("t\xc3\xbcr")},
     std::nullopt, "a\tb", "\x1b[31m", {1, 6},
     "MESSAGE:1b5b33316d\nPRIORITY=6\nSYSLOG_FACILITY=1\nSYSLOG_IDENTIFIER=ce-listen\n"
     "CE_EVENT_TYPE=9\nCE_VALUE1=0\nCE_VALUE2=0\nCE_VALUE3=0\n"
     "CE_NAME=t\xc3\xbcr\nCE_ADDR=00:00:00:00:00:00\nCE_EVENT_ADDR=00:00:00:00:00:00\n"
     "CE_DATA=a\tb\n"},
};

Bytes datagram_of(const EntryCase& c) {
  const auto data = std::span(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size());
  return c.cevent ? ce::test::cevent_datagram(c.frame, *c.cevent, data)
                  : ce::test::frame(c.frame, data);
}

TEST(JournalEntry, EachEventArrivesAsOneDatagramOfItsFields) {
  Sink sink;
  LogSocket socket(sink.path(), {.memfd_when_too_big = true});
  for (const EntryCase& c : kEntryCases) {
    SCOPED_TRACE(c.name);
    const std::string entry = entry_of(datagram_of(c), c.message, c.priority);
    const LogSocket::Result r = socket.send(entry);
    ASSERT_EQ(r.status, Status::kDelivered) << r.reason(sink.path());
    EXPECT_FALSE(r.memfd);
    const std::optional<Arrival> a = sink.receive();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->memfd);
    EXPECT_EQ(a->bytes, entry);
    EXPECT_EQ(render(parse_entry(a->bytes)), c.fields);
    EXPECT_TRUE(sink.drained());
  }
}

// The bytes of both forms, spelt out: the parser above is checked by them,
// not only the encoder by the parser.
TEST(JournalEntry, BinaryFormIsNameNewlineLittleEndianLengthBytesNewline) {
  const std::string entry =
      entry_of(ce::test::frame({.event_type = 1}, Bytes{0x00, 0x0a}), "x", {16, 6});
  const Bytes expected = ce::test::hex(
      "4d455353414745 3d 78 0a"                     // MESSAGE=x
      "5052494f52495459 3d 36 0a"                   // PRIORITY=6
      "5359534c4f475f464143494c495459 3d 3136 0a"   // SYSLOG_FACILITY=16
      "5359534c4f475f4944454e544946494552 3d"       // SYSLOG_IDENTIFIER=
      "63652d6c697374656e 0a"                       //   ce-listen
      "43455f4556454e545f54595045 3d 31 0a"         // CE_EVENT_TYPE=1
      "43455f56414c554531 3d 30 0a"                 // CE_VALUE1=0
      "43455f56414c554532 3d 30 0a"                 // CE_VALUE2=0
      "43455f56414c554533 3d 30 0a"                 // CE_VALUE3=0
      "43455f41444452 3d 30303a30303a30303a30303a30303a3030 0a"
      "43455f4556454e545f41444452 3d 30303a30303a30303a30303a30303a3030 0a"
      "43455f44415441 0a 0200000000000000 000a 0a");  // CE_DATA, 2 bytes
  EXPECT_EQ(entry, as_string(expected));
}

// The line written straight into the entry or the record is the line
// that ce-listen's text (or JSON) output shows, given as the message: for
// every case above, and for data past the room a line is written in on
// its way (8 KiB, whose JSON is 16 KiB of hex).
ce::receive::Datagram received(const Bytes& bytes) {
  ce::receive::Datagram d;
  d.time = {1700000000, 123456789};
  d.from.sin_family = AF_INET;
  d.from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  d.from.sin_port = htons(40000);
  d.len = static_cast<uint32_t>(bytes.size());
  d.bytes = bytes;
  return d;
}

std::vector<Bytes> in_place_datagrams() {
  std::vector<Bytes> all;
  for (const EntryCase& c : kEntryCases) all.push_back(datagram_of(c));
  const Bytes big(8192, 0x41);
  all.push_back(ce::test::frame({.event_type = 3}, big));
  all.push_back(ce::test::cevent_datagram({}, {.type = 1}, big));
  return all;
}

std::string line_of(const ce::decode::Event& e, const ce::receive::Datagram& d,
                    bool json, ce::receive::Clock& clock) {
  std::string line;
  if (json)
    ce::receive::append_json(line, e, d);
  else
    ce::receive::append_text(line, e, d, clock);
  EXPECT_EQ(line.back(), '\n');
  line.pop_back();
  return line;
}

TEST(JournalEntry, TheLineWrittenInPlaceIsTheLineGiven) {
  ce::receive::Clock clock(true);
  for (const Bytes& bytes : in_place_datagrams()) {
    SCOPED_TRACE(hex_of(as_string(bytes)).substr(0, 80));
    const ce::decode::Result r = ce::decode::decode(bytes);
    ASSERT_TRUE(r.event) << r.reason;
    const ce::receive::Datagram d = received(bytes);
    std::string given, in_place;
    ce::listen::append_journal_entry(given, *r.event, line_of(*r.event, d, false, clock),
                                     {1, 6});
    ce::listen::append_journal_entry(in_place, d, *r.event, clock, {1, 6});
    EXPECT_EQ(in_place, given);
  }
}

TEST(SyslogRecord, TheLineWrittenInPlaceIsTheLineGiven) {
  ce::receive::Clock clock(true);
  for (const Bytes& bytes : in_place_datagrams())
    for (const bool json : {false, true}) {
      SCOPED_TRACE(hex_of(as_string(bytes)).substr(0, 80) + (json ? ", JSON" : ", text"));
      const ce::decode::Result r = ce::decode::decode(bytes);
      ASSERT_TRUE(r.event) << r.reason;
      const ce::receive::Datagram d = received(bytes);
      const std::string line = line_of(*r.event, d, json, clock);
      // Both at the time of the call: made once more should a second
      // have begun between the two.
      std::string given, in_place;
      for (int attempt = 0; attempt < 2 && (attempt == 0 || in_place != given); ++attempt) {
        given.clear();
        in_place.clear();
        ce::listen::append_syslog_record(given, {16, 4}, line);
        ce::listen::append_syslog_record(in_place, {16, 4}, d, *r.event, json, clock);
      }
      EXPECT_EQ(in_place, given);
      EXPECT_EQ(in_place.rfind("<132>", 0), 0u) << in_place;
    }
}

// ---- entries larger than a datagram the socket takes -----------------------

// Data that is not text, so CE_DATA goes in the binary form.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

struct SizeCase {
  const char* name;
  size_t data_len;
  bool memfd;
};

// A send buffer of 64 KiB (the kernel doubles it) takes a datagram of a
// few KiB and refuses one of 200,000 bytes.
constexpr int kSendBuffer = 65536;
constexpr SizeCase kSizeCases[] = {
    {"3,000 bytes: one datagram", 3000, false},
    {"200,000 bytes: a memfd", 200000, true},
};

TEST(JournalEntry, LargeDataArrivesWholeThroughAMemfd) {
  Sink sink;
  LogSocket socket(sink.path(), {.memfd_when_too_big = true, .send_buffer = kSendBuffer});
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE(c.name);
    if (c.memfd && ce::test::under_emulator()) {
      std::cout << "skipped " << c.name << ": qemu-user's sendmsg() passes "
                << "nothing when a datagram carries a descriptor alone\n";
      continue;
    }
    const Bytes data = pattern(c.data_len);
    const std::string entry = entry_of(ce::test::frame({.event_type = 2}, data), "big", {1, 6});
    const LogSocket::Result r = socket.send(entry);
    ASSERT_EQ(r.status, Status::kDelivered) << r.reason(sink.path());
    EXPECT_EQ(r.memfd, c.memfd);
    const std::optional<Arrival> a = sink.receive();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->memfd, c.memfd);
    EXPECT_EQ(a->bytes.size(), entry.size());
    const std::vector<Field> fields = parse_entry(a->bytes);
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields.back().name, "CE_DATA");
    EXPECT_TRUE(fields.back().binary);
    EXPECT_EQ(fields.back().value, as_string(data));
    EXPECT_TRUE(sink.drained());
  }
}

// For /dev/log, which takes no descriptors, a datagram too big fails alone:
// the socket stays connected, and the next one goes.
TEST(LogSocket, DatagramTooBigWithoutMemfdFailsAndTheNextOneGoes) {
  Sink sink;
  LogSocket socket(sink.path(), {.send_buffer = kSendBuffer});
  const LogSocket::Result big = socket.send(std::string(200000, 'x'));
  EXPECT_EQ(big.status, Status::kFailed);
  EXPECT_EQ(big.error, EMSGSIZE);
  EXPECT_STREQ(big.step, "send");
  EXPECT_FALSE(big.memfd);
  EXPECT_TRUE(socket.connected());
  EXPECT_TRUE(sink.drained());
  const LogSocket::Result small = socket.send("small");
  EXPECT_EQ(small.status, Status::kDelivered);
  const std::optional<Arrival> a = sink.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes, "small");
}

// ---- a daemon that binds a stream socket -------------------------------------

// A unix stream socket bound and listening, as a syslog daemon may bind
// /dev/log; what the one client it accepts wrote, in order.
class StreamSink {
 public:
  StreamSink() : path_(dir_ / "stream") {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    EXPECT_EQ(listen(fd_, 4), 0);
  }
  ~StreamSink() {
    if (peer_ >= 0) close(peer_);
    close(fd_);
  }
  const std::string& path() const { return path_; }
  // What the client has written and the socket holds now.
  std::string read_some() { return read_for(0); }
  // Everything the client writes until it is quiet for a moment.
  std::string read_all() { return read_for(200); }

 private:
  std::string read_for(int quiet_ms) {
    if (peer_ < 0) peer_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string got;
    char buf[65536];
    for (;;) {
      pollfd p{peer_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) != 1) break;
      const ssize_t n = read(peer_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  int peer_ = -1;
};

// With the fallback, each record goes on the stream with a NUL after it,
// as syslog(3) sends; one the socket takes in part counts once, as
// delivered, its rest goes before the next, and a send meanwhile waits
// (kWouldBlock) and is sent again. Every record arrives whole, once, in
// order. Without the fallback (the journal) the stream socket is refused.
TEST(LogSocket, AStreamSocketTakesRecordsEndedByNul) {
  StreamSink sink;
  LogSocket refused(sink.path());
  const LogSocket::Result r = refused.send("x");
  EXPECT_EQ(r.status, Status::kFailed);
  EXPECT_EQ(r.error, EPROTOTYPE);

  LogSocket socket(sink.path(), {.send_buffer = 4096, .stream_fallback = true});
  std::string expected, got;
  size_t delivered = 0, would_block = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string record = "record " + std::to_string(i) + " " +
                               std::string(1000 + i % 7 * 300, static_cast<char>('a' + i % 26));
    expected += record;
    expected += '\0';
    for (;;) {
      const LogSocket::Result s = socket.send(record);
      if (s.status == Status::kDelivered) break;
      ASSERT_EQ(s.status, Status::kWouldBlock) << s.reason(sink.path());
      ++would_block;
      got += sink.read_some();
    }
    ++delivered;
  }
  // The last record's rest, if the socket took it in part, goes before
  // one more.
  while (socket.send("end").status != Status::kDelivered) got += sink.read_some();
  expected += std::string("end") + '\0';
  got += sink.read_all();
  EXPECT_GT(would_block, 0u) << "the socket never filled: the test proves nothing";
  EXPECT_EQ(delivered, 400u);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// ---- a daemon that is not there, goes away, or is slow ----------------------

// Each step of a daemon's life and what send() says then: whether the
// failure is new (to be reported once), whether a delivery ends failures.
TEST(LogSocket, ReportsAFailureOnceAndConnectsAfreshOnTheNextSend) {
  Sink sink;
  sink.close_now();
  unlink(sink.path().c_str());
  LogSocket socket(sink.path(), {.retry_interval = std::chrono::milliseconds(0)});
  EXPECT_FALSE(socket.connected());

  struct Step {
    const char* name;
    void (*daemon)(Sink&);  // what the daemon does before the send
    Status status;
    int error;
    bool new_failure;
    bool recovered;
  };
  const Step steps[] = {
      {"no socket file", [](Sink&) {}, Status::kFailed, ENOENT, true, false},
      {"still none: not new", [](Sink&) {}, Status::kFailed, ENOENT, false, false},
      {"the daemon binds", [](Sink& s) { s.bind_now(); }, Status::kDelivered, 0, false, true},
      {"it goes on", [](Sink&) {}, Status::kDelivered, 0, false, false},
      {"the daemon dies, its file stays", [](Sink& s) { s.close_now(); },
       Status::kFailed, ECONNREFUSED, true, false},
      {"nobody bound to the file", [](Sink&) {}, Status::kFailed, ECONNREFUSED, false, false},
      {"the daemon starts again", [](Sink& s) { s.bind_now(); },
       Status::kDelivered, 0, false, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.daemon(sink);
    const std::string payload = std::string("after: ") + s.name;
    const LogSocket::Result r = socket.send(payload);
    EXPECT_EQ(r.status, s.status) << r.reason(sink.path());
    EXPECT_EQ(r.error, s.error) << r.reason(sink.path());
    EXPECT_EQ(r.new_failure, s.new_failure);
    EXPECT_EQ(r.recovered, s.recovered);
    EXPECT_EQ(socket.connected(), s.status == Status::kDelivered);
    if (s.status == Status::kDelivered) {
      const std::optional<Arrival> a = sink.receive();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->bytes, payload);
    } else {
      EXPECT_FALSE(r.reason(sink.path()).empty());
    }
  }
}

TEST(LogSocket, AFailedConnectHoldsUntilTheRetryInterval) {
  Sink sink;
  sink.close_now();
  unlink(sink.path().c_str());
  LogSocket socket(sink.path(), {.retry_interval = std::chrono::hours(1)});
  sink.bind_now();
  const LogSocket::Result r = socket.send("x");
  EXPECT_EQ(r.status, Status::kFailed);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_TRUE(r.new_failure);
  EXPECT_EQ(r.reason(sink.path()),
            "connect " + sink.path() + ": " + std::strerror(ENOENT));
  EXPECT_TRUE(sink.drained());
}

// A daemon that reads nothing fills its queue: the send says so at once,
// the socket stays connected, and it is no failure.
TEST(LogSocket, AFullQueueWouldBlockAndNeverBlocks) {
  Sink sink;
  LogSocket socket(sink.path());
  size_t delivered = 0;
  LogSocket::Result r;
  // The queue holds net.unix.max_dgram_qlen datagrams (10 by default,
  // 512 where systemd raised it); well before this bound it is full.
  for (int i = 0; i < 100000; ++i) {
    r = socket.send("entry");
    if (r.status != Status::kDelivered) break;
    ++delivered;
  }
  ASSERT_EQ(r.status, Status::kWouldBlock) << r.reason(sink.path());
  EXPECT_EQ(r.error, EAGAIN);
  EXPECT_FALSE(r.new_failure);
  EXPECT_TRUE(socket.connected());
  EXPECT_GT(delivered, 0u);
  for (size_t i = 0; i < delivered; ++i) {
    const std::optional<Arrival> a = sink.receive();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bytes, "entry");
  }
  EXPECT_TRUE(sink.drained());
  r = socket.send("after");
  EXPECT_EQ(r.status, Status::kDelivered);
  EXPECT_FALSE(r.recovered);
  const std::optional<Arrival> a = sink.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes, "after");
}

// ---- syslog records ---------------------------------------------------------

struct RecordCase {
  const char* name;
  SyslogPriority priority;
  std::tm time;  // only the fields shown are read
  pid_t pid;
  std::string_view message;
  std::string_view record;
};

constexpr std::tm at(int mon, int mday, int hour, int min, int sec) {
  std::tm t{};
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

const RecordCase kRecordCases[] = {
    // ordinary: the day padded with a space, the time with zeros
    {"user.info", {1, 6}, at(10, 4, 9, 5, 7), 812, "door open",
     "<14>Nov  4 09:05:07 ce-listen[812]: door open"},
    {"local0.warning, two-digit day", {16, 4}, at(0, 10, 23, 59, 58), 4194304,
     "x", "<132>Jan 10 23:59:58 ce-listen[4194304]: x"},
    // boundaries: the lowest and highest priority, a leap second, no text
    {"kern.emerg, empty message", {0, 0}, at(1, 1, 0, 0, 0), 1, "",
     "<0>Feb  1 00:00:00 ce-listen[1]: "},
    {"local7.debug, a leap second", {23, 7}, at(11, 31, 23, 59, 60), 99, "end",
     "<191>Dec 31 23:59:60 ce-listen[99]: end"},
};

TEST(SyslogRecord, IsTheLocalFormWithoutHostName) {
  Sink sink;
  LogSocket socket(sink.path());
  for (const RecordCase& c : kRecordCases) {
    SCOPED_TRACE(c.name);
    std::string record;
    ce::listen::append_syslog_record(record, c.priority, c.time, c.pid, c.message);
    const LogSocket::Result r = socket.send(record);
    ASSERT_EQ(r.status, Status::kDelivered) << r.reason(sink.path());
    const std::optional<Arrival> a = sink.receive();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bytes, c.record);
    EXPECT_TRUE(sink.drained());
  }
}

TEST(SyslogRecord, NowIsLocalTimeAndThisProcess) {
  const auto expected = [](std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    std::string s;
    ce::listen::append_syslog_record(s, {3, 5}, local, getpid(), "now");
    return s;
  };
  const std::time_t before = std::time(nullptr);
  std::string record;
  ce::listen::append_syslog_record(record, {3, 5}, "now");
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(record == expected(before) || record == expected(after)) << record;
  EXPECT_EQ(record.rfind("<29>", 0), 0u) << record;
}

// ---- priority names ---------------------------------------------------------

struct PriorityCase {
  const char* text;
  SyslogPriority priority;
  const char* error;  // the UsageError's line, or null
};

constexpr PriorityCase kPriorityCases[] = {
    // ordinary
    {"user.info", {1, 6}, nullptr},
    {"local0.warning", {16, 4}, nullptr},
    {"daemon.err", {3, 3}, nullptr},
    {"authpriv.notice", {10, 5}, nullptr},
    {"notice", {1, 5}, nullptr},
    // boundaries: the first and last of each, case, aliases
    {"kern.emerg", {0, 0}, nullptr},
    {"local7.debug", {23, 7}, nullptr},
    {"LOCAL3.Crit", {19, 2}, nullptr},
    {"security.panic", {4, 0}, nullptr},
    {"ftp.warn", {11, 4}, nullptr},
    {"mail.error", {2, 3}, nullptr},
    // invalid
    {"local8.info", {}, "--syslog: unknown facility 'local8' in 'local8.info' "
     "(kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron, authpriv, "
     "ftp, local0 to local7)"},
    {"user.inf", {}, "--syslog: unknown severity 'inf' in 'user.inf' "
     "(emerg, alert, crit, err, warning, notice, info, debug)"},
    {"user.info.x", {}, "--syslog: unknown severity 'info.x' in 'user.info.x' "
     "(emerg, alert, crit, err, warning, notice, info, debug)"},
    {"user.", {}, "--syslog: unknown severity '' in 'user.' "
     "(emerg, alert, crit, err, warning, notice, info, debug)"},
    {".info", {}, "--syslog: unknown facility '' in '.info' "
     "(kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron, authpriv, "
     "ftp, local0 to local7)"},
    {"", {}, "--syslog: unknown severity '' in '' "
     "(emerg, alert, crit, err, warning, notice, info, debug)"},
    {"user.\x1b[2J", {}, "--syslog: unknown severity '\\x1b[2J' in 'user.\\x1b[2J' "
     "(emerg, alert, crit, err, warning, notice, info, debug)"},
};

TEST(SyslogPriority, NamesAndTheirRefusals) {
  for (const PriorityCase& c : kPriorityCases) {
    SCOPED_TRACE(c.text);
    try {
      const SyslogPriority p = ce::listen::syslog_priority("--syslog", c.text);
      EXPECT_EQ(c.error, nullptr) << "taken as " << p.code();
      EXPECT_EQ(p, c.priority) << p.code();
    } catch (const ce::cli::UsageError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// ---- a real journald --------------------------------------------------------

// The journal to read entries back from: the system's where its journald
// runs, otherwise, as root, a journald of its own namespace started for
// the test (socket /run/systemd/journal.NS/socket, read with journalctl
// --namespace=NS), stopped and its files removed at the end.
class Journal {
 public:
  static constexpr const char* kJournald = "/lib/systemd/systemd-journald";
  static constexpr const char* kJournalctl = "/usr/bin/journalctl";

  // Empty when there is a journal to use; otherwise why there is none.
  std::string open() {
    if (access(kJournalctl, X_OK) != 0) return "no journalctl to read the journal back";
    if (access(std::string(ce::listen::kJournalSocket).c_str(), W_OK) == 0) {
      socket_ = ce::listen::kJournalSocket;
      return {};
    }
    if (geteuid() != 0)
      return "no journald runs here, and only root may start one of its own";
    if (access(kJournald, X_OK) != 0)
      return "no journald runs here, and there is no systemd-journald to start";
    namespace_ = "ce-events-test-" + std::to_string(getpid());
    socket_ = "/run/systemd/journal." + namespace_ + "/socket";
    journald_.emplace(std::vector<std::string>{kJournald, namespace_}, host());
    for (int i = 0; i < 100 && access(socket_.c_str(), W_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (access(socket_.c_str(), W_OK) != 0)
      return "systemd-journald " + namespace_ + " did not start: " + journald_->err();
    return {};
  }

  ~Journal() {
    if (!journald_) return;
    journald_->signal(SIGTERM);
    journald_->wait();
    std::error_code ec;
    std::filesystem::remove_all("/run/systemd/journal." + namespace_, ec);
    for (const char* dir : {"/var/log/journal", "/run/log/journal"}) {
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().extension() == "." + namespace_)
          std::filesystem::remove_all(e.path(), ec);
      }
    }
  }

  const std::string& socket() const { return socket_; }

  // The entries whose CE_NAME is name, as journalctl -o json prints them,
  // all fields whatever their size; waits a while for the first.
  ce::test::Exit read(const std::string& name) const {
    std::vector<std::string> argv{kJournalctl, "-o", "json", "--all", "--no-pager"};
    if (!namespace_.empty()) argv.push_back("--namespace=" + namespace_);
    argv.push_back("CE_NAME=" + name);
    ce::test::Exit e;
    for (int i = 0; i < 50 && e.out.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      e = ce::test::run(argv, host());
    }
    return e;
  }

 private:
  static ce::test::SpawnOptions host() {
    ce::test::SpawnOptions o;
    o.host_program = true;
    return o;
  }

  std::string socket_;
  std::string namespace_;
  std::optional<ce::test::Process> journald_;
};

// Appended piece by piece: "," + std::to_string(...) makes GCC 12's
// Release build see a string insert() that overlaps itself, a false
// -Wrestrict.
std::string json_bytes(std::string_view field, const Bytes& data) {
  std::string s = "\"";
  s += field;
  s += "\":[";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i != 0) s += ',';
    s += std::to_string(data[i]);
  }
  s += ']';
  return s;
}

// A cevent with binary data, and an event whose data is too large for one
// datagram and goes as a memfd: journald takes both, and journalctl gives
// back every field.
TEST(Journald, EntriesReadBackWithJournalctl) {
  if (ce::test::under_emulator())
    GTEST_SKIP() << "qemu-user's sendmsg() passes nothing when a datagram "
                    "carries a descriptor alone, as the memfd entry does";
  Journal journal;
  if (const std::string why = journal.open(); !why.empty()) GTEST_SKIP() << why;
  LogSocket socket(journal.socket(), {.memfd_when_too_big = true, .send_buffer = kSendBuffer});
  // Names of this run alone, to find the entries by.
  const std::string tag = std::to_string(getpid() % 10000) + "-" +
                          std::to_string(std::time(nullptr) % 100000);
  const std::string small_name = "s" + tag, large_name = "l" + tag;

  const Bytes small = pattern(70);
  const std::string cevent = entry_of(
      ce::test::cevent_datagram({.name = ce::test::name_field(small_name)},
                                {.type = 4321, .param1 = 5, .timestamp_ms = 1700000000123},
                                small),
      "journal check", {1, 6});
  LogSocket::Result r = socket.send(cevent);
  ASSERT_EQ(r.status, Status::kDelivered) << r.reason(journal.socket());
  EXPECT_FALSE(r.memfd);

  const Bytes large = pattern(200000);
  const std::string event = entry_of(
      ce::test::frame({.event_type = 3, .name = ce::test::name_field(large_name)}, large),
      "large", {1, 4});
  r = socket.send(event);
  ASSERT_EQ(r.status, Status::kDelivered) << r.reason(journal.socket());
  EXPECT_TRUE(r.memfd);

  const ce::test::Exit got = journal.read(small_name);
  ASSERT_EQ(got.code, 0) << got.err;
  for (const std::string& field :
       {std::string("\"MESSAGE\":\"journal check\""), std::string("\"PRIORITY\":\"6\""),
        std::string("\"SYSLOG_IDENTIFIER\":\"ce-listen\""),
        std::string("\"CE_EVENT_TYPE\":\"180\""),
        std::string("\"CE_CEVENT_TYPE\":\"4321\""), std::string("\"CE_PARAM1\":\"5\""),
        std::string("\"CE_TIMESTAMP_MS\":\"1700000000123\""),
        json_bytes("CE_DATA", small)})  // binary values come as their bytes
    EXPECT_NE(got.out.find(field), std::string::npos) << field << " in " << got.out;

  const ce::test::Exit big = journal.read(large_name);
  ASSERT_EQ(big.code, 0) << big.err;
  EXPECT_NE(big.out.find("\"MESSAGE\":\"large\""), std::string::npos) << big.err;
  EXPECT_NE(big.out.find(json_bytes("CE_DATA", large)), std::string::npos)
      << "CE_DATA of 200,000 bytes not read back whole";
}

}  // namespace
