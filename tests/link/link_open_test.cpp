// Link selection from the port text, and what link_open prints on the network link.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/options.h"
#include "link/console.h"
#include "link/link.h"
#include "link/net.h"
#include "link/serial.h"
#include "link/serial_device.h"
#include "net_test_support.h"
#include "support/key_pipe.h"

namespace {

using namespace nettest;

// A port that opens at once and stays silent; it only remembers which device was asked for.
class FakeSerialDevice : public SerialDevice {
 public:
  std::vector<std::string> opened;

  bool open(const char* path) override {
    opened.push_back(path);
    return true;
  }
  void close() override {}
  bool apply(Parity) override { return true; }
  bool set_timeouts() override { return true; }
  int write(const uint8_t*, uint32_t count) override { return static_cast<int>(count); }
  bool drain(uint32_t) override { return true; }
  int read_byte(uint8_t*) override { return 0; }
  bool take_line_errors(uint32_t* flags) override {
    *flags = 0;
    return true;
  }
  bool purge() override { return true; }
  bool reset(const char*) override { return false; }
};

class LinkOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    options_reset();
    link_reset();
    net_reset();
    serial_reset();
    console_reset();
    serial_set_device(&device);
  }
  void TearDown() override {
    serial_set_device(nullptr);
    serial_reset();
    net_reset();
    link_reset();
    options_reset();
    console_reset();
  }

  // link_open on `port_spec`, with what it printed.
  bool open(const std::string& port_spec, std::string* printed = nullptr) {
    port_text = port_spec;
    options.port_spec = port_text.c_str();
    testing::internal::CaptureStdout();
    bool opened = link_open();
    std::string output = testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = output;
    return opened;
  }

  FakeSerialDevice device;
  std::string port_text;
};

struct SerialCase {
  const char* port_text;
  bool opens;
};

class SerialSelection : public LinkOpen, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialSelection, NumbersSelectTheSerialLink) {
  const SerialCase& c = GetParam();
  std::string printed;
  EXPECT_EQ(open(c.port_text, &printed), c.opens);
  EXPECT_EQ(link_mode, LinkMode::serial);
  EXPECT_EQ(device.opened.size(), c.opens ? 1u : 0u);  // a bad number opens nothing
  EXPECT_EQ(printed, "");
}

INSTANTIATE_TEST_SUITE_P(
    PortTexts, SerialSelection,
    ::testing::Values(SerialCase{"1", true}, SerialCase{"3abc", true}, SerialCase{" 256", true},
                      SerialCase{"0", false}, SerialCase{"257", false}, SerialCase{"-3", false},
                      SerialCase{"COM3", false}, SerialCase{"abc", false}, SerialCase{"", false},
                      // Beyond int's range: no port, not a wrapped one.
                      SerialCase{"4294967297", false}, SerialCase{"-4294967295", false},
                      SerialCase{"99999999999999999999", false}));

TEST_F(LinkOpen, DefaultPortTextIsCom1AndTrailingLettersAreIgnored) {
  ASSERT_TRUE(open(options.port_spec));  // the default
  ASSERT_TRUE(open("1"));
  ASSERT_TRUE(open("3"));
  ASSERT_TRUE(open("3abc"));
  ASSERT_EQ(device.opened.size(), 4u);
  EXPECT_EQ(device.opened[0], device.opened[1]);
  EXPECT_NE(device.opened[1], device.opened[2]);
  EXPECT_EQ(device.opened[2], device.opened[3]);
}

TEST_F(LinkOpen, DevicePathsSelectTheSerialLinkEvenWithDotsAndColons) {
  ASSERT_TRUE(open("/dev/serial/by-id/usb-FTDI_1.0:if00"));
  EXPECT_EQ(link_mode, LinkMode::serial);
  ASSERT_EQ(device.opened.size(), 1u);
  EXPECT_EQ(device.opened[0], "/dev/serial/by-id/usb-FTDI_1.0:if00");
}

