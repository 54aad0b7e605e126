// boot.exe, the Windows build, under Wine against the Linux node: it must download the same
// way and print the same bytes as the Linux boot. scripts/win_test.sh names the program in
// WINE_BOOT_EXE and prepares the prefix in WINEPREFIX; without them these tests skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/version.h"
#include "e2e_support.h"

namespace e2e {
namespace {

const std::string kIdentity = "ID:12345678, REV:03 14.10.2013 ";

std::string skip_reason() {
  if (BootCommand::wine().prefix.empty()) return "WINE_BOOT_EXE is not set";
  if (std::getenv("WINEPREFIX") == nullptr) return "WINEPREFIX is not set";
  return "";
}

// A rig whose boot is the Windows one, or the Linux one for the comparison.
struct Side {
  Side(Shape shape, const std::vector<std::string>& node_args, bool windows)
      : rig(shape, node_args) {
    linked = rig.use_boot(windows ? BootCommand::wine() : BootCommand::native());
  }
  Rig rig;
  bool linked;
};

// The output with the link's own text (its port differs from rig to rig) taken out.
std::string without_connect(const Rig& rig, const std::string& output) {
  const std::string connect = rig.connect_text();
  std::string text = output;
  if (!connect.empty()) {
    const size_t at = text.find(connect);
    if (at != std::string::npos) text.erase(at, connect.size());
  }
  return text;
}

class WineRun : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    if (!skip_reason().empty()) GTEST_SKIP() << skip_reason();
  }
};

// The whole demo download, by boot.exe and by boot, each against its own node.
TEST_P(WineRun, DownloadsLikeTheLinuxBuildByteForByte) {
  const std::vector<Bytes> image = image_records(demo_image());
  const std::vector<std::string> args = {"-n0x12", "-p3B383636883235", "-f0x12300000", "-v",
                                         demo_image().string()};
  std::string outputs[2];
  for (bool windows : {true, false}) {
    SCOPED_TRACE(windows ? "boot.exe" : "boot");
    Side side(GetParam(), {"--seed", "11", "--node", "0x12"}, windows);
    ASSERT_TRUE(side.linked) << "no COM port could be linked to the node's pty";
    const BootResult run = side.rig.run_boot(args);
    side.rig.node().stop();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, first_line(run.output) + side.rig.connect_text() + "Check Device..." +
                              kIdentity + "Ok\nOpen ISP...Ok\nDownload Memory..." +
                              progress(image.size()) + "Ok  \nTransaction: all=16, err=0\n");
    EXPECT_EQ(side.rig.node().records(), image);
    outputs[windows ? 0 : 1] = without_connect(side.rig, run.output);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

// The retry loop of a record the node never takes ends on a key press (a byte in the pipe
// that is boot.exe's standard input), with "Error" over the counter.
TEST_P(WineRun, KeyPressEndsTheRetries) {
  Side side(GetParam(), {"--seed", "2", "--never-ack", "3"}, true);
  ASSERT_TRUE(side.linked);
  auto boot = side.rig.start_boot({"-n0x12", "-f0x12300000", "-v", demo_image().string()});
  ASSERT_TRUE(side.rig.node().wait_for_lines("dup", 2, Seconds(20)));
  boot->press_key();
  const BootResult run = boot->finish(Seconds(30));
  side.rig.node().stop();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, first_line(run.output) + side.rig.connect_text() + "Check Device..." +
                            kIdentity + "Ok\nOpen ISP...Ok\nDownload Memory..." + progress(3) +
                            "Error\n");
}

INSTANTIATE_TEST_SUITE_P(Wine, WineRun,
                         ::testing::Values(Shape::tcp_client, Shape::tcp_listener, Shape::pty),
                         [](const auto& info) { return shape_name(info.param); });

class WineText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!skip_reason().empty()) GTEST_SKIP() << skip_reason();
  }
  static BootResult run(const BootCommand& command, const std::vector<std::string>& args) {
    return BootProcess(args, true, "", command).finish(Seconds(30));
  }
};

// Runs that end before any link: the same bytes and status from both builds.
TEST_F(WineText, EarlyEndsPrintTheSameBytes) {
  const std::vector<std::vector<std::string>> cases = {
      {"-X"},                               // the usage text
      {"-?"},                               // asked for
      {"-0"},                               // no such port
      {"-1.2.3.4:5:6:7:8:9:10:11:12:13t"},  // endpoint text too long
      {"-10.0.0.256:5000"},                 // a host that is no address
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const BootResult windows = run(BootCommand::wine(), args);
    const BootResult linux_run = run(BootCommand::native(), args);
    EXPECT_EQ(windows.output, linux_run.output);
    EXPECT_EQ(windows.status, linux_run.status);
    EXPECT_NE(windows.output.find('\n'), std::string::npos);
    EXPECT_EQ(windows.output.find('\r'), std::string::npos);
  }
}

// A device path is the POSIX build's extension; boot.exe names ports by number only, and
// must not try to open whatever the path names (over and over, as ports are retried).
TEST_F(WineText, DevicePathIsABadOption) {
  const BootResult run_result = run(BootCommand::wine(), {"-/dev/null", "-v"});
  EXPECT_EQ(run_result.status, 1);
  EXPECT_EQ(run_result.output,
            first_line(run_result.output) +
                "Invoke:\nboot <-COMNUM> <-nNADDR> <-pPSW> <-fFAMILY> <-verbose> <bootfile>\n");
}

// A silent node: five identifies, then the same failure text from both builds.
TEST_F(WineText, SilentNodeFailsTheSameWay) {
  std::string outputs[2];
  for (bool windows : {true, false}) {
    Side side(Shape::tcp_client, {"--silent"}, windows);
    const BootResult result = side.rig.run_boot({"-n0x12", "-f0x12300000", demo_image().string()});
    side.rig.node().stop();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(side.rig.node().lines("cmd").size(), 5u);
    outputs[windows ? 0 : 1] = without_connect(side.rig, result.output);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], first_line(outputs[0]) + "Check Device...Error\n");
}

// boot.exe built with TITLE, CMDLINE and BOOTFILE resources: given only the link, it shows
// its own title, applies its built-in options and downloads its built-in image.
TEST_F(WineText, BuiltInResourcesRunTheWholeJob) {
  const char* tailored = std::getenv("WINE_TAILORED_EXE");
  if (tailored == nullptr || *tailored == '\0') GTEST_SKIP() << "WINE_TAILORED_EXE is not set";
  BootCommand command = BootCommand::wine();
  command.prefix.back() = tailored;
  Side side(Shape::tcp_client, {"--seed", "5", "--node", "0x12"}, true);
  side.rig.use_boot(command);
  const BootResult run = side.rig.run_boot({});
  side.rig.node().stop();
  const std::vector<Bytes> image = image_records(demo_image());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.rfind("Line 3 loader - boot " BOOT_VERSION " (c) the boot authors 2026-", 0),
            0u)
      << run.output;
  EXPECT_EQ(run.output, first_line(run.output) + side.rig.connect_text() + "Check Device..." +
                            kIdentity + "Ok\nOpen ISP...Ok\nDownload Memory..." +
                            progress(image.size()) + "Ok  \nTransaction: all=16, err=0\n");
  EXPECT_EQ(side.rig.node().records(), image);
}

}  // namespace
}  // namespace e2e
