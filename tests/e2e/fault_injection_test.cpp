// Hundreds of records through a node that pads, garbles, drops, fakes and repeats its
// replies at set rates. The faults hit the replies only (node to boot): the simulator
// never garbles or loses a record on its way to the node, because a raw record carries no
// check of its own and the node would take a garbled one as it came.
//
// Whatever the faults, the run either downloads the whole image or ends with one of the
// tool's specified failures, and the node's log proves the exchange: every record received
// exactly once as a new record, in the image's order, repeats only of the record just
// received, and exactly one unit on the node for every attempt boot counted. A record that
// boot took as acknowledged without the node having received it would show up as a hole
// in that log.
//
// The fixed seeds below keep the suite short and repeatable; scripts/fault_soak.sh runs
// the same cases with fresh seeds and larger images (BOOT_FAULT_SEED, BOOT_FAULT_SCALE).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootnode/image_text.h"
#include "e2e_support.h"

namespace e2e {
namespace {

const char kIdentity[] = "ID:12345678, REV:03 14.10.2013 ";

// A soak run (scripts/fault_soak.sh) sets a seed of its own.
bool soak_mode() {
  return std::getenv("BOOT_FAULT_SEED") != nullptr;
}

// Records drawn from `seed`: the 5- and 9-byte classes common, other lengths from 1 to 255.
// None reads as a command frame (the node would answer it as one) and none equals the
// record before it (the node would log it as a repeat).
std::vector<Bytes> random_records(uint64_t seed, size_t count) {
  std::mt19937_64 rng(seed);
  std::vector<Bytes> records;
  while (records.size() < count) {
    const uint64_t pick = rng() % 4;
    const size_t length = pick == 0 ? 5 : pick == 1 ? 9 : 1 + rng() % 255;
    Bytes record(length);
    for (uint8_t& b : record) b = static_cast<uint8_t>(rng());
    if (bootnode::classify_unit(record.data(), record.size()) == bootnode::UnitShape::command)
      continue;
    if (!records.empty() && records.back() == record) continue;
    records.push_back(record);
  }
  return records;
}

size_t byte_count(const std::string& hex) {
  return (hex.size() + 1) / 3;  // "01 02 0A"
}

// What the node's log says about the records, read in order.
struct RecordLog {
  size_t received = 0;       // "rec" lines
  size_t repeats = 0;        // "dup" lines
  size_t stray_repeats = 0;  // "dup" of anything but the record received last
  size_t padded = 0;         // record replies with bytes ahead of the acknowledgement
  size_t cut_short = 0;      // units the node dropped unanswered: the next frame came first
};

RecordLog read_record_log(const std::string& log) {
  RecordLog result;
  std::istringstream in(log);
  std::string last;  // body of the record received last
  size_t reply_length = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("rec ", 0) == 0 || line.rfind("dup ", 0) == 0) {
      const std::string body = line.substr(4);
      if (line[0] == 'r') {
        ++result.received;
        last = body;
      } else {
        ++result.repeats;
        if (body != last) ++result.stray_repeats;
      }
      reply_length = bootnode::record_class(byte_count(body)).extra + 1;
    } else if (line.rfind("note unit cut short", 0) == 0) {
      ++result.cut_short;
    } else if (line.rfind("cmd ", 0) == 0) {
      reply_length = 0;
    } else if (line.rfind("out ", 0) == 0 && reply_length != 0) {
      if (byte_count(line.substr(4)) > reply_length) ++result.padded;
      reply_length = 0;
    }
  }
  return result;
}

// The node's log around its `index`-th "rec" line (0-based), for a failure message.
std::string log_around_record(const std::string& log, size_t index) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  size_t at = 0, seen = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("rec ", 0) == 0 && seen++ == index) at = lines.size();
    lines.push_back(line);
  }
  std::string text;
  for (size_t i = at > 30 ? at - 30 : 0; i < lines.size() && i < at + 10; ++i)
    text += lines[i] + "\n";
  return text;
}

struct SoakCase {
  const char* name;
  Shape shape;
  size_t records;
  uint64_t seed;  // of the image and of the node
  std::vector<std::string> knobs;
};

void PrintTo(const SoakCase& c, std::ostream* os) {
  *os << c.name;
}

class FaultInjection : public ::testing::TestWithParam<SoakCase> {};

