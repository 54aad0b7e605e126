// The restart of a port's USB device, over a made-up sysfs tree shaped like the kernel's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "link/console.h"
#include "link/serial_posix.h"

namespace {

namespace fs = std::filesystem;

class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/boot-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root = name;
    const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1";
    // The host's root hub, and two devices on it: a USB serial adapter and a modem (ACM).
    attribute(usb + "/idVendor", "1d6b");
    attribute(usb + "/authorized", "1");
    attribute(usb + "/1-2/idVendor", "0403");
    attribute(usb + "/1-2/authorized", "1");
    attribute(usb + "/1-2/1-2:1.0/authorized", "1");  // interfaces have a switch too
    fs::create_directories(root + "/" + usb + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0");
    attribute(usb + "/1-3/idVendor", "2341");
    attribute(usb + "/1-3/authorized", "1");
    attribute(usb + "/1-3/1-3:1.0/authorized", "1");
    fs::create_directories(root + "/devices/platform/serial8250");
    fs::create_directories(root + "/class/tty");

    // As the kernel lays it out: the class entry links into the device tree.
    link("class/tty/ttyUSB0", "../../" + usb + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0");
    link(usb + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0/device", "../../../ttyUSB0");
    entry("ttyACM0", "../../../" + usb + "/1-3/1-3:1.0");
    entry("ttyS4", "../../../devices/platform/serial8250");
    fs::create_directories(root + "/class/tty/tty1");  // a virtual terminal: no device
    entry("ttyUSB9", "../../../devices/unplugged");    // left dangling by a device going
  }
  void TearDown() override { fs::remove_all(root); }

  void attribute(const std::string& path, const std::string& value) {
    fs::create_directories(fs::path(root + "/" + path).parent_path());
    std::ofstream(root + "/" + path) << value;
  }
  void link(const std::string& path, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), (root + "/" + path).c_str()), 0) << path;
  }
  void entry(const std::string& name, const std::string& device) {
    fs::create_directories(root + "/class/tty/" + name);
    link("class/tty/" + name + "/device", device);
  }
  std::string read(const std::string& path) {
    std::ifstream in(root + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string switches() {
    const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1";
    return read(usb + "/authorized") + " " + read(usb + "/1-2/authorized") + " " +
           read(usb + "/1-2/1-2:1.0/authorized") + " " + read(usb + "/1-3/authorized") + " " +
           read(usb + "/1-3/1-3:1.0/authorized");
  }

  std::string root;
};

// Each restart writes 0 then 1 to the device's switch (one store per write; in a plain
// file they show up one after the other).
TEST_F(FakeSysfs, UsbPortsRestartTheirDeviceOthersAreNotFound) {
  struct Case {
    const char* dev_path;
    bool found;
    const char* switches_after;
  };
  const Case cases[] = {
      {"/dev/ttyUSB0", true, "1 01 1 1 1"}, {"/dev/ttyACM0", true, "1 1 1 01 1"},
      {"/dev/ttyS4", false, "1 1 1 1 1"},   {"/dev/tty1", false, "1 1 1 1 1"},
      {"/dev/ttyUSB9", false, "1 1 1 1 1"}, {"/dev/ttyUSB1", false, "1 1 1 1 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serial_restart_tty(root.c_str(), c.dev_path), c.found) << c.dev_path;
    EXPECT_EQ(switches(), c.switches_after) << c.dev_path;
    TearDown();  // a fresh tree for the next case
    SetUp();
  }
}

TEST_F(FakeSysfs, LinkedDevicePathIsFollowedToItsTty) {
  fs::create_directories(root + "/dev/serial/by-id");
  attribute("dev/ttyUSB0", "");
  link("dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "../../ttyUSB0");
  EXPECT_TRUE(serial_restart_tty(root.c_str(),
                                 (root + "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0").c_str()));
  EXPECT_EQ(switches(), "1 01 1 1 1");
}

TEST_F(FakeSysfs, UnlistableTtyClassEndsTheProcess) {
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        console_reset();
        serial_restart_tty((root + "/missing").c_str(), "/dev/ttyUSB0");
      },
      testing::ExitedWithCode(1), "^\nSetupDiGetClassDevs Error No such file or directory\n$");
}

TEST_F(FakeSysfs, UnresolvablePortDeviceEndsTheProcess) {
  entry("ttyLOOP", "device");  // links to itself
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        console_reset();
        serial_restart_tty(root.c_str(), "/dev/ttyLOOP");
      },
      testing::ExitedWithCode(1),
      "^\nSetupDiOpenDevRegKey Error Too many levels of symbolic links\n$");
}

}  // namespace
