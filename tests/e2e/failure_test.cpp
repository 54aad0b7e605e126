// Runs that must fail, and fail the way a user can tell: the message, the status, and
// nothing taken by the node that it should not have.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

const std::string kIdentity = "ID:12345678, REV:03 14.10.2013 ";

TEST(Failure, AnotherFamilyStopsAfterTheIdentity) {
  Rig rig(Shape::tcp_client, {"--seed", "1"});
  const BootResult run = rig.run_boot({"-n0x12", "-f0x45600000", "-v", demo_image()});
  rig.node().stop();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, first_line(run.output) + rig.connect_text() + "Check Device..." +
                            kIdentity + "Error\n");
  EXPECT_EQ(rig.node().summary("commands"), 1);
  EXPECT_TRUE(rig.node().records().empty());
}

TEST(Failure, RefusedPasswordIsAskedOnceAndNothingIsSent) {
  Rig rig(Shape::tcp_client, {"--seed", "1", "--password", "00112233445566"});
  const BootResult run = rig.run_boot({"-n0x12", "-p0011223344556F", "-f0x12300000", demo_image()});
  rig.node().stop();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, first_line(run.output) + rig.connect_text() + "Check Device..." +
                            kIdentity + "Ok\nOpen ISP...Error\n");
  EXPECT_EQ(rig.node().lines("cmd").back(), "open node 0x12 password 0011223344556F -> refused");
  EXPECT_EQ(rig.node().summary("commands"), 2);
  EXPECT_TRUE(rig.node().records().empty());
}

TEST(Failure, SilentNodeGetsFiveIdentifiesOfATenthOfASecond) {
  Rig rig(Shape::tcp_client, {"--silent"});
  const BootResult run = rig.run_boot({"-n0x12", "-f0x12300000", "-v", demo_image()});
  rig.node().stop();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, first_line(run.output) + rig.connect_text() + "Check Device...Error\n");
  EXPECT_EQ(rig.node().lines("cmd").size(), 5u);
  EXPECT_EQ(rig.node().summary("dropped"), 5);
  EXPECT_GE(run.elapsed.count(), 0.5);
  EXPECT_LT(run.elapsed.count(), 3.0);
}

TEST(Failure, NodeWithAnotherAddressStaysSilent) {
  Rig rig(Shape::tcp_client, {"--node", "0x13"});
  const BootResult run = rig.run_boot({"-n0x12", "-f0x12300000", demo_image()});
  rig.node().stop();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, first_line(run.output) + rig.connect_text() + "Check Device...Error\n");
  const std::vector<std::string> commands = rig.node().lines("cmd");
  ASSERT_EQ(commands.size(), 5u);
  for (const std::string& c : commands) EXPECT_EQ(c, "identify node 0x12 ignored (another node)");
}

TEST(Failure, KeyPressedBeforeTheRunSendsNoCommand) {
  Rig rig(Shape::tcp_client, {});
  auto boot = rig.start_boot({"-n0x12", "-f0x12300000", demo_image()});
  boot->press_key();
  const BootResult run = boot->finish();
  rig.node().stop();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, first_line(run.output) + rig.connect_text() + "Check Device...Error\n");
  EXPECT_EQ(rig.node().summary("commands"), 0);
}

// A record the node never acknowledges is sent again and again; only a key press ends it,
// with "Error" over the counter and nothing reported as done.
class NeverAcknowledged : public ::testing::TestWithParam<Shape> {};

TEST_P(NeverAcknowledged, KeyPressEndsTheRetries) {
  Rig rig(GetParam(), {"--seed", "2", "--never-ack", "3"});
  const std::vector<Bytes> image = image_records(demo_image());
  auto boot = rig.start_boot({"-n0x12", "-f0x12300000", "-v", demo_image()});
  // Two repeats of record 3 show that boot is in its retry loop.
  ASSERT_TRUE(rig.node().wait_for_lines("dup", 2, Seconds(10)));
  boot->press_key();
  const BootResult run = boot->finish();
  rig.node().stop();

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, first_line(run.output) + rig.connect_text() + "Check Device..." +
                            kIdentity + "Ok\nOpen ISP...Ok\nDownload Memory..." + progress(3) +
                            "Error\n");
  EXPECT_EQ(rig.node().records(), std::vector<Bytes>(image.begin(), image.begin() + 3));
  for (const std::string& repeat : rig.node().lines("dup"))
    EXPECT_EQ(repeat, rig.node().lines("rec")[2]);
}

INSTANTIATE_TEST_SUITE_P(Shapes, NeverAcknowledged,
                         ::testing::Values(Shape::tcp_client, Shape::pty),
                         [](const auto& info) { return shape_name(info.param); });

// An image that cannot be used ends the run after the device steps, before any record.
TEST(Failure, UnusableImageIsNotLoaded) {
  TempDir files;
  std::ifstream demo(demo_image(), std::ios::binary);
  const std::string demo_bytes((std::istreambuf_iterator<char>(demo)),
                               std::istreambuf_iterator<char>());
  struct Case {
    const char* name;
    std::string bytes;  // written to the file; the missing case writes nothing
  } cases[] = {
      {"missing", ""},
      {"empty", ""},
      {"last record cut short", demo_bytes.substr(0, demo_bytes.size() - 1)},
      {"length byte alone", demo_bytes + std::string(1, '\x90')},
      {"record of length 0", std::string("\x00\xA0\x80\x40\xC0\x20\xA0", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = files / (std::string(c.name) + ".img");
    if (std::string(c.name) != "missing") std::ofstream(path, std::ios::binary) << c.bytes;
    Rig rig(Shape::tcp_client, {});
    const BootResult run = rig.run_boot({"-n0x12", "-f0x12300000", "-v", path});
    rig.node().stop();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, first_line(run.output) + rig.connect_text() + "Check Device..." +
                              kIdentity + "Ok\nOpen ISP...Ok\nCan't Load Source\n");
    EXPECT_EQ(rig.node().summary("records"), 0);
  }
}

// A host part inet_addr cannot read gives its failure value, the all-ones address: a typo
// would broadcast the image to every node. It is refused before anything is sent; the
// all-ones address written out still goes out as asked.
TEST(Failure, UnreadableHostIsRefusedAndNothingIsSent) {
  Rig rig(Shape::udp, {});
  if (!rig.skip_reason().empty()) GTEST_SKIP() << rig.skip_reason();
  // With a default route even a datagram to 255.255.255.255 reaches the node.
  ASSERT_TRUE(rig.netns()->route_all_to_b());
  const std::string port = NetnsPair::UDP_PORT;
  const BootResult typo = rig.run_boot({"-10.202.0.256:" + port, demo_image()});
  EXPECT_EQ(typo.status, 1);
  EXPECT_EQ(typo.output, first_line(typo.output) + "Can't Open COM10.202.0.256:" + port + "\n");

  // The node answers to boot's address, not the one boot is connected to: five identifies.
  const BootResult all_ones =
      rig.run_boot({"-255.255.255.255:" + port, "-n0x12", "-f0x12300000", demo_image()});
  rig.node().stop();
  EXPECT_EQ(all_ones.output, first_line(all_ones.output) + "Connect...255.255.255.255:" + port +
                                 "\nCheck Device...Error\n");
  EXPECT_EQ(rig.node().summary("commands"), 5);
  EXPECT_EQ(rig.node().summary("records"), 0);
}

}  // namespace
}  // namespace e2e
