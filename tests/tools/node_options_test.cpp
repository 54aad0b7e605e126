// bootnode's command line: what each option sets, the message of each kind of mistake, and a
// help text that lists every option and shows boot only endpoints it takes.
#include "bootnode/node_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/options.h"
#include "bootnode/node_codec.h"
#include "link/net.h"

namespace bootnode {
namespace {

bool parse(std::vector<const char*> args, RunOptions* options, std::string* error) {
  args.insert(args.begin(), "bootnode");
  return parse_node_options(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(NodeOptions, CommandLine) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
  } cases[] = {
      {{"--tcp-listen", "0"}, true},
      {{"--tcp-listen=4000", "--once", "--seed", "3"}, true},
      {{"--udp", "70000"}, false},
      {{"--pty", "--link", "/tmp/x"}, true},
      {{"--udp", "5", "--link", "/tmp/x"}, false},
      {{"--tcp-connect", "127.0.0.1:9"}, true},
      {{"--tcp-connect", "127.0.0.1"}, false},
      {{}, false},
      {{"--pty", "--udp", "1"}, false},
      {{"--pty", "--password", "3B38363688323"}, false},
      {{"--pty", "--password", "3B38363688323G"}, false},
      {{"--pty", "--rate", "1.5"}, false},
      {{"--pty", "--identify-length", "0"}, false},
      {{"--pty", "--date", "14.10.2013", "--id", "0x12300001", "--node", "-5"}, false},
      {{"--pty", "--bogus"}, false},
      {{"--help"}, true},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"bootnode"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions options;
    std::string error;
    EXPECT_EQ(parse_node_options(static_cast<int>(argv.size()), argv.data(), &options, &error),
              c.ok)
        << (c.args.empty() ? "" : c.args.back()) << " " << error;
  }

  const char* argv[] = {
      "bootnode", "--tcp-connect", "127.0.0.1:4000", "--password", "0102030405060A",
      "--node",   "0x12",          "--date",         "01.02.2003", "--never-ack",
      "4",        "--silent"};
  RunOptions options;
  std::string error;
  ASSERT_TRUE(parse_node_options(12, argv, &options, &error)) << error;
  EXPECT_EQ(options.transport, TransportKind::tcp_connect);
  EXPECT_EQ(Bytes(options.node.password, options.node.password + 7),
            (Bytes{1, 2, 3, 4, 5, 6, 0x0A}));
  EXPECT_EQ(options.node.address, 0x12u);
  EXPECT_EQ(options.node.identity.date, 0x0641);
  EXPECT_EQ(options.node.faults.never_ack, 4u);
  EXPECT_EQ(options.node.faults.drop_rate, 1.0);
}

// Each option lands in its own field: a dispatch that swaps two of them shows here.
TEST(NodeOptions, EachOptionSetsItsOwnField) {
  struct Case {
    std::vector<const char*> args;
    std::function<double(const RunOptions&)> field;
    double want;
  } cases[] = {
      {{"--udp", "4000"}, [](const RunOptions& o) { return o.port; }, 4000},
      {{"--udp", "1"},
       [](const RunOptions& o) { return double(o.transport); },
       double(TransportKind::udp)},
      {{"--tcp-listen", "0x10"}, [](const RunOptions& o) { return o.port; }, 16},
      {{"--tcp-listen", "1"},
       [](const RunOptions& o) { return double(o.transport); },
       double(TransportKind::tcp_listen)},
      {{"--pty"},
       [](const RunOptions& o) { return double(o.transport); },
       double(TransportKind::pty)},
      {{"--pty", "--once"}, [](const RunOptions& o) { return o.once; }, 1},
      {{"--pty", "--gap", "7"}, [](const RunOptions& o) { return o.gap_ms; }, 7},
      {{"--pty", "--connect-wait", "0"}, [](const RunOptions& o) { return o.connect_wait_ms; }, 0},
      {{"--pty", "--id", "0xFFFFFFFF"},
       [](const RunOptions& o) { return o.node.identity.id; },
       0xFFFFFFFF},
      {{"--pty", "--rev", "9"}, [](const RunOptions& o) { return o.node.identity.revision; }, 9},
      {{"--pty", "--extra", "0xFF"},
       [](const RunOptions& o) { return o.node.identity.extra; },
       255},
      {{"--pty", "--identify-length", "4"},
       [](const RunOptions& o) { return double(o.node.identity.reply_length); },
       4},
      {{"--pty", "--seed", "18446744073709551615"},
       [](const RunOptions& o) { return double(o.node.seed); },
       18446744073709551615.0},
      {{"--pty", "--verbose"}, [](const RunOptions& o) { return o.node.verbose; }, 1},
      {{"--pty", "--noise", "1"}, [](const RunOptions& o) { return o.node.faults.noise; }, 1},
      {{"--pty", "--ff", "2"}, [](const RunOptions& o) { return o.node.faults.ff_run; }, 2},
      {{"--pty", "--false-starts", "3"},
       [](const RunOptions& o) { return o.node.faults.false_starts; },
       3},
      {{"--pty", "--bad-crc", "4"}, [](const RunOptions& o) { return o.node.faults.bad_crc; }, 4},
      {{"--pty", "--wrong-echo", "5"},
       [](const RunOptions& o) { return o.node.faults.wrong_echo; },
       5},
      {{"--pty", "--drop-first", "6"},
       [](const RunOptions& o) { return o.node.faults.drop_first; },
       6},
      {{"--pty", "--never-ack", "7"},
       [](const RunOptions& o) { return o.node.faults.never_ack; },
       7},
      {{"--pty", "--split", "8"}, [](const RunOptions& o) { return o.node.faults.split; }, 8},
      {{"--pty", "--fake-first", "100000"},
       [](const RunOptions& o) { return o.node.faults.fake_first; },
       100000},
      {{"--pty", "--dup-ack"}, [](const RunOptions& o) { return o.node.faults.dup_ack; }, 1},
      {{"--pty", "--rate", "0.25"}, [](const RunOptions& o) { return o.node.faults.rate; }, 0.25},
      {{"--pty", "--drop-rate", "0.5"},
       [](const RunOptions& o) { return o.node.faults.drop_rate; },
       0.5},
      {{"--pty", "--fake-rate", "0.75"},
       [](const RunOptions& o) { return o.node.faults.fake_rate; },
       0.75},
      {{"--pty", "--corrupt-rate", "1"},
       [](const RunOptions& o) { return o.node.faults.corrupt_rate; },
       1},
      {{"--pty", "--write-ms", "5"}, [](const RunOptions& o) { return o.node.timing.write_ms; }, 5},
      {{"--pty", "--late-reply", "3"},
       [](const RunOptions& o) { return o.node.timing.late_reply; },
       3},
      {{"--pty", "--late-every", "1"},
       [](const RunOptions& o) { return o.node.timing.late_every; },
       1},
      {{"--pty", "--late-ms", "60000"},
       [](const RunOptions& o) { return o.node.timing.late_ms; },
       60000},
      {{"--pty"}, [](const RunOptions& o) { return o.node.timing.late_ms; }, 300},
      {{"--pty", "--busy", "buffer"},
       [](const RunOptions& o) { return double(o.node.timing.busy); },
       double(BusyPolicy::buffer)},
      {{"--pty", "--busy", "buffer", "--busy", "lose"},
       [](const RunOptions& o) { return double(o.node.timing.busy); },
       double(BusyPolicy::lose)},
      {{"--pty"},
       [](const RunOptions& o) { return double(o.node.timing.babble_after.has_value()); },
       0},
      {{"--pty", "--babble-after", "0"},
       [](const RunOptions& o) { return double(o.node.timing.babble_after.value_or(99)); },
       0},
      {{"--tcp-listen", "0", "--restart-after", "8"},
       [](const RunOptions& o) { return o.restart_after; },
       8},
      {{"--tcp-connect", "127.0.0.1:9", "--restart-down", "0"},
       [](const RunOptions& o) { return o.restart_down_ms; },
       0},
      {{"--tcp-listen", "0", "--restart-reset"},
       [](const RunOptions& o) { return o.restart_reset; },
       1},
      // The "=" form, and a later option winning over an earlier one.
      {{"--pty", "--gap=9", "--gap", "11"}, [](const RunOptions& o) { return o.gap_ms; }, 11},
  };
  for (const Case& c : cases) {
    RunOptions options;
    std::string error;
    ASSERT_TRUE(parse(c.args, &options, &error)) << c.args.back() << ": " << error;
    EXPECT_EQ(c.field(options), c.want) << c.args.back();
  }

  RunOptions options;
  std::string error;
  ASSERT_TRUE(parse({"--pty", "--bind", "0.0.0.0", "--link", "/tmp/l", "--ready-file", "/tmp/r",
                     "--log", "--once"},
                    &options, &error))
      << error;
  EXPECT_EQ(options.bind_address, "0.0.0.0");
  EXPECT_EQ(options.link_path, "/tmp/l");
  EXPECT_EQ(options.ready_file, "/tmp/r");
  // A value is the next argument whatever it looks like.
  EXPECT_EQ(options.log_path, "--once");
  EXPECT_FALSE(options.once);
}

// The message names the option as its table spells it, whichever way it was given.
TEST(NodeOptions, MistakesAreNamed) {
  struct Case {
    std::vector<const char*> args;
    const char* message;
  } cases[] = {
      {{"--udp", "70000"}, "--udp: needs a port number 0 to 65535"},
      {{"--tcp-listen"}, "--tcp-listen: needs a port number 0 to 65535"},
      {{"--tcp-listen=-1"}, "--tcp-listen: needs a port number 0 to 65535"},
      {{"--tcp-connect", "127.0.0.1"}, "--tcp-connect: needs ADDR:PORT"},
      {{"--tcp-connect"}, "--tcp-connect: needs ADDR:PORT"},
      {{}, "give exactly one of --tcp-listen, --tcp-connect, --udp, --pty"},
      {{"--pty", "--pty"}, "give exactly one of --tcp-listen, --tcp-connect, --udp, --pty"},
      {{"--udp", "5", "--link", "/tmp/x"}, "--link: only with --pty"},
      {{"--pty", "--bind"}, "--bind: needs an address"},
      {{"--pty", "--link"}, "--link: needs a path"},
      {{"--pty", "--ready-file"}, "--ready-file: needs a path"},
      {{"--pty", "--log"}, "--log: needs a path"},
      {{"--pty", "--gap", "0"}, "--gap: needs milliseconds, 1 to 60000"},
      {{"--pty", "--gap", "60001"}, "--gap: needs milliseconds, 1 to 60000"},
      {{"--pty", "--connect-wait", "3600001"}, "--connect-wait: needs milliseconds"},
      {{"--pty", "--id", "0x100000000"}, "--id: needs a 32-bit number"},
      {{"--pty", "--rev", "256"}, "--rev: needs a byte value"},
      {{"--pty", "--extra", "1x"}, "--extra: needs a byte value"},
      {{"--pty", "--date", "32.1.2001"},
       "--date: needs DD.MM.YYYY (day 0-31, month 0-15, year 2000-2127)"},
      {{"--pty", "--identify-length", "10"}, "--identify-length: needs 1 to 9"},
      {{"--pty", "--password", "3B38363688323"}, "--password: needs 14 hex digits"},
      {{"--pty", "--node", "-5"}, "--node: needs a 32-bit node address"},
      {{"--pty", "--seed", ""}, "--seed: needs a number"},
      {{"--pty", "--split", "100001"}, "--split: needs a count"},
      {{"--pty", "--never-ack"}, "--never-ack: needs a count"},
      {{"--pty", "--rate=2"}, "--rate: needs a chance from 0 to 1"},
      {{"--pty", "--fake-rate", "-0.1"}, "--fake-rate: needs a chance from 0 to 1"},
      {{"--pty", "--write-ms", "60001"}, "--write-ms: needs milliseconds, 0 to 60000"},
      {{"--pty", "--late-reply", "0"}, "--late-reply: needs a count from 1"},
      {{"--pty", "--late-every", "x"}, "--late-every: needs a count from 1"},
      {{"--pty", "--busy", "keep"}, "--busy: needs lose or buffer"},
      {{"--pty", "--babble-after", "-1"}, "--babble-after: needs a count"},
      {{"--udp", "1", "--restart-after", "8"},
       "--restart-after: only with --tcp-listen or --tcp-connect"},
      {{"--pty", "--bogus"}, "unknown option --bogus"},
      {{"--pty", "--bogus=1"}, "unknown option --bogus"},
      {{"--pty", "-x"}, "unknown option -x"},
      {{"--pty", "stray"}, "unknown option stray"},
      // The first mistake is the one told, and --help does not hide a later one.
      {{"--help", "--gap", "0", "--rev", "256"}, "--gap: needs milliseconds, 1 to 60000"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    std::string error;
    EXPECT_FALSE(parse(c.args, &options, &error)) << c.message;
    EXPECT_EQ(error, c.message);
  }
}

// What getopt_long brings: shortened names, "-h", and values refused where none is taken.
TEST(NodeOptions, ShortenedNamesAndValueRules) {
  struct Case {
    std::vector<const char*> args;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {{"--tcp-l", "0"}, nullptr},
      {{"--pt", "--fake-f=2"}, nullptr},
      {{"-h"}, nullptr},
      {{"--pty", "--"}, nullptr},
      {{"--ud", "70000"}, "--udp: needs a port number 0 to 65535"},
      {{"--tcp", "0"}, "ambiguous option --tcp"},
      {{"--pty", "--fake=1"}, "ambiguous option --fake"},
      {{"--pty", "--once=yes"}, "--once: takes no value"},
      {{"--pty=1"}, "--pty: takes no value"},
      {{"--pty", "--", "stray"}, "unknown option stray"},
      {{"--pty", "-hx"}, "unknown option -x"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    std::string error;
    EXPECT_EQ(parse(c.args, &options, &error), c.message == nullptr) << c.args[0] << " " << error;
    if (c.message != nullptr) {
      EXPECT_EQ(error, c.message);
    }
  }
  RunOptions options;
  std::string error;
  ASSERT_TRUE(parse({"--pt", "--fake-f=2"}, &options, &error));
  EXPECT_EQ(options.transport, TransportKind::pty);
  EXPECT_EQ(options.node.faults.fake_first, 2u);
  ASSERT_TRUE(parse({"-h"}, &options, &error));
  EXPECT_TRUE(options.help);
}

constexpr char NAME_CHARS[] = "abcdefghijklmnopqrstuvwxyz-";
constexpr size_t DESCRIPTION_COLUMN = 25;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The help's option lines name exactly the options the parser takes, and each of those has
// its rule: a new option missing from either side shows here.
TEST(NodeOptions, HelpListsEveryOption) {
  // Option lines start "  --name" or "  -h, --name"; descriptions are indented further.
  std::set<std::string> in_help;
  std::istringstream help(NODE_USAGE);
  for (std::string line; std::getline(help, line);) {
    for (const char* lead : {"  --", "  -h, --"}) {
      if (line.rfind(lead, 0) != 0) continue;
      const size_t from = std::strlen(lead);
      in_help.insert(line.substr(from, line.find_first_not_of(NAME_CHARS, from) - from));
    }
  }
  const std::vector<std::string> names = node_option_names();
  EXPECT_EQ(in_help, std::set<std::string>(names.begin(), names.end()));

  for (const std::string& name : names) {
    const std::string option = "--" + name;
    RunOptions options;
    std::string error;
    parse({"--help", option.c_str(), "1"}, &options, &error);
    EXPECT_EQ(error.find("has no rule"), std::string::npos) << error;
  }
}

// Every boot endpoint the help suggests is one boot takes, for the link the line is about.
TEST(NodeOptions, HelpShowsEndpointsBootTakes) {
  enum class Link { tcp_client, tcp_listener, path };
  struct Case {
    const char* option;
    Link link;
  } cases[] = {
      {"--tcp-listen", Link::tcp_client},
      {"--tcp-connect", Link::tcp_listener},
      {"--pty", Link::path},
  };
  const std::string help = NODE_USAGE;
  for (const Case& c : cases) {
    const size_t start = help.find(std::string("\n  ") + c.option + " ");
    ASSERT_NE(start, std::string::npos) << c.option;
    const std::string line = help.substr(start + 1, help.find('\n', start + 1) - start - 1);
    // The first word of the description that starts with one dash: the form boot is given.
    size_t at = line.find(" -", DESCRIPTION_COLUMN - 1);
    const size_t bracket = line.find("(-", DESCRIPTION_COLUMN - 1);
    if (bracket < at) at = bracket;
    ASSERT_NE(at, std::string::npos) << line;
    const std::string shown = line.substr(at + 1, line.find_first_of(" );,", at + 1) - at - 1);
    ASSERT_NE(shown[1], '-') << line;
    // The placeholders as a user fills them in.
    std::string form = shown;
    replace_all(form, "ADDR", "127.0.0.1");
    replace_all(form, "PORT", "4000");
    if (form.back() == 'N') form.back() = '3';

    options_reset();
    std::vector<std::string> words = {"boot", form};
    std::vector<char*> argv = {words[0].data(), words[1].data()};
    ASSERT_TRUE(opt_parse_args(2, argv.data())) << shown << " in: " << line;
    const char* port = options.port_spec;
    ASSERT_EQ(std::string(port), form.substr(1));
    const bool network = std::strpbrk(port, ".:") != nullptr && port[0] != '/';
    switch (c.link) {
      case Link::tcp_client:
        EXPECT_TRUE(network && endpoint_is_tcp(port) && parse_host(port) != 0) << form;
        break;
      case Link::tcp_listener:
        EXPECT_TRUE(network && endpoint_is_tcp(port) && parse_host(port) == 0) << form;
        break;
      case Link::path:
        EXPECT_EQ(port[0], '/') << form;
        break;
    }
  }
  options_reset();
}

}  // namespace
}  // namespace bootnode
