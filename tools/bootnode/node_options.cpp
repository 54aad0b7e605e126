#include "bootnode/node_options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace bootnode {

const char NODE_USAGE[] =
    "Usage: bootnode TRANSPORT [options]\n"
    "A simulated PIC18 bootloader node for the boot tool: it answers identify and open,\n"
    "acknowledges boot records and logs what it received.\n"
    "\n"
    "Transport (one):\n"
    "  --tcp-listen PORT      TCP server (the tool connects with -ADDR:PORTt); 0 picks a port\n"
    "  --tcp-connect A:PORT   TCP client to the tool's listener (-:PORTt); retries until it is up\n"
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
    "  --help                 this text\n";

namespace {

bool to_u64(const char* text, uint64_t max, uint64_t* out) {
  if (!text || !*text || *text == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

bool to_rate(const char* text, double* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (*end != '\0' || !(value >= 0.0 && value <= 1.0)) return false;
  *out = value;
  return true;
}

bool to_password(const char* text, uint8_t* password) {
  if (std::strlen(text) != 14) return false;
  for (size_t i = 0; i < 7; ++i) {
    char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    char* end = nullptr;
    unsigned long value = std::strtoul(pair, &end, 16);
    if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    password[i] = static_cast<uint8_t>(value);
  }
  return true;
}

}  // namespace

bool parse_node_options(int argc, const char* const* argv, RunOptions* out, std::string* error) {
  RunOptions o;
  o.node.seed = std::random_device{}();
  Faults& f = o.node.faults;
  int transports = 0;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    const char* value = nullptr;
    if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = argv[i] + eq + 1;
      name.resize(eq);
    }
    // Fetches the option's value, from "--name=value" or the next argument.
    auto arg = [&]() -> const char* {
      if (value) return value;
      if (i + 1 < argc) return argv[++i];
      return nullptr;
    };
    auto bad = [&](const char* what) {
      *error = name + ": " + what;
      return false;
    };
    uint64_t n = 0;
    double p = 0;
    const char* v = nullptr;
    if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--tcp-listen" || name == "--udp") {
      if (!to_u64(arg(), 65535, &n)) return bad("needs a port number 0 to 65535");
      o.transport = name == "--udp" ? TransportKind::udp : TransportKind::tcp_listen;
      o.port = static_cast<uint16_t>(n);
      ++transports;
    } else if (name == "--tcp-connect") {
      if (!(v = arg()) || !std::strchr(v, ':')) return bad("needs ADDR:PORT");
      o.transport = TransportKind::tcp_connect;
      o.connect_to = v;
      ++transports;
    } else if (name == "--pty") {
      o.transport = TransportKind::pty;
      ++transports;
    } else if (name == "--bind") {
      if (!(v = arg())) return bad("needs an address");
      o.bind_address = v;
    } else if (name == "--link") {
      if (!(v = arg())) return bad("needs a path");
      o.link_path = v;
    } else if (name == "--ready-file") {
      if (!(v = arg())) return bad("needs a path");
      o.ready_file = v;
    } else if (name == "--log") {
      if (!(v = arg())) return bad("needs a path");
      o.log_path = v;
    } else if (name == "--once") {
      o.once = true;
    } else if (name == "--gap") {
      if (!to_u64(arg(), 60000, &n) || n == 0) return bad("needs milliseconds, 1 to 60000");
      o.gap_ms = static_cast<uint32_t>(n);
    } else if (name == "--connect-wait") {
      if (!to_u64(arg(), 3600000, &n)) return bad("needs milliseconds");
      o.connect_wait_ms = static_cast<uint32_t>(n);
    } else if (name == "--id") {
      if (!to_u64(arg(), 0xFFFFFFFF, &n)) return bad("needs a 32-bit number");
      o.node.identity.id = static_cast<uint32_t>(n);
    } else if (name == "--rev" || name == "--extra") {
      if (!to_u64(arg(), 0xFF, &n)) return bad("needs a byte value");
      (name == "--rev" ? o.node.identity.revision : o.node.identity.extra) =
          static_cast<uint8_t>(n);
    } else if (name == "--date") {
      if (!(v = arg()) || !parse_date(v, &o.node.identity.date))
        return bad("needs DD.MM.YYYY (day 0-31, month 0-15, year 2000-2127)");
    } else if (name == "--identify-length") {
      if (!to_u64(arg(), 9, &n) || n == 0) return bad("needs 1 to 9");
      o.node.identity.reply_length = n;
    } else if (name == "--password") {
      if (!(v = arg()) || !to_password(v, o.node.password)) return bad("needs 14 hex digits");
    } else if (name == "--node") {
      if (!to_u64(arg(), 0xFFFFFFFF, &n)) return bad("needs a 32-bit node address");
      o.node.address = static_cast<uint32_t>(n);
    } else if (name == "--seed") {
      if (!to_u64(arg(), UINT64_MAX, &n)) return bad("needs a number");
      o.node.seed = n;
    } else if (name == "--verbose") {
      o.node.verbose = true;
    } else if (name == "--noise" || name == "--ff" || name == "--false-starts" ||
               name == "--bad-crc" || name == "--wrong-echo" || name == "--drop-first" ||
               name == "--never-ack" || name == "--split" || name == "--fake-first") {
      if (!to_u64(arg(), 100000, &n)) return bad("needs a count");
      const uint32_t count = static_cast<uint32_t>(n);
      if (name == "--noise") f.noise = count;
      if (name == "--ff") f.ff_run = count;
      if (name == "--false-starts") f.false_starts = count;
      if (name == "--bad-crc") f.bad_crc = count;
      if (name == "--wrong-echo") f.wrong_echo = count;
      if (name == "--drop-first") f.drop_first = count;
      if (name == "--never-ack") f.never_ack = count;
      if (name == "--split") f.split = count;
      if (name == "--fake-first") f.fake_first = count;
    } else if (name == "--dup-ack") {
      f.dup_ack = true;
    } else if (name == "--silent") {
      f.drop_rate = 1.0;
    } else if (name == "--rate" || name == "--drop-rate" || name == "--corrupt-rate" ||
               name == "--fake-rate") {
      if (!to_rate(arg(), &p)) return bad("needs a chance from 0 to 1");
      (name == "--rate"        ? f.rate
       : name == "--drop-rate" ? f.drop_rate
       : name == "--fake-rate" ? f.fake_rate
                               : f.corrupt_rate) = p;
    } else {
      *error = "unknown option " + name;
      return false;
    }
  }
  if (!o.help) {
    if (transports != 1) {
      *error = "give exactly one of --tcp-listen, --tcp-connect, --udp, --pty";
      return false;
    }
    if (!o.link_path.empty() && o.transport != TransportKind::pty) {
      *error = "--link: only with --pty";
      return false;
    }
  }
  *out = std::move(o);
  return true;
}

}  // namespace bootnode
