// SPDX-License-Identifier: MIT
// ce-listen's command line: --help and --version, the usual option habits,
// the two lines of a usage error, a port it cannot bind or a capture it
// cannot write, the receive buffer, and the warning when another socket
// already holds the port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/listen_pipe.h"
#include "support/listen.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/send.h"
#include "support/temp_dir.h"

namespace {

using ce::test::Exit;
using ce::test::free_port;
using ce::test::lines_of;
using ce::test::Listen;
using ce::test::PortHeldWithoutReuse;
using ce::test::Receiver;
using ce::test::run;
using ce::test::send_named_event;

// Runs the ce-listen program with chosen command lines and compares its exit code, stdout and
// stderr with the expected text. Commands that end by themselves go through run(), which gives
// back an Exit. Where a socket or traffic matters, a Listen object starts the program, tells its
// port and is waited for. The tables hold the arguments that follow CE_LISTEN and what must come
// of them. Exit code 0 stands for success, 2 for arguments that are refused and 1 for a failure to
// open, write or bind something.
TEST(CeListenOptions, HelpAndVersionAnswerWhereverTheyStand) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  // Several rows put a mistake before the request, such as --bogus or a count of x. Help and
  // version must win over it, so an error found early may not end the run before the rest of the
  // line has been looked at.
  const Case kCases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--port", "5", "--help"}, true},
      {{"--bogus", "--help"}, true},
      {{"--version"}, false},
      {{"-V"}, false},
      {{"--count", "x", "--version"}, false},
      {{"-j", "-V", "-p", "0"}, false},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> argv = {CE_LISTEN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back());
    const Exit e = run(argv);
    EXPECT_EQ(e.code, 0);
    if (c.help)
      EXPECT_TRUE(e.out.starts_with("usage: ce-listen ")) << e.out;
    else
      EXPECT_EQ(e.out, "ce-listen " CE_VERSION "\n");
    // An empty stderr shows that the mistakes in the rows above are not even mentioned once help
    // or version is given.
    EXPECT_EQ(e.err, "");
  }
}

// Given twice, an option's last value counts; after "--", nothing is an
// option.
TEST(CeListenOptions, TheLastValueCountsAndDoubleDashEndsOptions) {
  CE_SKIP_WITHOUT_THREADS();
  // The port is picked before the listener starts, because the command line must carry its number.
  const uint16_t port = free_port();
  {
    // Both options come twice, in different spellings: port 1 gives way to --port=N, and -c 1 to
    // the joined form -c2. If the first count held, the listener would leave after event a and
    // print one line, not two.
    Listen listen({"-p", "1", "--port=" + std::to_string(port), "-c", "1",
                   "-c2"});
    EXPECT_EQ(listen.port(), port);
    send_named_event(port, "a", 1);
    send_named_event(port, "b", 1);
    // No signal is needed here: the second event reaches the count of 2 and the listener ends with
    // code 0.
    EXPECT_EQ(listen.process().wait(), 0);
    EXPECT_EQ(listen.out_lines().size(), 2u);
  }
  // Before "--", --json would be a valid option. After it the same word is a plain argument, and
  // ce-listen takes none, so this is a usage error.
  const Exit e = run({CE_LISTEN, "-p", "0", "--", "--json"});
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.err,
            "ce-listen: unexpected argument '--json'\n"
            "Try 'ce-listen --help' for more information.\n");
}

// The receive buffer is named only when asked (-v), or when it is less
// than asked.
TEST(CeListenOptions, ReceiveBufferLineOnlyWhenAskedOrShort) {
  CE_SKIP_WITHOUT_THREADS();
  {
    // No event is sent, so the timeout of 0.1 seconds ends the run. The check holds only where the
    // kernel grants the full 65536 bytes, since a shorter buffer is reported even without -v.
    Listen listen({"--port", "0", "--rcvbuf", "65536", "--timeout", "0.1"});
    listen.process().wait();
    EXPECT_EQ(listen.process().err().find("receive buffer"), std::string::npos)
        << listen.process().err();
  }
  {
    // The same run with -v. The line gives the size obtained and the size asked for, and here the
    // two must be equal.
    Listen listen({"-v", "--port", "0", "--rcvbuf", "65536", "--timeout", "0.1"});
    listen.process().wait();
    EXPECT_NE(listen.process().err().find(
                  "ce-listen: receive buffer 65536 bytes (asked for 65536)\n"),
              std::string::npos)
        << listen.process().err();
  }
}

