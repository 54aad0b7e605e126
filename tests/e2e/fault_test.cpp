// A node on a bad line: junk before replies, replies lost, late, cut into pieces or garbled.
// boot must still leave exactly the image on the node, and count every failed attempt.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

struct FaultCase {
  const char* name;
  Shape shape;
  std::vector<std::string> node_args;
  bool garbles = false;  // garbled bytes may cost attempts the node cannot count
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

  // Every attempt is one unit on the node, and every reply that was lost or faked costs at
  // least one failed attempt. A reply that a busy host delays past the reply wait costs one
  // more (boot then takes it late, without a resend), so only a lower bound holds here; that
  // junk ahead of a good reply costs nothing is shown over a scripted link.
  unsigned all = 0, err = 0;
  const size_t stats_at = run.output.rfind("Transaction: ");
  ASSERT_NE(stats_at, std::string::npos) << run.output;
  ASSERT_EQ(std::sscanf(run.output.c_str() + stats_at, "Transaction: all=%u, err=%u", &all, &err),
            2);
  const long units = rig.node().summary("commands") + rig.node().summary("records") +
                     rig.node().summary("duplicates");
  if (!c.garbles) {
    EXPECT_EQ(all, static_cast<unsigned>(units)) << rig.node().log();
    EXPECT_GE(err, rig.node().summary("dropped") + rig.node().summary("faked")) << rig.node().log();
  }
  EXPECT_LE(all - err, 16u) << "more successful attempts than commands and records";
  const std::string head = first_line(run.output) + rig.connect_text() +
                           "Check Device...ID:12345678, REV:03 14.10.2013 Ok\nOpen ISP...Ok\n"
                           "Download Memory..." +
                           progress(image.size()) + "Ok  \n";
  EXPECT_EQ(run.output, head + "Transaction: all=" + std::to_string(all) +
                            ", err=" + std::to_string(err) + "\n");
}

const FaultCase kFaultCases[] = {
    {"Noise", Shape::tcp_client, {"--noise", "9"}},
    {"FfRuns", Shape::tcp_client, {"--ff", "20"}},
    {"FalseStarts", Shape::tcp_client, {"--false-starts", "3"}},
    {"BadCrcFrames", Shape::tcp_client, {"--bad-crc", "2"}},
    {"WrongEchoFrames", Shape::tcp_client, {"--wrong-echo", "2"}},
    {"DuplicatedOldReply", Shape::tcp_client, {"--dup-ack"}},
    {"SplitIntoSegments", Shape::tcp_client, {"--split", "1"}},
    {"AllJunkAtOnce",
     Shape::tcp_client,
     {"--noise", "4", "--ff", "3", "--false-starts", "1", "--bad-crc", "1", "--wrong-echo", "1",
      "--dup-ack", "--split", "3"}},
    {"FirstRepliesLost", Shape::tcp_client, {"--drop-first", "2"}},
    {"RepliesLost", Shape::tcp_client, {"--drop-rate", "0.2"}},
    {"RepliesFaked", Shape::tcp_client, {"--fake-first", "2", "--fake-rate", "0.2"}},
    {"BytesGarbled", Shape::tcp_client, {"--corrupt-rate", "0.03"}, true},
    {"JunkOnThePty", Shape::pty, {"--noise", "5", "--ff", "2", "--false-starts", "1", "--dup-ack"}},
    {"SplitOnThePty", Shape::pty, {"--split", "2"}},
    {"LostOnThePty", Shape::pty, {"--drop-first", "3"}},
    {"FakedOnThePty", Shape::pty, {"--fake-rate", "0.2", "--bad-crc", "1"}},
    {"GarbledOnThePty", Shape::pty, {"--corrupt-rate", "0.03"}, true},
    {"JunkOverUdp", Shape::udp, {"--noise", "5", "--bad-crc", "1", "--split", "4"}},
    {"LostOverUdp", Shape::udp, {"--drop-rate", "0.2", "--fake-rate", "0.1"}},
};

INSTANTIATE_TEST_SUITE_P(Knobs, Faults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The counted knobs cost exactly what they say; the fifth failed identify is the last.
TEST(FaultKnobs, LostAndFakedFirstRepliesCostOneAttemptEach) {
  Rig four(Shape::tcp_client, {"--seed", "21", "--drop-first", "1", "--fake-first", "3"});
  const BootResult run = four.run_boot({"-n0x12", "-f0x12300000", "-v", demo_image()});
  four.node().stop();
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("Transaction: all=20, err=4\n"), std::string::npos) << run.output;
  EXPECT_EQ(four.node().summary("commands"), 6);  // identify five times, then open

  Rig five(Shape::tcp_client, {"--seed", "21", "--drop-first", "2", "--fake-first", "3"});
  const BootResult failed = five.run_boot({"-n0x12", "-f0x12300000", "-v", demo_image()});
  five.node().stop();
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.output,
            first_line(failed.output) + five.connect_text() + "Check Device...Error\n");
  EXPECT_EQ(five.node().summary("commands"), 5);
}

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
