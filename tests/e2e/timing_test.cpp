// Runs against a node with a real node's timing: it takes a while to write each record,
// answers some replies later than boot's 100 ms reply wait, keeps or loses what arrives
// meanwhile, talks without end, or sits behind a TCP gateway that restarts.
//
// Every run ends with status 0 and the node holding exactly the image, in order (repeats
// only of the record just taken), and with no other unit ever arriving while the node was
// still busy with one (a "clash": a collision on a bus, two records read as one through a
// gateway) -- or with the failure the case allows. A late reply is 300 ms late, far past the
// reply wait; nothing needs a reply to beat the wait, since a node on a loaded host may be
// late anyway and the same checks hold then.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kIdentity = "ID:12345678, REV:03 14.10.2013 ";
const std::string kOpened = "Check Device..." + kIdentity + "Ok\nOpen ISP...Ok\n";

// Records of 9 bytes, all of one acknowledgement class: a reply meant for one record passes
// as the acknowledgement of any other, as it would on a real line. scripts/fault_soak.sh
// --timing runs the cases with fresh seeds and larger images.
std::vector<Bytes> same_class_records(size_t count) {
  count *= env_number("BOOT_FAULT_SCALE", 1);
  std::mt19937_64 rng(env_number("BOOT_FAULT_SEED", count));
  std::vector<Bytes> records;
  while (records.size() < count) {
    Bytes record(9);
    for (uint8_t& b : record) b = static_cast<uint8_t>(rng());
    if (bootnode::classify_unit(record.data(), record.size()) == bootnode::UnitShape::command ||
        (!records.empty() && records.back() == record))
      continue;
    records.push_back(record);
  }
  return records;
}

// "dup" lines of anything but the record received last.
size_t stray_repeats(const NodeProcess& node) {
  size_t stray = 0;
  std::istringstream in(node.log());
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("rec ", 0) == 0) last = line.substr(4);
    if (line.rfind("dup ", 0) == 0 && line.substr(4) != last) ++stray;
  }
  return stray;
}

std::string clash_lines(const NodeProcess& node) {
  std::string text;
  for (const std::string& line : node.lines("error")) text += line + "\n";
  return text;
}

// What a run may end with besides a whole download.
enum class Allowed {
  download,             // only the whole image
  download_or_command,  // ... or five identify (or open) attempts without a reply in time
};

struct TimingCase {
  const char* name;
  Shape shape;
  size_t records;
  std::vector<std::string> knobs;  // on top of a write time of 5 ms per record
  const char* fired;               // the log line that shows the knob at work
  Allowed allowed = Allowed::download;
};

void PrintTo(const TimingCase& c, std::ostream* os) {
  *os << c.name;
}

class SlowNode : public ::testing::TestWithParam<TimingCase> {};

TEST_P(SlowNode, ImageArrivesInOrderAndNothingMeetsABusyNode) {
  const TimingCase& c = GetParam();
  std::vector<std::string> knobs = {"--seed", std::to_string(env_number("BOOT_FAULT_SEED", 21)),
                                    "--write-ms", "5"};
  knobs.insert(knobs.end(), c.knobs.begin(), c.knobs.end());
  Rig rig(c.shape, knobs);
  if (!rig.skip_reason().empty()) GTEST_SKIP() << rig.skip_reason();
  const std::vector<Bytes> image = same_class_records(c.records);
  const fs::path image_path = write_image(rig.dir(), image);

  // Every case ends within a few seconds on an idle host, and well within this on a loaded
  // one; a tool that hangs does not. Status -1 below: boot was killed.
  const BootResult run =
      rig.start_boot({"-n0x12", "-f0x12300000", "-v", image_path.string()})->finish(Seconds(30));
  rig.node().stop();
  const NodeProcess& node = rig.node();
  const std::string log = node.log();
  const std::string head = first_line(run.output) + rig.connect_text();
  std::printf(
      "[ figures  ] %s: status %d after %.1f s, %zu of %zu records held, %ld late, %ld "
      "overlaps, %ld clashes, %ld repeats, %ld commands\n",
      c.name, run.status, run.elapsed.count(), node.records().size(), image.size(),
      node.summary("late"), node.summary("overlaps"), node.summary("clashes"),
      node.summary("duplicates"), node.summary("commands"));
  EXPECT_EQ(node.summary("clashes"), 0) << "units sent into a busy node:\n"
                                        << clash_lines(node) << run.output;
  EXPECT_EQ(stray_repeats(node), 0u) << log;
  EXPECT_FALSE(node.lines(c.fired).empty()) << "the knob never fired:\n" << log;

  if (c.allowed == Allowed::download_or_command && run.status == 1 &&
      (run.output == head + "Check Device...Error\n" ||
       run.output == head + "Check Device..." + kIdentity + "Ok\nOpen ISP...Error\n")) {
    EXPECT_TRUE(node.records().empty());
    return;
  }
  ASSERT_EQ(run.status, 0) << run.output << "\n" << log;
  // The counter shows each record once whatever the resends; a restart's report of the lost
  // connection may stand among them.
  const std::string start = head + kOpened + "Download Memory...";
  EXPECT_EQ(run.output.substr(0, start.size()), start) << run.output;
  const std::string end =
      progress(image.size()).substr(progress(image.size() - 1).size()) + "Ok  \nTransaction: all=";
  EXPECT_NE(run.output.find(end, start.size()), std::string::npos) << run.output;
  EXPECT_TRUE(node.records() == image)
      << node.records().size() << " records held for " << image.size() << " sent\n"
      << log;
}