TEST_P(FaultInjection, ImageArrivesExactlyOrTheRunFailsAsSpecified) {
  const SoakCase& c = GetParam();
  const uint64_t seed = env_number("BOOT_FAULT_SEED", c.seed);
  const size_t count = c.records * env_number("BOOT_FAULT_SCALE", 1);
  std::vector<std::string> node_args = {"--seed", std::to_string(seed), "--verbose"};
  node_args.insert(node_args.end(), c.knobs.begin(), c.knobs.end());
  Rig rig(c.shape, node_args);
  if (!rig.skip_reason().empty()) GTEST_SKIP() << rig.skip_reason();
  const std::vector<Bytes> image = random_records(seed, count);
  const fs::path image_path = write_image(rig.dir(), image);

  const BootResult run =
      rig.start_boot({"-n0x12", "-f0x12300000", "-v", image_path.string()})->finish(Seconds(240));
  rig.node().stop();
  const std::string log = rig.node().log();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", node log in the failure below");

  const std::string head = first_line(run.output) + rig.connect_text();
  const long commands = rig.node().summary("commands");
  const std::vector<Bytes> received = rig.node().records();
  const RecordLog records = read_record_log(log);

  // The specified failures: five identify or five open attempts without a valid reply.
  // Only lost or garbled replies lead there, and the node then has no record at all.
  const bool check_failed = run.output == head + "Check Device...Error\n";
  const bool open_failed =
      run.output == head + "Check Device..." + kIdentity + "Ok\nOpen ISP...Error\n";
  if (check_failed || open_failed) {
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(commands, check_failed ? 5 : 6);
    EXPECT_TRUE(soak_mode()) << "the fixed seed of " << c.name
                             << " should download; it failed as specified:\n"
                             << run.output;
    std::printf("[ figures  ] %s seed %llu: %s failed after 5 attempts (as specified)\n", c.name,
                static_cast<unsigned long long>(seed), check_failed ? "identify" : "open");
    return;
  }

  ASSERT_EQ(run.status, 0) << run.output << "\n" << log;
  unsigned all = 0, err = 0;
  const size_t stats_at = run.output.rfind("Transaction: ");
  ASSERT_NE(stats_at, std::string::npos) << run.output;
  ASSERT_EQ(std::sscanf(run.output.c_str() + stats_at, "Transaction: all=%u, err=%u", &all, &err),
            2);
  EXPECT_EQ(run.output, head + "Check Device..." + kIdentity +
                            "Ok\nOpen ISP...Ok\nDownload Memory..." + progress(image.size()) +
                            "Ok  \nTransaction: all=" + std::to_string(all) +
                            ", err=" + std::to_string(err) + "\n");

  // Records boot moved past although the node does not hold them as sent.
  std::multiset<Bytes> held(received.begin(), received.end());
  size_t false_acks = 0;
  for (const Bytes& record : image) {
    const auto found = held.find(record);
    if (found == held.end()) {
      ++false_acks;
    } else {
      held.erase(found);
    }
  }
  // Exactly the image, in order: nothing lost, nothing taken twice as new.
  size_t first_wrong = 0;
  while (first_wrong < image.size() && first_wrong < received.size() &&
         received[first_wrong] == image[first_wrong])
    ++first_wrong;
  EXPECT_EQ(false_acks, 0u) << "records acknowledged that the node does not hold as sent";
  EXPECT_TRUE(received == image) << received.size() << " records on the node for " << image.size()
                                 << " sent; the node's log up to record " << first_wrong + 1
                                 << ":\n"
                                 << log_around_record(log, first_wrong);
  // A repeat is only ever the record just received, sent again.
  EXPECT_EQ(records.stray_repeats, 0u) << log;
  EXPECT_EQ(records.received, image.size());

  // Every attempt boot counted is one unit on the node: boot neither skipped an attempt nor
  // counted one that never went out. A node kept off the processor longer than boot's reply wait (a
  // loaded machine) sees boot's next frame before it has answered, and drops the unit it holds.
  const size_t units = static_cast<size_t>(commands) + records.received + records.repeats;
  std::string notes;
  for (const std::string& note : rig.node().lines("note")) notes += note + "\n";
  EXPECT_EQ(all, units + records.cut_short) << notes;
  // A failed attempt whose answer came late is taken without a resend (a busy host): the
  // failures are at least the commands sent again and the records repeated.
  EXPECT_GE(err, static_cast<size_t>(commands - 2) + records.repeats + records.cut_short);

  const long dropped = rig.node().summary("dropped");
  const long faked = rig.node().summary("faked");
  const long garbled = rig.node().summary("garbled");
  std::printf(
      "[ figures  ] %s seed %llu: %zu records, %u attempts (%zu records resent, %ld commands, "
      "%zu units cut short), faults: %zu padded record replies, %ld dropped, %ld faked, %ld bytes "
      "garbled; false acknowledgements %zu\n",
      c.name, static_cast<unsigned long long>(seed), image.size(), all, records.repeats, commands,
      records.cut_short, records.padded, dropped, faked, garbled, false_acks);
  // The knobs must really have fired, or the case proves nothing.
  EXPECT_GT(records.padded + static_cast<size_t>(dropped + faked + garbled), image.size() / 10);
}

