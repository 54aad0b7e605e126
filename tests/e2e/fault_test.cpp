// A node on a bad line: junk before replies, replies lost, late, cut into pieces or garbled.
// boot must still leave exactly the image on the node, and count every failed attempt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

struct FaultCase {
  const char* name;
  Shape shape;
  std::vector<std::string> node_args;
  int err;  // failed attempts boot must count; -1 when they depend on the draw
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, ImageStillArrivesWhole) {
  const FaultCase& c = GetParam();
  std::vector<std::string> node_args = {"--seed", "21"};
  node_args.insert(node_args.end(), c.node_args.begin(), c.node_args.end());
  Rig rig(c.shape, node_args);
  if (!rig.skip_reason().empty()) GTEST_SKIP() << rig.skip_reason();
  const std::vector<Bytes> image = image_records(demo_image());

  const BootResult run = rig.run_boot({"-n0x12", "-f0x12300000", "-v", demo_image()});
  rig.node().stop();
  ASSERT_EQ(run.status, 0) << run.output << rig.node().log();
  EXPECT_EQ(rig.node().records(), image) << rig.node().log();

  // Every failed attempt is one more command or one more copy of a record on the node.
  const long commands = rig.node().summary("commands");
  const long duplicates = rig.node().summary("duplicates");
  const unsigned err = static_cast<unsigned>(commands - 2 + duplicates);
  if (c.err >= 0) {
    EXPECT_EQ(err, static_cast<unsigned>(c.err));
  }
  const std::string head = first_line(run.output) + rig.connect_text() +
                           "Check Device...ID:12345678, REV:03 14.10.2013 Ok\nOpen ISP...Ok\n"
                           "Download Memory..." +
                           progress(image.size()) + "Ok  \n";
  EXPECT_EQ(run.output, head + "Transaction: all=" + std::to_string(16 + err) +
                            ", err=" + std::to_string(err) + "\n");
}

const FaultCase kFaultCases[] = {
    {"Noise", Shape::tcp_client, {"--noise", "9"}, 0},
    {"FfRuns", Shape::tcp_client, {"--ff", "20"}, 0},
    {"FalseStarts", Shape::tcp_client, {"--false-starts", "3"}, 0},
    {"BadCrcFrames", Shape::tcp_client, {"--bad-crc", "2"}, 0},
    {"WrongEchoFrames", Shape::tcp_client, {"--wrong-echo", "2"}, 0},
    {"DuplicatedOldReply", Shape::tcp_client, {"--dup-ack"}, 0},
    {"SplitIntoSegments", Shape::tcp_client, {"--split", "1"}, 0},
    {"AllJunkAtOnce",
     Shape::tcp_client,
     {"--noise", "4", "--ff", "3", "--false-starts", "1", "--bad-crc", "1", "--wrong-echo", "1",
      "--dup-ack", "--split", "3"},
     0},
    {"FirstRepliesLost", Shape::tcp_client, {"--drop-first", "2"}, 2},
    {"RepliesLost", Shape::tcp_client, {"--drop-rate", "0.2"}, -1},
    {"BytesGarbled", Shape::tcp_client, {"--corrupt-rate", "0.03"}, -1},
    {"JunkOnThePty",
     Shape::pty,
     {"--noise", "5", "--ff", "2", "--false-starts", "1", "--dup-ack"},
     0},
    {"SplitOnThePty", Shape::pty, {"--split", "2"}, 0},
    {"LostOnThePty", Shape::pty, {"--drop-first", "3"}, 3},
    {"GarbledOnThePty", Shape::pty, {"--corrupt-rate", "0.03"}, -1},
    {"JunkOverUdp", Shape::udp, {"--noise", "5", "--bad-crc", "1", "--split", "4"}, 0},
    {"LostOverUdp", Shape::udp, {"--drop-rate", "0.2"}, -1},
};

INSTANTIATE_TEST_SUITE_P(Knobs, Faults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The garbling knob really garbles: the run above proves nothing if no byte was touched.
TEST(FaultKnobs, GarblingTouchesBytesAndCostsAttempts) {
  Rig rig(Shape::tcp_client, {"--seed", "21", "--corrupt-rate", "0.03"});
  const BootResult run = rig.run_boot({"-n0x12", "-f0x12300000", "-v", demo_image()});
  rig.node().stop();
  EXPECT_EQ(run.status, 0);
  EXPECT_GT(rig.node().summary("garbled"), 0);
  EXPECT_EQ(run.output.find(", err=0\n"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace e2e