// Late replies over each link, once, now and then, and always, with both busy policies.
const char kLate[] = "note reply";
const TimingCase kLateCases[] = {
    {"OnceBufferedOverTcp",
     Shape::tcp_client,
     24,
     {"--late-reply", "5", "--busy", "buffer"},
     kLate},
    {"OnceLostToTheListener",
     Shape::tcp_listener,
     24,
     {"--late-reply", "5", "--busy", "lose"},
     kLate},
    {"OnceBufferedToTheListener",
     Shape::tcp_listener,
     24,
     {"--late-reply", "5", "--busy", "buffer"},
     kLate},
    {"OnceBufferedOverUdp", Shape::udp, 24, {"--late-reply", "5", "--busy", "buffer"}, kLate},
    {"OnceLostOnThePty", Shape::pty, 24, {"--late-reply", "5", "--busy", "lose"}, kLate},
    {"OnceBufferedOnThePty", Shape::pty, 24, {"--late-reply", "5", "--busy", "buffer"}, kLate},
    {"RepeatedBufferedOverTcp",
     Shape::tcp_client,
     24,
     {"--late-every", "6", "--busy", "buffer"},
     kLate},
    {"RepeatedLostOverTcp", Shape::tcp_client, 24, {"--late-every", "6", "--busy", "lose"}, kLate},
    {"RepeatedLostOverUdp", Shape::udp, 24, {"--late-every", "6", "--busy", "lose"}, kLate},
    {"RepeatedBufferedOnThePty", Shape::pty, 24, {"--late-every", "6", "--busy", "buffer"}, kLate},
    // Slower than the wait every time: boot may give up on identify (or open), or take the
    // late answers, but never send into the busy node.
    {"EveryBufferedOverTcp",
     Shape::tcp_client,
     6,
     {"--late-every", "1", "--busy", "buffer"},
     kLate,
     Allowed::download_or_command},
    {"EveryLostOverTcp",
     Shape::tcp_client,
     6,
     {"--late-every", "1", "--busy", "lose"},
     kLate,
     Allowed::download_or_command},
    {"EveryBufferedOverUdp",
     Shape::udp,
     6,
     {"--late-every", "1", "--busy", "buffer"},
     kLate,
     Allowed::download_or_command},
    {"EveryLostOnThePty",
     Shape::pty,
     6,
     {"--late-every", "1", "--busy", "lose"},
     kLate,
     Allowed::download_or_command},
};