// Another socket already on the port takes some or all of the events: a
// warning names its owner and --monitor; the listener starts all the same.
TEST(CeListenOptions, WarnsOfAnotherReceiverOnThePort) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* what;
    bool hold;
    uint32_t addr;
    // The address as the warning prints it, or null when nobody holds the port.
    const char* held;
  };
  constexpr Case kCases[] = {
      {"127.0.0.1 held", true, INADDR_LOOPBACK, "127.0.0.1"},
      {"0.0.0.0 held", true, INADDR_ANY, "0.0.0.0"},
      {"nobody else", false, 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const uint16_t port = free_port();
    // Declared before the listener, so it is destroyed after it: the other socket stays open for
    // the whole run and is closed before the next case.
    std::optional<Receiver> other;
    if (c.hold) other.emplace(port, c.addr);
    Listen listen({"--port", std::to_string(port), "--timeout", "0.1"});
    listen.process().wait();
    const std::string err = listen.process().err();
    const std::string warning =
        std::string("ce-listen: warning: a socket of uid ") +
        std::to_string(getuid()) + " already holds " + (c.held ? c.held : "") +
        ":" + std::to_string(port);
    if (c.hold) {
      EXPECT_NE(err.find(warning), std::string::npos) << err;
      EXPECT_NE(err.find("--monitor"), std::string::npos) << err;
    } else {
      // With no other socket the word may not appear at all, whatever the rest of the message
      // would be.
      EXPECT_EQ(err.find("warning"), std::string::npos) << err;
    }
    // Checked in each case, held or not, because the warning must not keep the listener from
    // starting.
    EXPECT_NE(err.find("listening on 127.0.0.1:" + std::to_string(port)),
              std::string::npos);
  }
}

TEST(CeListenOptions, RefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Many rows sit one step outside a limit: 65536 for a port, 17 bytes for a name, 60.001 seconds
  // for a linger. A count of 18446744073709551616 is 2 to the 64th, one more than 64 bits hold, so
  // it is "too large" rather than "out of range". The shortened --po is accepted as --port and
  // reported under its full name, while --r fits two options and is refused.
  const Case cases[] = {
      {{"--port", "65536"},
       "--port: '65536' is out of range; must be 0 to 65535"},
      {{"--port", "-1"}, "--port: '-1' is not a number"},
      {{"--port", "80x"}, "--port: '80x' is not a number"},
      {{"--port", ""}, "--port: missing number"},
      {{"--port"}, "--port: missing value"},
      {{"-p"}, "--port: missing value"},
      {{"--po"}, "--port: missing value"},
      {{"--r", "1"}, "option '--r' is ambiguous: --read, --rcvbuf"},
      {{"--count", "0"},
       "--count: '0' is out of range; must be 1 to 18446744073709551615"},
      {{"--count", "18446744073709551616"},
       "--count: '18446744073709551616' is too large; must be 1 to "
       "18446744073709551615"},
      {{"--timeout", "0"}, "--timeout: must be more than 0 seconds"},
      {{"--timeout", "0.0"}, "--timeout: must be more than 0 seconds"},
      {{"--timeout", "-1"}, "--timeout: '-1' is not a number of seconds"},
      {{"--timeout", "."}, "--timeout: '.' is not a number of seconds"},
      {{"--timeout", "1.2.3"}, "--timeout: '1.2.3' is not a number of seconds"},
      {{"--timeout", "1s"}, "--timeout: '1s' is not a number of seconds"},
      {{"--rcvbuf", "0"},
       "--rcvbuf: '0' is out of range; must be 1 to 1073741824"},
      {{"--rcvbuf", "1073741825"},
       "--rcvbuf: '1073741825' is out of range; must be 1 to 1073741824"},
      {{"--pcap", ""}, "--pcap: empty file name"},
      {{"--json=yes"}, "--json: takes no value"},
      {{"--count=x"}, "--count: 'x' is not a number"},
      {{"-c", "x"}, "--count: 'x' is not a number"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--bo\x1b]0;T\a"}, "unknown option '--bo\\x1b]0;T\\x07'"},
      {{"52032"}, "unexpected argument '52032'"},
      {{"--queue", "65535"},
       "--queue: '65535' is out of range; must be 65536 to 17179869184"},
      {{"--name", "ABCDEFGHIJKLMNOPQ"},
       "--name: 'ABCDEFGHIJKLMNOPQ' is 17 bytes, at most 16"},
      {{"--type", "65536"},
       "--type: '65536' is out of range; must be 0 to 65535"},
      {{"--read", "x", "--monitor"},
       "--read and --monitor are two sources: give one"},
      {{"--monitor", "-p", "0"}, "--monitor needs a port other than 0"},
      // an output's options without their output, each alike
      {{"--mqtt-qos", "0"}, "the --mqtt-... options need --mqtt URL"},
      {{"--mqtt-linger", "1"}, "the --mqtt-... options need --mqtt URL"},
      {{"--mqtt-id", "x"}, "the --mqtt-... options need --mqtt URL"},
      {{"--syslog", "--mqtt-qos", "2"}, "the --mqtt-... options need --mqtt URL"},
      {{"--log-priority", "user.info"},
       "--log-priority needs --syslog or --journal"},
      {{"--mqtt", "mqtt://b/t", "--log-priority", "local0.err"},
       "--log-priority needs --syslog or --journal"},
      // a log socket's path that cannot be one
      {{"--syslog=/" + std::string(107, 's')},
       "--syslog: the socket's path is 108 bytes; a unix socket's is at most 107"},
      {{"--journal=/dev/null"}, "--journal: /dev/null is not a socket"},
      {{"--mqtt-linger", "60.001"},
       "--mqtt-linger: '60.001' is too long; at most 60 seconds"},
      {{"--mqtt-linger", "1000000000"},
       "--mqtt-linger: '1000000000' is too long; at most 60 seconds"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {CE_LISTEN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.error);
    const Exit e = run(argv);
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.out, "");
    // The whole of stderr is compared, so a stray extra line fails the case as surely as a wrong
    // message.
    EXPECT_EQ(e.err, std::string("ce-listen: ") + c.error +
                         "\nTry 'ce-listen --help' for more information.\n");
  }
}