// Rates per reply (and per byte for garbling). Every case mixes junk that must be passed
// over with losses that cost a resend. Junk ahead of a reply and a reply cut into late
// pieces are not combined on a byte stream: see LateRemainder below.
const SoakCase kSoakCases[] = {
    {"JunkOverTcp",
     Shape::tcp_client,
     400,
     101,
     {"--rate", "0.3", "--noise", "6", "--ff", "4", "--false-starts", "2", "--bad-crc", "1",
      "--wrong-echo", "1", "--dup-ack"}},
    {"SplitLossFakesAndGarblingOverTcp",
     Shape::tcp_client,
     300,
     202,
     {"--split", "2", "--drop-rate", "0.04", "--fake-rate", "0.03", "--corrupt-rate", "0.01"}},
    {"EverythingToTheListener",
     Shape::tcp_listener,
     300,
     303,
     {"--rate", "0.2", "--noise", "4", "--ff", "2", "--false-starts", "1", "--bad-crc", "1",
      "--dup-ack", "--drop-rate", "0.03", "--fake-rate", "0.02", "--corrupt-rate", "0.01"}},
    {"EverythingOnThePty",
     Shape::pty,
     150,
     404,
     {"--rate", "0.2", "--noise", "3", "--ff", "2", "--false-starts", "1", "--bad-crc", "1",
      "--dup-ack", "--drop-rate", "0.03", "--fake-rate", "0.02", "--corrupt-rate", "0.01"}},
    // Datagrams keep every record apart, so late pieces of a reply are harmless here.
    {"EverythingOverUdp",
     Shape::udp,
     200,
     505,
     {"--rate", "0.2", "--noise", "4", "--bad-crc", "1", "--dup-ack", "--split", "4", "--drop-rate",
      "0.03", "--corrupt-rate", "0.01"}},
};

INSTANTIATE_TEST_SUITE_P(Rates, FaultInjection, ::testing::ValuesIn(kSoakCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Known weakness of the protocol, not of the tool: an acknowledgement names no record, only
// its length class. When junk ahead of a reply happens to hold a valid acknowledgement (a
// repeat of the previous reply does, for a record of the same class; random bytes do once
// in 256 tries) and the rest of the reply comes in late pieces, boot takes the early one and
// sends the next record while the node is still answering, then takes the late real
// acknowledgement as that record's: it runs one record ahead of the node. On a TCP gateway
// the node then reads two records as one unit and keeps a garbled record, while boot
// reports success. The purge before each send covers only bytes that have already arrived;
// on a real half-duplex serial line a reply always comes in late pieces, one character time
// apart, and the early send collides with the rest of it.
// The wait for owed answers does not help: this attempt succeeded at once. Disabled until the
// protocol ties a reply to its record, since waiting for the line to fall quiet after every
// acknowledgement would slow every clean run many times over (README: "A limit no tool can
// remove"); run it with --gtest_also_run_disabled_tests (scripts/fault_soak.sh
// --late-remainder).
const SoakCase kLateRemainderCases[] = {
    {"JunkThenLatePiecesOverTcp",
     Shape::tcp_client,
     400,
     101,
     {"--rate", "0.3", "--noise", "6", "--ff", "4", "--false-starts", "2", "--dup-ack", "--split",
      "3"}},
};

INSTANTIATE_TEST_SUITE_P(DISABLED_LateRemainder, FaultInjection,
                         ::testing::ValuesIn(kLateRemainderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A record the node never acknowledges, amid junk around every other reply: boot resends it,
// never moves past it, and gives up only at a key press, with the specified "Error".
TEST(FaultInjectionEnd, UnacknowledgedRecordHoldsTheDownloadUntilAKeyPress) {
  const uint64_t seed = env_number("BOOT_FAULT_SEED", 606);
  const size_t stuck = 40;
  Rig rig(Shape::tcp_client, {"--seed", std::to_string(seed), "--never-ack", std::to_string(stuck),
                              "--rate", "0.5", "--noise", "6", "--ff", "3", "--false-starts", "1",
                              "--dup-ack", "--drop-rate", "0.05", "--corrupt-rate", "0.01"});
  const std::vector<Bytes> image = random_records(seed, 80);
  const fs::path image_path = write_image(rig.dir(), image);

  std::unique_ptr<BootProcess> boot =
      rig.start_boot({"-n0x12", "-f0x12300000", "-v", image_path.string()});
  // Wait for a few resends of the stuck record before pressing the key.
  const std::string stuck_body = bootnode::hex_bytes(image[stuck - 1]);
  const auto deadline = std::chrono::steady_clock::now() + Seconds(30);
  size_t resends = 0;
  while (resends < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    resends = 0;
    for (const std::string& body : rig.node().lines("dup"))
      if (body == stuck_body) ++resends;
  }
  ASSERT_GE(resends, 3u) << rig.node().log();
  boot->press_key();
  const BootResult run = boot->finish(Seconds(30));
  rig.node().stop();

  EXPECT_EQ(run.status, 1);
  const std::string head = first_line(run.output) + rig.connect_text() + "Check Device..." +
                           kIdentity + "Ok\nOpen ISP...Ok\nDownload Memory...";
  EXPECT_EQ(run.output, head + progress(stuck) + "Error\n");
  const std::vector<Bytes> expected(image.begin(), image.begin() + stuck);
  EXPECT_EQ(rig.node().records(), expected) << "boot moved past a record never acknowledged";
  EXPECT_EQ(read_record_log(rig.node().log()).stray_repeats, 0u);
}

}  // namespace
}  // namespace e2e