INSTANTIATE_TEST_SUITE_P(LateReplies, SlowNode, ::testing::ValuesIn(kLateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A TCP gateway that restarts mid-download, closing or resetting the connection: boot
// reaches it again, as a client and as a listener, and completes the download.
const char kRestart[] = "note gateway";
const TimingCase kRestartCases[] = {
    {"ServerClosesAfterRecord8", Shape::tcp_client, 16, {"--restart-after", "8"}, kRestart},
    {"ServerResetsAfterRecord8",
     Shape::tcp_client,
     16,
     {"--restart-after", "8", "--restart-reset"},
     kRestart},
    {"ClientClosesAfterRecord8", Shape::tcp_listener, 16, {"--restart-after", "8"}, kRestart},
    {"ClientResetsAfterRecord8",
     Shape::tcp_listener,
     16,
     {"--restart-after", "8", "--restart-reset"},
     kRestart},
};

INSTANTIATE_TEST_SUITE_P(GatewayRestart, SlowNode, ::testing::ValuesIn(kRestartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where a babbling link catches boot.
enum class Stage { identify, open, download };

struct BabbleCase {
  const char* name;
  Shape shape;
  Stage stage;
};

void PrintTo(const BabbleCase& c, std::ostream* os) {
  *os << c.name;
}

// Records the node answers before it starts to talk in the download.
constexpr size_t ANSWERED_RECORDS = 3;

class BabblingLink : public ::testing::TestWithParam<BabbleCase> {};

// A link that never falls silent holds no reply boot could take, so only a key press ends
// the run: "Error" and status 1 within two seconds of it. The test allows four, so that a
// loaded host does not fail it: the tool's own bound is two, and a hang is unbounded (the
// tool before its scan was bounded was still running eight seconds after the key press).
TEST_P(BabblingLink, KeyPressEndsTheRunWithinTwoSeconds) {
  const BabbleCase& c = GetParam();
  const size_t answered = c.stage == Stage::identify ? 0
                          : c.stage == Stage::open   ? 1
                                                     : 2 + ANSWERED_RECORDS;
  Rig rig(c.shape, {"--seed", "41", "--babble-after", std::to_string(answered)});
  if (!rig.skip_reason().empty()) GTEST_SKIP() << rig.skip_reason();
  const std::vector<Bytes> image = same_class_records(12);
  const fs::path image_path = write_image(rig.dir(), image);

  const auto started = Clock::now();
  std::unique_ptr<BootProcess> boot =
      rig.start_boot({"-n0x12", "-f0x12300000", "-v", image_path.string()});
  // The unit that meets the talk has arrived, and the talk has been going for a while.
  NodeProcess& node = rig.node();
  const std::string stuck = c.stage == Stage::download ? "rec" : "cmd";
  const size_t count = c.stage == Stage::download ? ANSWERED_RECORDS + 1 : answered + 1;
  ASSERT_TRUE(node.wait_for_lines(stuck, count, Seconds(20))) << node.log();
  ASSERT_TRUE(node.wait_for_lines("note babbling", 1, Seconds(20))) << node.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto pressed = Clock::now();
  boot->press_key();
  const BootResult run = boot->finish(Seconds(pressed - started) + Seconds(10));
  const Seconds after_key = Clock::now() - pressed;
  node.stop();
  std::printf("[ figures  ] %s: ended %.2f s after the key press, status %d, %ld bytes of talk\n",
              c.name, after_key.count(), run.status, node.summary("babbled"));

  EXPECT_EQ(run.status, 1);
  EXPECT_LT(after_key, Seconds(4));
  const std::string head = first_line(run.output) + rig.connect_text();
  const std::string expected =
      c.stage == Stage::identify ? "Check Device...Error\n"
      : c.stage == Stage::open
          ? "Check Device..." + kIdentity + "Ok\nOpen ISP...Error\n"
          : kOpened + "Download Memory..." + progress(ANSWERED_RECORDS + 1) + "Error\n";
  EXPECT_EQ(run.output, head + expected);
  const std::vector<Bytes> held(image.begin(),
                                image.begin() + (c.stage == Stage::download ? count : 0));
  EXPECT_TRUE(node.records() == held) << node.log();
}

const BabbleCase kBabbleCases[] = {
    {"InIdentifyOverTcp", Shape::tcp_client, Stage::identify},
    {"InIdentifyOnThePty", Shape::pty, Stage::identify},
    {"InOpenOverUdp", Shape::udp, Stage::open},
    {"InOpenToTheListener", Shape::tcp_listener, Stage::open},
    {"InTheDownloadOverTcp", Shape::tcp_client, Stage::download},
    {"InTheDownloadOverUdp", Shape::udp, Stage::download},
    {"InTheDownloadOnThePty", Shape::pty, Stage::download},
};

INSTANTIATE_TEST_SUITE_P(KeyPress, BabblingLink, ::testing::ValuesIn(kBabbleCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
