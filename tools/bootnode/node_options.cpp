/*
 * Turns bootnode's command line into RunOptions with getopt_long, driven by two name lists that
 * also give node_option_names its result. The table gives each long option the code 256 plus its
 * place in the lists. Each code is turned back into "--name", and apply matches that name to check
 * the value and set the field, returning a reason text when the value does not fit. getopt_long's
 * own refusals ('?' and ':') become messages naming the option concerned. After the loop, the
 * rules that join options are checked (exactly one transport, --link only with a pty,
 * --restart-after only with TCP), except when --help was given.
 */
#include "bootnode/node_options.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>

namespace bootnode {

// The defaults it names for --gap, --connect-wait and --restart-down are the starting values of
// those fields in RunOptions, so changing one means changing both.
const char NODE_USAGE[] =
    "Usage: bootnode TRANSPORT [options]\n"
    "A simulated PIC18 bootloader node for the boot tool: it answers identify and open,\n"
    "acknowledges boot records and logs what it received.\n"
    "Values follow as --name VALUE or --name=VALUE; a name may be cut short while it stays\n"
    "unambiguous (--tcp-l).\n"
    "\n"
    "Transport (one):\n"
    "  --tcp-listen PORT      TCP server (the tool connects with -ADDR:PORTt); 0 picks a port\n"
    "  --tcp-connect A:PORT   TCP client to the tool's listener (-0.0.0.0:PORTt); retries\n"
    "                         until it is up\n"
    "  --udp PORT             UDP socket bound to PORT; replies go to each datagram's sender\n"
    "  --pty                  pseudo-terminal; the tool opens the slave as -/dev/pts/N\n"
    "  --bind ADDR            local address for --tcp-listen and --udp (default 127.0.0.1)\n"
    "  --link PATH            with --pty: also make PATH a symlink to the slave\n"
    "  --ready-file FILE      write the ready line (listening on ADDR:PORT, connected ...,\n"
    "                         pty PATH, udp on ADDR:PORT) into FILE once ready; it is also\n"
    "                         the first line on standard output\n"
    "  --once                 TCP: stop when the first connection ends\n"
    "  --gap MS               silence that ends a frame cut short; on a pty, half the\n"
    "                         silence that ends a unit still at its first byte (default 20)\n"
    "  --connect-wait MS      how long --tcp-connect keeps retrying (default 10000)\n"
    "\n"
    "Node:\n"
    "  --id N                 device ID (default 0x12345678)\n"
    "  --rev N                revision byte (default 3)\n"
    "  --extra N              the further identity byte (default 0)\n"
    "  --date DD.MM.YYYY      build date (default 14.10.2013)\n"
    "  --identify-length N    identify reply bytes sent, 1 to 9 (default 9)\n"
    "  --password HEX         14 hex digits (default 3B383636883235)\n"
    "  --node ADDR            answer only commands for this node address (and those without\n"
    "                         one); default: answer every address\n"
    "\n"
    "Log:\n"
    "  --log FILE             log here instead of standard output: one line per command,\n"
    "                         'rec HEX' per record, 'dup HEX' per repeat, a summary at the end\n"
    "  --verbose              also log the bytes of every unit received and reply sent\n"
    "\n"
    "Faults (before every reply, or a share of them with --rate):\n"
    "  --seed N               random seed (default: a fresh one, shown in the log)\n"
    "  --noise N              N random bytes\n"
    "  --ff N                 N bytes 0xFF\n"
    "  --false-starts N       N starts that the tool must reject (mark, then bad echo or CRC)\n"
    "  --bad-crc N            N whole replies with a wrong CRC (records: wrong check byte)\n"
    "  --wrong-echo N         N whole replies echoing another command code\n"
    "  --dup-ack              the previous reply again, late, before the real one\n"
    "  --rate P               chance (0 to 1) that each of the above hits a reply (default 1)\n"
    "  --drop-first N         send no reply to the first N units that need one\n"
    "  --drop-rate P          lose each later reply with chance P\n"
    "  --silent               never reply (same as --drop-rate 1)\n"
    "  --fake-first N         after those, answer N units only with frames the tool must\n"
    "                         reject (wrong CRC, wrong echo, wrong check byte)\n"
    "  --fake-rate P          answer so with chance P\n"
    "  --never-ack K          never acknowledge the K-th record (1-based)\n"
    "  --split N              write replies in pieces of N bytes, 1 ms apart\n"
    "  --corrupt-rate P       garble each byte sent with chance P\n"
    "\n"
    "Timing (default: every reply at once):\n"
    "  --write-ms MS          each record (repeats too) keeps the node busy MS ms before\n"
    "                         its reply goes out\n"
    "  --late-reply K         the K-th reply (1-based, identify and open counted) comes late\n"
    "  --late-every N         every N-th reply comes late (1: every reply)\n"
    "  --late-ms MS           how much later than its time a late reply comes (default 300)\n"
    "  --busy POLICY          what arrives while the node is busy: lose (a write that stalls\n"
    "                         the processor; the default) or buffer (kept, then taken and\n"
    "                         answered in turn); the summary counts such units as overlaps,\n"
    "                         and as clashes when they are not the unit being worked on\n"
    "  --babble-after N       after N units, stop answering and send bytes without end that\n"
    "                         hold no reply (0: from the start; UDP: from the first datagram)\n"
    "  --restart-after K      TCP: right after answering the K-th record the gateway restarts\n"
    "                         once: it closes the connection (and its listener), stays down,\n"
    "                         then accepts (or connects) again\n"
    "  --restart-down MS      how long it stays down (default 300)\n"
    "  --restart-reset        the restart resets the connection instead of closing it\n"
    "  -h, --help             this text\n";

namespace {

// The long options, by the help's sections. getopt_long returns 256 + an option's place in
// the whole table, so a missing or unwanted value is told for the option it belongs to.
// clang-format off
constexpr const char* WITH_VALUE[] = {
    "tcp-listen", "tcp-connect", "udp", "bind", "link", "ready-file", "gap", "connect-wait",
    "id", "rev", "extra", "date", "identify-length", "password", "node",
    "log",
    "seed", "noise", "ff", "false-starts", "bad-crc", "wrong-echo", "rate", "drop-first",
    "drop-rate", "fake-first", "fake-rate", "never-ack", "split", "corrupt-rate",
    "write-ms", "late-reply", "late-every", "late-ms", "busy", "babble-after", "restart-after",
    "restart-down"};
// These follow WITH_VALUE in the table, so with its 38 names "pty" gets code 294 and "help" code
// 300.
constexpr const char* WITHOUT_VALUE[] = {"pty", "once", "verbose", "dup-ack", "silent",
                                         "restart-reset", "help"};
// clang-format on
constexpr int FIRST_CODE = 256;

// getopt_long's table, ended by an empty entry.
const std::vector<option>& long_options() {
  // A function-local static is built once on first use and stays alive for every later getopt_long
  // call and option_name lookup.
  static const std::vector<option> table = [] {
    std::vector<option> t;
    // The flag pointer is nullptr, so getopt_long returns val itself for a match.
    for (const char* name : WITH_VALUE) t.push_back({name, required_argument, nullptr, 0});
    for (const char* name : WITHOUT_VALUE) t.push_back({name, no_argument, nullptr, 0});
    // val is set only after both lists are in, so entry i always gets 256 + i, matching
    // option_name's index arithmetic.
    for (size_t i = 0; i < t.size(); ++i) t[i].val = FIRST_CODE + static_cast<int>(i);
    // The all-null entry marks the end for getopt_long; refused skips it through its nullptr name
    // check.
    t.push_back({nullptr, 0, nullptr, 0});
    return t;
  }();
  return table;
}

// The option with getopt_long's `code`, as "--name" ("-h" is --help).
std::string option_name(int code) {
  // The short -h maps to the long name, so apply needs one branch for both.
  if (code == 'h') return "--help";
  // The precondition is a code from the table, 256 to 300; anything else indexes out of range.
  return std::string("--") + long_options()[static_cast<size_t>(code - FIRST_CODE)].name;
}

// "+": stop at the first argument that is no option (it is an error, not an operand);
// ":": a missing value comes back as ':' instead of a printed message.
constexpr char SHORT_OPTIONS[] = "+:h";

bool to_u64(const char* text, uint64_t max, uint64_t* out) {
  // A leading '-' is refused because strtoull would accept "-1" and wrap it to a huge value.
  if (!text || !*text || *text == '-') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 also accepts 0x hex and leading-zero octal: "0x10" and "020" both give 16.
  unsigned long long value = std::strtoull(text, &end, 0);
  // ERANGE, trailing text and values above max all fail; an empty text was refused before the
  // call.
  if (errno != 0 || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

bool to_rate(const char* text, double* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  // The negated range test also refuses a NaN, because every comparison with NaN is false.
  if (*end != '\0' || !(value >= 0.0 && value <= 1.0)) return false;
  *out = value;
  return true;
}

bool to_password(const char* text, uint8_t* password) {
  // 14 characters give the 7 bytes written below, two hex digits each.
  if (std::strlen(text) != 14) return false;
  for (size_t i = 0; i < 7; ++i) {
    char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    char* end = nullptr;
    unsigned long value = std::strtoul(pair, &end, 16);
    // strtoul would skip a leading space or take a sign ("+5" parses as 5), so the first character
    // is tested as a hex digit; the end check covers the second.
    if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    password[i] = static_cast<uint8_t>(value);
  }
  return true;
}

// Applies option `name` with its value `v` (nullptr: none given); the reason it does not
// fit, or nullptr when it was applied.
const char* apply(const std::string& name, const char* v, RunOptions& o, int& transports) {
  // f is a shorthand for the fault knobs, and n holds the parsed number for whichever branch runs.
  Faults& f = o.node.faults;
  uint64_t n = 0;
  if (name == "--help") {
    o.help = true;
  } else if (name == "--tcp-listen" || name == "--udp") {
    // Port 0 is allowed: the listener then picks one, as the help says.
    if (!to_u64(v, 65535, &n)) return "needs a port number 0 to 65535";
    o.transport = name == "--udp" ? TransportKind::udp : TransportKind::tcp_listen;
    o.port = static_cast<uint16_t>(n);
    // Every transport option counts, even a repeat of the same one, so two transports of any kind
    // fail the check after parsing.
    ++transports;
  } else if (name == "--tcp-connect") {
    // Only the colon is checked here; serve_tcp_connect splits at the last colon and checks the
    // address and port itself.
    if (!v || !std::strchr(v, ':')) return "needs ADDR:PORT";
    o.transport = TransportKind::tcp_connect;
    o.connect_to = v;
    ++transports;
  } else if (name == "--pty") {
    o.transport = TransportKind::pty;
    ++transports;
  } else if (name == "--bind") {
    if (!v) return "needs an address";
    o.bind_address = v;
  } else if (name == "--link" || name == "--ready-file" || name == "--log") {
    // The chained conditional picks one member by reference, and the value is assigned to that
    // member.
    if (!v) return "needs a path";
    (name == "--link" ? o.link_path : name == "--log" ? o.log_path : o.ready_file) = v;
  } else if (name == "--once") {
    o.once = true;
  } else if (name == "--gap") {
    // A gap of 0 is refused; every other wait here allows 0.
    if (!to_u64(v, 60000, &n) || n == 0) return "needs milliseconds, 1 to 60000";
    o.gap_ms = static_cast<uint32_t>(n);
  } else if (name == "--connect-wait") {
    // The cap is one hour in milliseconds.
    if (!to_u64(v, 3600000, &n)) return "needs milliseconds";
    o.connect_wait_ms = static_cast<uint32_t>(n);
  } else if (name == "--id") {
    if (!to_u64(v, 0xFFFFFFFF, &n)) return "needs a 32-bit number";
    o.node.identity.id = static_cast<uint32_t>(n);
  } else if (name == "--rev" || name == "--extra") {
    if (!to_u64(v, 0xFF, &n)) return "needs a byte value";
    (name == "--rev" ? o.node.identity.revision : o.node.identity.extra) = static_cast<uint8_t>(n);
  } else if (name == "--date") {
    if (!v || !parse_date(v, &o.node.identity.date))
      return "needs DD.MM.YYYY (day 0-31, month 0-15, year 2000-2127)";
  } else if (name == "--identify-length") {
    // 0 is refused: at least one identify byte is sent.
    if (!to_u64(v, 9, &n) || n == 0) return "needs 1 to 9";
    o.node.identity.reply_length = n;
  } else if (name == "--password") {
    // A failed parse may leave the password partly written, but only in the local RunOptions,
    // which is then dropped.
    if (!v || !to_password(v, o.node.password)) return "needs 14 hex digits";
  } else if (name == "--node") {
    if (!to_u64(v, 0xFFFFFFFF, &n)) return "needs a 32-bit node address";
    o.node.address = static_cast<uint32_t>(n);
  } else if (name == "--seed") {
    // This replaces the random seed set before the loop, whatever the option's place on the line.
    if (!to_u64(v, UINT64_MAX, &n)) return "needs a number";
    o.node.seed = n;
  } else if (name == "--verbose") {
    o.node.verbose = true;
  } else if (name == "--noise" || name == "--ff" || name == "--false-starts" ||
             name == "--bad-crc" || name == "--wrong-echo" || name == "--drop-first" ||
             name == "--never-ack" || name == "--split" || name == "--fake-first") {
    // Every count here shares the same cap of 100000.
    if (!to_u64(v, 100000, &n)) return "needs a count";
    (name == "--noise"          ? f.noise
     : name == "--ff"           ? f.ff_run
     : name == "--false-starts" ? f.false_starts
     : name == "--bad-crc"      ? f.bad_crc
     : name == "--wrong-echo"   ? f.wrong_echo
     : name == "--drop-first"   ? f.drop_first
     : name == "--never-ack"    ? f.never_ack
     : name == "--split"        ? f.split
                                : f.fake_first) = static_cast<uint32_t>(n);
  } else if (name == "--dup-ack") {
    f.dup_ack = true;
  } else if (name == "--silent") {
    // This is the same field as --drop-rate, so the later of the two options wins: "--silent
    // --drop-rate 0.5" leaves 0.5.
    f.drop_rate = 1.0;
  } else if (name == "--rate" || name == "--drop-rate" || name == "--corrupt-rate" ||
             name == "--fake-rate") {
    double p = 0;
    if (!to_rate(v, &p)) return "needs a chance from 0 to 1";
    (name == "--rate"        ? f.rate
     : name == "--drop-rate" ? f.drop_rate
     : name == "--fake-rate" ? f.fake_rate
                             : f.corrupt_rate) = p;
  } else if (name == "--write-ms" || name == "--late-ms" || name == "--restart-down") {
    if (!to_u64(v, 60000, &n)) return "needs milliseconds, 0 to 60000";
    (name == "--write-ms"  ? o.node.timing.write_ms
     : name == "--late-ms" ? o.node.timing.late_ms
                           : o.restart_down_ms) = static_cast<uint32_t>(n);
  } else if (name == "--late-reply" || name == "--late-every" || name == "--restart-after") {
    // 0 is refused because for restart_after it would mean never.
    if (!to_u64(v, UINT32_MAX, &n) || n == 0) return "needs a count from 1";
    (name == "--late-reply"   ? o.node.timing.late_reply
     : name == "--late-every" ? o.node.timing.late_every
                              : o.restart_after) = static_cast<uint32_t>(n);
  } else if (name == "--babble-after") {
    // 0 is allowed here and means babbling from the start.
    if (!to_u64(v, UINT32_MAX, &n)) return "needs a count";
    o.node.timing.babble_after = static_cast<uint32_t>(n);
  } else if (name == "--busy") {
    // The match is exact and case-sensitive; v is nullptr when getopt_long reported a missing
    // value.
    if (v && std::strcmp(v, "lose") == 0)
      o.node.timing.busy = BusyPolicy::lose;
    else if (v && std::strcmp(v, "buffer") == 0)
      o.node.timing.busy = BusyPolicy::buffer;
    else
      return "needs lose or buffer";
  } else if (name == "--restart-reset") {
    o.restart_reset = true;
  } else {
    return "has no rule";  // a name in the lists above without its branch here
  }
  // nullptr tells the caller the option was applied.
  return nullptr;
}

// The message for an argument getopt_long did not take: an unknown or ambiguous name, or a
// value given to an option that takes none.
std::string refused(const char* arg, int code) {
  // A nonzero optopt is either an unknown short option character (below 256) or the code of a long
  // option that was given a value it does not take.
  if (code != 0) {
    return code < FIRST_CODE ? std::string("unknown option -") + static_cast<char>(code)
                             : option_name(code) + ": takes no value";
  }
  // The name is cut at '=' so that "--tcp-l=5" is reported as "--tcp-l".
  std::string name(arg, std::strcspn(arg, "="));
  int matches = 0;
  if (name.size() > 2) {
    for (const option& o : long_options()) {
      // Counts the table names that start with the typed text: "--re" matches ready-file, rev and
      // three restart options, so it is ambiguous.
      matches += o.name != nullptr && std::strncmp(o.name, name.c_str() + 2, name.size() - 2) == 0;
    }
  }
  return (matches > 1 ? "ambiguous option " : "unknown option ") + name;
}

}  // namespace

std::vector<std::string> node_option_names() {
  // Same order as the table, without dashes.
  std::vector<std::string> names(std::begin(WITH_VALUE), std::end(WITH_VALUE));
  names.insert(names.end(), std::begin(WITHOUT_VALUE), std::end(WITHOUT_VALUE));
  return names;
}

bool parse_node_options(int argc, const char* const* argv, RunOptions* out, std::string* error) {
  RunOptions o;
  // A fresh seed from random_device, which a later --seed replaces.
  o.node.seed = std::random_device{}();
  int transports = 0;
  // getopt_long keeps its place in globals: 0 starts it afresh for every parse.
  optind = 0;
  // getopt_long prints nothing itself, so every message is built here.
  opterr = 0;
  // With "+" getopt_long does not permute: argv is only read.
  char* const* args = const_cast<char* const*>(argv);
  for (;;) {
    // No longindex is needed because the returned code already gives the table index.
    const int code = getopt_long(argc, args, SHORT_OPTIONS, long_options().data(), nullptr);
    if (code == -1) break;
    // '?' is an unknown or ambiguous name, or a value given to an option that takes none.
    if (code == '?') {
      *error = refused(argv[optind - 1], optopt);
      return false;
    }
    // ':' is a missing value: the option's own check says what it needs.
    const std::string name = option_name(code == ':' ? optopt : code);
    // A missing value passes nullptr, so the option's own check supplies the message.
    if (const char* why = apply(name, code == ':' ? nullptr : optarg, o, transports)) {
      *error = name + ": " + why;
      return false;
    }
  }
  // With "+", parsing stops at the first non-option, and anything left is an error: "bootnode foo
  // --pty" gives "unknown option foo".
  if (optind < argc) {
    *error = std::string("unknown option ") + argv[optind];
    return false;
  }
  // --help skips these rules, so "bootnode --help" succeeds without a transport.
  if (!o.help) {
    if (transports != 1) {
      *error = "give exactly one of --tcp-listen, --tcp-connect, --udp, --pty";
      return false;
    }
    // link_path is empty unless --link was given.
    if (!o.link_path.empty() && o.transport != TransportKind::pty) {
      *error = "--link: only with --pty";
      return false;
    }
    // The default of 0 never triggers this rule.
    if (o.restart_after != 0 && o.transport != TransportKind::tcp_listen &&
        o.transport != TransportKind::tcp_connect) {
      *error = "--restart-after: only with --tcp-listen or --tcp-connect";
      return false;
    }
  }
  *out = std::move(o);
  // Only here does *out change; on any failure the caller's RunOptions is left as it was.
  return true;
}

}  // namespace bootnode