TEST_F(LinkOpen, DotOrColonSelectsTheNetworkLink) {
  uint16_t port = free_port(SOCK_DGRAM);
  for (std::string text :
       {"127.0.0.1:" + std::to_string(port), ":" + std::to_string(port), std::string("127.1")}) {
    net_reset();
    std::string printed;
    EXPECT_TRUE(open(text, &printed)) << text;
    EXPECT_EQ(link_mode, LinkMode::network) << text;
    EXPECT_EQ(printed, "Connect..." + text + "\n");
  }
  EXPECT_TRUE(device.opened.empty());
}

TEST_F(LinkOpen, NetworkLinkCarriesTheLinkSends) {
  Fd listener = tcp_listener("127.0.0.1");
  std::string text = "127.0.0.1:" + std::to_string(local_port(listener.get())) + "t";
  std::string printed;
  ASSERT_TRUE(open(text, &printed));
  EXPECT_EQ(printed, "Connect..." + text + "\n");
  Fd peer = accept_within(listener.get(), 1000);
  ASSERT_GE(peer.get(), 0);

  const uint8_t frame[] = {0x33, 0x44};
  EXPECT_TRUE(link_send(frame, 2));
  EXPECT_EQ(receive(peer.get(), 1000), "\x33\x44");
  send_all(peer.get(), "\x99");
  uint8_t byte = 0;
  EXPECT_TRUE(link_read_byte(&byte));
  EXPECT_EQ(byte, 0x99);
}

TEST_F(LinkOpen, ListenerPrintsTheAcceptedPeer) {
  KeyPipe keys;
  uint16_t port = free_port(SOCK_STREAM);
  Fd client;
  std::thread connector([&] { client = connect_when_listening("127.0.0.1", port); });
  std::string printed;
  bool opened = open(":" + std::to_string(port) + "t", &printed);
  connector.join();
  ASSERT_TRUE(opened);
  EXPECT_EQ(printed, "Connect...127.0.0.1:" + std::to_string(local_port(client.get())) + "\n");
}

TEST_F(LinkOpen, FailedConnectPrintsOnlyTheSystemTextAfterTheLabel) {
  uint16_t port = free_port(SOCK_STREAM);
  std::string printed;
  EXPECT_FALSE(open("127.0.0.1:" + std::to_string(port) + "t", &printed));
  EXPECT_EQ(link_mode, LinkMode::network);
  EXPECT_EQ(printed, "Connect..." + system_error_text(ERR_CONNREFUSED));
}

TEST_F(LinkOpen, KeyPressDuringTheConnectionWaitPrintsOnlyTheLabel) {
  KeyPipe keys;
  keys.press();
  std::string printed;
  EXPECT_FALSE(open(":" + std::to_string(free_port(SOCK_STREAM)) + "t", &printed));
  EXPECT_EQ(printed, "Connect...");
}

TEST_F(LinkOpen, EndpointTextsLongerThan31CharactersAreRefused) {
  uint16_t port = free_port(SOCK_DGRAM);
  char text[40];
  // ":0x" and zeros up to 31 characters in all still name `port`.
  std::snprintf(text, sizeof text, ":0x%028x", port);
  ASSERT_EQ(std::strlen(text), 31u);
  std::string printed;
  EXPECT_TRUE(open(text, &printed));
  EXPECT_EQ(printed, "Connect..." + std::string(text) + "\n");

  net_reset();
  std::snprintf(text, sizeof text, ":0x%029x", port);
  EXPECT_FALSE(open(text, &printed));
  EXPECT_EQ(printed, "Connect...");
  Fd probe = bound_socket(SOCK_DGRAM, "0.0.0.0", port);  // nothing took the port
}

TEST_F(LinkOpen, HostThatIsNoAddressIsRefusedBeforeTheLabel) {
  for (const char* text : {"192.168.1.256:5000", "gateway:5000t", "1.2.3.4.5:5000"}) {
    SCOPED_TRACE(text);
    std::string printed;
    EXPECT_FALSE(open(text, &printed));
    EXPECT_EQ(printed, "");
  }
}

}  // namespace
