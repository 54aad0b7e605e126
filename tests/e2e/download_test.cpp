// Whole runs of boot against the simulated node over every link shape: the exact output,
// and the node holding exactly the records of the image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

const std::string kIdentity = "ID:12345678, REV:03 14.10.2013 ";
const std::string kDefaultTitle = "PIC18 Boot Loader. REV1";

// Everything boot prints after its title line in a run that succeeds.
std::string success_output(const Rig& rig, size_t records, unsigned all, unsigned err) {
  return rig.connect_text() + "Check Device..." + kIdentity +
         "Ok\nOpen ISP...Ok\nDownload Memory..." + progress(records) +
         "Ok  \nTransaction: all=" + std::to_string(all) + ", err=" + std::to_string(err) + "\n";
}

class FullRun : public ::testing::TestWithParam<Shape> {};

TEST_P(FullRun, DemoImageArrivesWholeAndInOrder) {
  Rig rig(GetParam(), {"--seed", "11", "--node", "0x12"});
  if (!rig.skip_reason().empty()) GTEST_SKIP() << rig.skip_reason();
  const std::vector<Bytes> image = image_records(demo_image());
  ASSERT_EQ(image.size(), 14u);

  const BootResult run =
      rig.run_boot({"-n0x12", "-p3B383636883235", "-f0x12300000", "-v", demo_image()});
  rig.node().stop();

  const std::string title = first_line(run.output);
  EXPECT_EQ(title.rfind(kDefaultTitle, 0), 0u) << title;
  EXPECT_EQ(run.output, title + success_output(rig, image.size(), 16, 0));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(rig.node().records(), image);
  EXPECT_EQ(rig.node().summary("commands"), 2);
  EXPECT_EQ(rig.node().summary("duplicates"), 0);
  EXPECT_EQ(rig.node().lines("cmd"),
            (std::vector<std::string>{"identify node 0x12 -> ID 12345678 REV 03 14.10.2013",
                                      "open node 0x12 password 3B383636883235 -> opened"}));
}

INSTANTIATE_TEST_SUITE_P(Shapes, FullRun,
                         ::testing::Values(Shape::tcp_client, Shape::tcp_listener, Shape::pty,
                                           Shape::pty_link, Shape::udp, Shape::udp_broadcast),
                         [](const auto& info) { return shape_name(info.param); });

// The three address forms of a command frame, each reaching a node that expects it.
TEST(AddressForms, EachFormReachesItsNode) {
  struct Case {
    const char* boot_address;
    const char* node_address;
    const char* logged;
  } cases[] = {
      {"-n0x12345678", "0x12345678", "identify node 0x92345678"},
      {"-n0xAB", "0xAB", "identify node 0xAB"},  // short form, address byte above 0x7F
      {"-n0x7FFFFF", "0x7FFFFF", "identify node 0xFF"},
      {"-n-256", "0x55", "identify node none"},  // no address part: every node answers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.boot_address);
    Rig rig(Shape::tcp_client, {"--seed", "3", "--node", c.node_address});
    const BootResult run = rig.run_boot({c.boot_address, "-f0x12300000", "-v", demo_image()});
    rig.node().stop();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, first_line(run.output) + success_output(rig, 14, 16, 0));
    ASSERT_FALSE(rig.node().lines("cmd").empty());
    EXPECT_EQ(rig.node().lines("cmd")[0].rfind(c.logged, 0), 0u) << rig.node().lines("cmd")[0];
  }
}

// Without a family no command is sent: the records go straight out, without statistics.
// Standard input is /dev/null here, as in a build pipeline.
TEST(NoFamily, DownloadsWithoutIdentifyOrOpen) {
  Rig rig(Shape::tcp_client, {"--seed", "4"});
  const BootResult run = rig.start_boot({demo_image()}, false)->finish();
  rig.node().stop();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, first_line(run.output) + rig.connect_text() + "Download Memory..." +
                            progress(14) + "Ok  \n");
  EXPECT_EQ(rig.node().summary("commands"), 0);
  EXPECT_EQ(rig.node().records(), image_records(demo_image()));
}

// Identify replies cut short: the fields they lack print as zeros.
TEST(ShortIdentify, MissingFieldsPrintAsZero) {
  struct Case {
    const char* length;
    const char* identity;
  } cases[] = {
      {"9", "ID:CAFE0042, REV:7A 31.12.2127 "},
      {"6", "ID:CAFE0042, REV:7A 00.00.0000 "},
      {"5", "ID:CAFE0042, REV:00 00.00.0000 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Rig rig(Shape::tcp_client, {"--id", "0xCAFE0042", "--rev", "0x7A", "--date", "31.12.2127",
                                "--identify-length", c.length});
    const BootResult run = rig.run_boot({"-n1", "-f0xCAF00000", demo_image()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, first_line(run.output) + rig.connect_text() + "Check Device..." +
                              c.identity + "Ok\nOpen ISP...Ok\nDownload Memory..." + progress(14) +
                              "Ok  \n");
  }
}

}  // namespace
}  // namespace e2e