TEST(CeListenOptions, FailsOnAPortItCannotBindOrACaptureItCannotWrite) {
  // Must outlive the run below. Unlike the Receiver in the warning test, which ce-listen can bind
  // beside, this socket makes the bind fail.
  PortHeldWithoutReuse held;
  Exit e = run({CE_LISTEN, "--port", std::to_string(held.port())});
  EXPECT_EQ(e.code, 1);
  // Calling back() on an empty vector is undefined, so the test stops here if nothing was printed.
  ASSERT_FALSE(lines_of(e.err).empty());
  // Only the last line is compared; lines printed before the failure are left unchecked.
  EXPECT_EQ(lines_of(e.err).back(),
            "ce-listen: cannot bind 127.0.0.1:" + std::to_string(held.port()) +
                ": Address already in use");

  // Port 0 lets the system choose a port, so a busy port cannot be the cause and the capture file
  // is what fails.
  e = run({CE_LISTEN, "--port", "0", "--pcap", "/nonexistent/events.pcap"});
  EXPECT_EQ(e.code, 1);
  ASSERT_FALSE(lines_of(e.err).empty());
  EXPECT_EQ(lines_of(e.err).back(),
            "ce-listen: cannot write /nonexistent/events.pcap: No "
            "such file or directory");
}

// A path that a message echoes shows its control bytes escaped, as an
// argument does: a terminal acts on none of them. Each option that names a
// file, where opening it fails.
TEST(CeListenOptions, EchoedPathsShowTheirControlBytesEscaped) {
  ce::test::TempDir dir;
  const std::string title = "\x1b]0;T\a";  // retitles a terminal
  // The backslashes are doubled, so this is printable text: ESC comes out as the four characters
  // \x1b and BEL as \x07, with the rest unchanged.
  const std::string shown = "\\x1b]0;T\\x07";
  // Never created, so opening it, or a file below it, fails with "No such file or directory".
  const std::string missing = dir / ("missing" + title);
  // Created just below as a regular file. It has to exist, so that --journal fails because it is
  // not a socket and not because it is missing.
  const std::string not_a_socket = dir / ("file" + title);
  { std::ofstream(not_a_socket) << "x"; }
  // The help text tells whether this build has the MQTT options; without them their rows would
  // fail as unknown options.
  const bool mqtt =
      run({CE_LISTEN, "--help"}).out.find("--mqtt-password-file") !=
      std::string::npos;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string said;  // the line of stderr, without "ce-listen: "
    // The default lets the rows that work in any build leave this out.
    bool needs_mqtt = false;
  };
  const std::string shown_missing = dir / ("missing" + shown);
  const Case kCases[] = {
      {"--read", {"--read", missing}, 1,
       shown_missing + ": No such file or directory"},
      {"--pcap", {"--port", "0", "--pcap", missing + "/x.pcap"}, 1,
       "cannot write " + shown_missing + "/x.pcap: No such file or directory"},
      {"--lines", {"--port", "0", "--lines", missing + "/x"}, 1,
       "cannot write " + shown_missing + "/x: No such file or directory"},
      {"--journal", {"--journal=" + not_a_socket}, 2,
       "--journal: " + std::string(dir / ("file" + shown)) +
           " is not a socket"},
      {"--mqtt-password-file",
       {"--mqtt", "mqtt://127.0.0.1:1/t", "--mqtt-password-file", missing},
       2,
       "--mqtt-password-file " + shown_missing +
           ": No such file or directory",
       true},
      {"--mqtt-cafile",
       {"--mqtt", "mqtts://127.0.0.1:1/t", "--mqtt-cafile", missing}, 2,
       "--mqtt-cafile " + shown_missing + ": No such file or directory", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.needs_mqtt && !mqtt) continue;  // a build without the MQTT link
    std::vector<std::string> argv = {CE_LISTEN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Exit e = run(argv);
    EXPECT_EQ(e.code, c.code) << e.err;
    const auto lines = lines_of(e.err);
    // The message may stand on any line, since a usage error is followed by the line that points
    // to --help.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ce-listen: " + c.said),
              lines.end())
        << e.err;
    EXPECT_EQ(std::count_if(e.err.begin(), e.err.end(),
                            [](char ch) {
                              // Where char is signed, a byte from 0x80 up is negative and would
                              // count as below 0x20; the cast prevents that. The newline is left
                              // out because it ends each line.
                              return static_cast<unsigned char>(ch) < 0x20 &&
                                     ch != '\n';
                            }),
              0)
        << "control bytes on stderr";
  }
}

}  // namespace
