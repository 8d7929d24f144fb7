// SPDX-License-Identifier: MIT
// ce-listen's command line read in-process, case by case: what is
// accepted, which outputs it names in which order (the lines on standard
// output when no other output takes the events), and the message of each
// refusal. The process tests keep the behaviour: exit 2 and the lines on
// stderr.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"
#include "options.h"

namespace {

using ce::listen::Options;
using ce::listen::parse;
using ce::listen::Parsed;

// What one parse leaves behind. A refusal throws before parsed is assigned, so parsed keeps kRun
// then: kRun means accepted only when error is empty, and a test has to look at error as well.
struct Outcome {
  Parsed parsed = Parsed::kRun;
  std::vector<std::string> outputs;  // "kind target", in order
  std::string error;                 // empty: accepted
  Options options;
};

// Takes args by value since parse() wants mutable char pointers, as main() gets them, and these
// point into the strings of this copy. A refusal becomes text in error instead of leaving the
// function, so accepted and refused command lines come back the same way.
Outcome run_parse(std::vector<std::string> args) {
  // The program name goes in before any pointer is taken: inserting moves the strings, and
  // pointers taken earlier would dangle.
  args.insert(args.begin(), "ce-listen");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // The null that ends main()'s argv is not counted in argc: {"--json"} gives an argc of 2 and
  // three pointers.
  argv.push_back(nullptr);
  Outcome o;
  try {
    o.parsed = parse(static_cast<int>(args.size()), argv.data(), o.options);
  } catch (const ce::cli::UsageError& e) {
    // Only a usage error counts as a refusal; an exception of another type goes on to the test
    // framework and fails the test.
    o.error = e.what();
  }
  // Runs after a refusal too, so outputs then lists whatever parse() had put in the options before
  // it threw.
  for (const auto& c : o.options.outputs)
    o.outputs.push_back(c->kind() + " " + c->target());
  return o;
}

// One line of text for a list, used for the trace of a case and to compare outputs: {"-w", "-"}
// gives "-w | -", and an empty list gives "".
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " | ") + x;
  return s;
}

TEST(CeListenParse, OutputsNamedInOrderWithTheLinesWhenNoneTakesTheEvents) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> outputs;
  };
  // The target expected when --journal is given without a socket of its own.
  const std::string journal = "journal /run/systemd/journal/socket";
  const Case kCases[] = {
      {{}, {"lines standard output"}},
      {{"--json"}, {"lines standard output"}},
      // A capture takes datagrams, not events: the lines stay, first.
      {{"--pcap", "f.pcap"}, {"lines standard output", "pcap f.pcap"}},
      {{"-w", "-"}, {"pcap standard output"}},
      {{"-w", "-", "-o", "f.txt"}, {"pcap standard output", "lines f.txt"}},
      {{"--journal"}, {journal}},
      {{"--syslog"}, {"syslog /dev/log"}},
      {{"--syslog=/s", "--journal=/j"}, {"syslog /s", "journal /j"}},
      {{"--journal", "-o", "-"}, {journal, "lines standard output"}},
      {{"--journal", "--mqtt", "mqtt://h/t", "--pcap", "f"},
       {journal, "mqtt mqtt://h/t", "pcap f"}},
      {{"--mqtt", "mqtt://a/t", "--mqtt-qos", "0", "--mqtt", "mqtt://b/t"},
       {"mqtt mqtt://a/t", "mqtt mqtt://b/t"}},
      {{"--mqtt-qos", "2", "--mqtt", "mqtt://a/t"}, {"mqtt mqtt://a/t"}},
      {{"--lines", "a.txt", "--json-lines", "-"},
       {"lines a.txt", "json-lines standard output"}},
      {{"-o", "a.txt", "-o", "b.txt"}, {"lines a.txt", "lines b.txt"}},
      // The priority given before its output sets it.
      {{"--log-priority", "local0.warning", "--syslog"}, {"syslog /dev/log"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(joined(c.args));
    const Outcome o = run_parse(c.args);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.parsed, Parsed::kRun);
    // Compared as joined text, so a wrong order, a missing output or an extra one all fail, with
    // both lists readable in one line.
    EXPECT_EQ(joined(o.outputs), joined(c.outputs));
  }
}

TEST(CeListenParse, TheRunsOwnOptions) {
  const Outcome o = run_parse({"-p", "7", "-j", "--utc", "-c", "3", "-t",
                               "1.5", "--queue", "65536", "--stats-json",
                               "--rcvbuf", "4096", "-v"});
  // Stops here on a refusal: the options would be half filled, and the checks below would only add
  // noise.
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.options.port, 7);
  EXPECT_TRUE(o.options.port_given);
  EXPECT_TRUE(o.options.json);
  EXPECT_TRUE(o.options.utc);
  EXPECT_EQ(o.options.count, 3u);
  // Seconds with a fraction, held as whole nanoseconds: 1.5 becomes 1,500,000,000.
  EXPECT_EQ(o.options.timeout_ns, 1'500'000'000);
  EXPECT_EQ(o.options.queue, 65536u);
  EXPECT_TRUE(o.options.stats_json);
  EXPECT_EQ(o.options.rcvbuf, 4096);
  EXPECT_TRUE(o.options.rcvbuf_given);
  EXPECT_TRUE(o.options.verbose);
}

// In each case the mistake stands before the help or version option, so parse() may not throw at
// the first fault it meets. The mistakes differ in kind: an unknown option, an option lacking the
// one it needs, and two outputs on standard output.
TEST(CeListenParse, HelpAndVersionWinOverAMistake) {
  struct Case {
    std::vector<std::string> args;
    Parsed parsed;
  };
  const Case kCases[] = {
      {{"--bogus", "--help"}, Parsed::kHelp},
      {{"--mqtt-id", "x", "-V"}, Parsed::kVersion},
      {{"-w", "-", "-o", "-", "-h"}, Parsed::kHelp},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(joined(c.args));
    const Outcome o = run_parse(c.args);
    EXPECT_EQ(o.error, "");
    // Never kRun here, so the default that a refusal leaves in parsed cannot pass for the expected
    // result.
    EXPECT_EQ(o.parsed, c.parsed);
  }
}

// The message is compared whole, so a change of wording in the parser has to be made here too. It
// names the long option even where the short one was given: -o with an empty name is refused as
// --lines.
TEST(CeListenParse, RefusalsSayWhy) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case kCases[] = {
      {{"--port", "65536"},
       "--port: '65536' is out of range; must be 0 to 65535"},
      {{"--r", "1"}, "option '--r' is ambiguous: --read, --rcvbuf"},
      {{"--json=yes"}, "--json: takes no value"},
      {{"--stats-json=1"}, "--stats-json: takes no value"},
      {{"--pcap", ""}, "--pcap: empty file name"},
      {{"-o", ""}, "--lines: empty file name"},
      {{"--json-lines", ""}, "--json-lines: empty file name"},
      {{"--json-lines"}, "--json-lines: missing value"},
      {{"--syslog="}, "--syslog: empty socket name"},
      {{"--journal="}, "--journal: empty socket name"},
      {{"--mqtt", ""}, "--mqtt: empty URL"},
      {{"--mqtt-id", "x"}, "the --mqtt-... options need --mqtt URL"},
      {{"--mqtt-qos", "1"}, "the --mqtt-... options need --mqtt URL"},
      {{"--mqtt", "mqtt://h/t", "--mqtt-qos", "3"},
       "--mqtt-qos: '3' is out of range; must be 0 to 2"},
      {{"--mqtt", "mqtt://h/t", "--mqtt-id", ""},
       "--mqtt-id: empty client id"},
      {{"--mqtt", "mqtts://h/t", "--mqtt-cert", "c"},
       "--mqtt-cert and --mqtt-key go together: give both"},
      // The second broker's certificate wants its key, whatever the first.
      {{"--mqtt", "mqtts://a/t", "--mqtt-cert", "c", "--mqtt-key", "k",
        "--mqtt", "mqtts://b/t", "--mqtt-cert", "c"},
       "--mqtt-cert and --mqtt-key go together: give both"},
      // A TLS file is never sent over a link without TLS.
      {{"--mqtt", "mqtts://a/t", "--mqtt-cafile", "ca", "--mqtt",
        "mqtt://b/t", "--mqtt-cafile", "ca"},
       "--mqtt-cafile needs mqtts://"},
      // The priority without a log output to set.
      {{"--log-priority", "local0.warning"},
       "--log-priority needs --syslog or --journal"},
      {{"--mqtt", "mqtt://h/t", "--log-priority", "local0.err"},
       "--log-priority needs --syslog or --journal"},
      {{"-w", "-", "-o", "-"},
       "standard output takes one output: pcap and lines were both given -"},
      {{"--json-lines", "-", "-o", "-"},
       "standard output takes one output: json-lines and lines were both "
       "given -"},
      {{"--read", "x", "--monitor"},
       "--read and --monitor are two sources: give one"},
      {{"52032"}, "unexpected argument '52032'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(joined(c.args));
    const Outcome o = run_parse(c.args);
    // A command line wrongly accepted fails here as well, since its error is empty and no expected
    // message is. The parsed value is not compared: after a refusal it holds just its default.
    EXPECT_EQ(o.error, c.error);
  }
}

}  // namespace
