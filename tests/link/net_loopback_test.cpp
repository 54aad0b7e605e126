// The network link against real sockets on the loopback interface.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "link/console.h"
#include "link/link.h"
#include "link/net.h"
#include "net_test_support.h"
#include "support/key_pipe.h"

namespace {

using namespace nettest;
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class NetLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    net_reset();
    link_reset();
    console_reset();
  }
  void TearDown() override {
    net_reset();
    link_reset();
    console_reset();
  }

  // Opens `text` (copied into an endpoint buffer) and returns what the buffer holds after.
  bool open(const std::string& text, std::string* after = nullptr) {
    char buffer[ENDPOINT_TEXT_SIZE] = {};
    std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
    bool opened = net_open(buffer);
    if (after != nullptr) *after = buffer;
    return opened;
  }

  bool send(const std::string& bytes) {
    return net_send(reinterpret_cast<const uint8_t*>(bytes.data()),
                    static_cast<uint32_t>(bytes.size()));
  }

  // One net_read of `count` bytes; "!" when it fails.
  std::string read(uint32_t count) {
    std::string bytes(count, '\0');
    if (!net_read(reinterpret_cast<uint8_t*>(bytes.data()), &count)) return "!";
    bytes.resize(count);
    return bytes;
  }

  // Bytes through the link's transport, the way link_read_byte takes them.
  std::string transport_read(int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) {
      uint8_t byte = 0;
      if (!net_transport().receive_byte(&byte)) return bytes + "!";
      bytes += static_cast<char>(byte);
    }
    return bytes;
  }

  bool transport_send(const std::string& bytes) {
    return net_transport().send(reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<uint32_t>(bytes.size()));
  }
};

// --- TCP client ------------------------------------------------------------------------

TEST_F(NetLoopback, TcpClientConnectsAndCarriesBytesBothWays) {
  Fd listener = tcp_listener("127.0.0.1");
  std::string text = "127.0.0.1:" + std::to_string(local_port(listener.get())) + "t";
  std::string after;
  ASSERT_TRUE(open(text, &after));
  EXPECT_EQ(after, text);  // a client keeps its text
  Fd peer = accept_within(listener.get(), 1000);
  ASSERT_GE(peer.get(), 0);

  EXPECT_TRUE(send("\x55\x01\x02"));
  EXPECT_EQ(receive(peer.get(), 1000), "\x55\x01\x02");
  send_all(peer.get(), "reply");
  EXPECT_EQ(read(5), "reply");
}

TEST_F(NetLoopback, TcpClientRefusedFailsWithSystemText) {
  uint16_t port = free_port(SOCK_STREAM);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(open("127.0.0.1:" + std::to_string(port) + "t"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), system_error_text(ERR_CONNREFUSED));
  EXPECT_FALSE(send("x"));  // nothing is left half-open to send on
}

// A gateway that closes or resets its connection (it restarted) is connected to again:
// the failure is reported once, and the frame goes out on the new connection.
TEST_F(NetLoopback, TcpClientConnectsAgainAfterALostConnection) {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_DFL);  // a send into the dead connection must not kill us
#endif
  struct Case {
    const char* name;
    bool read_first;  // the loss is seen by a read (else by the send or the discard before it)
    bool reset;       // the peer resets instead of closing
  };
  const Case cases[] = {
      {"close seen by a read", true, false},
      {"reset seen by a read", true, true},
      {"close seen before a send", false, false},
      {"reset seen by the send", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Fd listener = tcp_listener("127.0.0.1");
    const std::string text = "127.0.0.1:" + std::to_string(local_port(listener.get())) + "t";
    ASSERT_TRUE(open(text));
    Fd peer = accept_within(listener.get(), 5000);
    ASSERT_GE(peer.get(), 0);
    send_all(peer.get(), "ab");
    EXPECT_EQ(read(1), "a");
    if (c.reset) abort_connection(peer.get());
    peer.reset();

    testing::internal::CaptureStdout();
    if (c.read_first) {
      EXPECT_EQ(read(1), "b");  // bytes received before the loss are still handed out
      EXPECT_EQ(read(1), "!");
    }
    EXPECT_TRUE(transport_send("frame"));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output, "\nError " + text + " " + system_error_text(ERR_CONNRESET)) << output;
    Fd again = accept_within(listener.get(), 5000);
    ASSERT_GE(again.get(), 0);
    EXPECT_EQ(receive(again.get(), 5000), "frame");
    send_all(again.get(), "re");
    EXPECT_EQ(transport_read(2), "re");
  }
}

// While the gateway is down the connection is tried again every 100 ms, reported once,
// until the gateway is back or a key is pressed.
TEST_F(NetLoopback, TcpClientWaitsForTheGatewayToComeBack) {
  KeyPipe keys;
  // Address reuse from the start: the connections it accepts pass it on, or their
  // TIME_WAIT would keep the port from the gateway that comes back.
  std::optional<Fd> listener(tcp_listener_on("127.0.0.1", 0));
  const uint16_t port = local_port(listener->get());
  const std::string text = "127.0.0.1:" + std::to_string(port) + "t";
  ASSERT_TRUE(open(text));
  accept_within(listener->get(), 5000).reset();
  listener.reset();  // the gateway is gone: connections are refused

  std::thread restart([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    listener.emplace(tcp_listener_on("127.0.0.1", port));
  });
  testing::internal::CaptureStdout();
  const bool sent = transport_send("frame");
  const std::string output = testing::internal::GetCapturedStdout();
  restart.join();
  EXPECT_TRUE(sent) << output;
  EXPECT_EQ(output, "\nError " + text + " " + system_error_text(ERR_CONNRESET) +
                        system_error_text(ERR_CONNREFUSED));
  Fd again = accept_within(listener->get(), 5000);
  EXPECT_EQ(receive(again.get(), 5000), "frame");

  // Down again, and a key gives up: the send fails.
  again.reset();
  listener.reset();
  keys.press();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(transport_send("frame"));
  testing::internal::GetCapturedStdout();
}

// --- TCP listener ----------------------------------------------------------------------

TEST_F(NetLoopback, ListenerAcceptsAndRewritesTextToPeer) {
  KeyPipe keys;
  uint16_t port = free_port(SOCK_STREAM);
  Fd client;
  std::thread connector([&] { client = connect_when_listening("127.0.0.1", port); });
  std::string after;
  bool opened = open(":" + std::to_string(port) + "t", &after);
  connector.join();
  ASSERT_TRUE(opened);
  ASSERT_GE(client.get(), 0);
  EXPECT_EQ(after, "127.0.0.1:" + std::to_string(local_port(client.get())));

  send_all(client.get(), "hello");
  EXPECT_EQ(read(5), "hello");
  EXPECT_TRUE(send("back"));
  EXPECT_EQ(receive(client.get(), 1000), "back");
}

TEST_F(NetLoopback, ListenerIsUsedAgainAndTheOldConnectionClosed) {
  KeyPipe keys;
  uint16_t port = free_port(SOCK_STREAM);
  std::string text = ":" + std::to_string(port) + "t";
  Fd first;
  std::thread connector([&] { first = connect_when_listening("127.0.0.1", port); });
  ASSERT_TRUE(open(text));
  connector.join();

  Fd second = connect_when_listening("127.0.0.1", port);  // queued on the same listener
  ASSERT_GE(second.get(), 0);
  ASSERT_TRUE(open(text));
  char byte = 0;
  ASSERT_TRUE(readable(first.get(), 1000));
  EXPECT_EQ(recv(first.get(), &byte, 1, 0), 0);  // the replaced connection was closed
  EXPECT_TRUE(send("2"));
  EXPECT_EQ(receive(second.get(), 1000), "2");
}

// A listener whose gateway went away waits for it to connect again.
TEST_F(NetLoopback, ListenerWaitsForTheGatewayAgainAfterALostConnection) {
  KeyPipe keys;
  uint16_t port = free_port(SOCK_STREAM);
  const std::string text = ":" + std::to_string(port) + "t";
  Fd first;
  std::thread connector([&] { first = connect_when_listening("127.0.0.1", port); });
  ASSERT_TRUE(open(text));
  connector.join();
  first.reset();

  Fd second;
  std::thread reconnector([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    second = connect_when_listening("127.0.0.1", port);
  });
  testing::internal::CaptureStdout();
  EXPECT_EQ(read(1), "!");
  const std::string output = testing::internal::GetCapturedStdout();
  reconnector.join();
  EXPECT_EQ(output, "\nError " + text + " " + system_error_text(ERR_CONNRESET));
  ASSERT_GE(second.get(), 0);
  EXPECT_TRUE(send("2"));
  EXPECT_EQ(receive(second.get(), 5000), "2");
}

TEST_F(NetLoopback, KeyPressedBeforeTheWaitFailsTheListener) {
  KeyPipe keys;
  keys.press();
  std::string text = ":" + std::to_string(free_port(SOCK_STREAM)) + "t";
  std::string after;
  testing::internal::CaptureStdout();
  auto start = Clock::now();
  EXPECT_FALSE(open(text, &after));
  EXPECT_LT(ms_since(start), 500);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(after, text);
}

TEST_F(NetLoopback, KeyPressEndsTheWaitWhichDoesNotSpin) {
  KeyPipe keys;
  std::string text = ":" + std::to_string(free_port(SOCK_STREAM)) + "t";
  // Timed from before the presser starts, so the open cannot seem to end before the key.
  double cpu_start = process_cpu_ms();
  auto start = Clock::now();
  std::thread presser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    keys.press();
  });
  bool opened = open(text);
  long long waited = ms_since(start);
  double cpu_ms = process_cpu_ms() - cpu_start;
  presser.join();
  EXPECT_FALSE(opened);
  EXPECT_GE(waited, 290);
  EXPECT_LT(waited, 1500);
  EXPECT_LT(cpu_ms, waited / 3.0) << "the connection wait keeps a core busy";
}

TEST_F(NetLoopback, ListenerPortInUseFailsWithSystemText) {
  Fd other = tcp_listener("127.0.0.1");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(open(":" + std::to_string(local_port(other.get())) + "t"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), system_error_text(ERR_ADDRINUSE));
}

TEST_F(NetLoopback, ListenerReopensItsPortRightAfterAClosedConnection) {
  KeyPipe keys;
  uint16_t port = free_port(SOCK_STREAM);
  std::string text = ":" + std::to_string(port) + "t";
  Fd client;
  std::thread connector([&] { client = connect_when_listening("127.0.0.1", port); });
  ASSERT_TRUE(open(text));
  connector.join();
  net_reset();  // this side closes first, as at the end of a run: the port lingers
  client.reset();

  std::thread again([&] { client = connect_when_listening("127.0.0.1", port); });
  testing::internal::CaptureStdout();
  bool reopened = open(text);
  std::string output = testing::internal::GetCapturedStdout();
  again.join();
  EXPECT_TRUE(reopened) << output;
}

// --- UDP -------------------------------------------------------------------------------

TEST_F(NetLoopback, UdpBoundReceivesFromAnyoneAndCannotSend) {
  uint16_t port = free_port(SOCK_DGRAM);
  ASSERT_TRUE(open(":" + std::to_string(port)));
  Fd sender = bound_socket(SOCK_DGRAM, "127.0.0.1", 0);
  send_to(sender.get(), "dgram", "127.0.0.1", port);
  EXPECT_EQ(read(5), "dgram");

  testing::internal::CaptureStdout();
  EXPECT_FALSE(send("frame"));  // no destination
  std::string output = testing::internal::GetCapturedStdout();
#ifdef _WIN32
  // Windows calls a datagram socket without a peer unconnected; Wine passes the host's
  // "destination required" on as an invalid argument.
  EXPECT_TRUE(is_system_error_text(output, {ERR_NOTCONN, ERR_DESTADDRREQ, WSAEINVAL})) << output;
#else
  EXPECT_EQ(output, system_error_text(ERR_DESTADDRREQ));
#endif
}

TEST_F(NetLoopback, PortAbove65535KeepsItsLow16Bits) {
  uint16_t port = free_port(SOCK_DGRAM);
  ASSERT_TRUE(open(":" + std::to_string(port + 65536)));
  Fd sender = bound_socket(SOCK_DGRAM, "127.0.0.1", 0);
  send_to(sender.get(), "p", "127.0.0.1", port);
  EXPECT_EQ(read(1), "p");
}

TEST_F(NetLoopback, SilentLinkReadsNothingAfterAbout100ms) {
  ASSERT_TRUE(open(":" + std::to_string(free_port(SOCK_DGRAM))));
  auto start = Clock::now();
  EXPECT_EQ(read(1), "");  // true with a count of 0
  long long waited = ms_since(start);
  EXPECT_GE(waited, 95);
  EXPECT_LT(waited, 1000);

  start = Clock::now();
  EXPECT_EQ(read(0), "");  // nothing asked: no wait at all
  EXPECT_LT(ms_since(start), 50);
}

TEST_F(NetLoopback, SilentLinkFailsTheRingReadWithIndicesUnchanged) {
  ASSERT_TRUE(open(":" + std::to_string(free_port(SOCK_DGRAM))));
  link_set_transport(&net_transport());
  receive_ring.write_index = 5;
  receive_ring.read_index = 5;
  uint8_t byte = 0;
  auto start = Clock::now();
  EXPECT_FALSE(link_read_byte(&byte));
  EXPECT_GE(ms_since(start), 95);
  EXPECT_EQ(receive_ring.write_index, 5u);
  EXPECT_EQ(receive_ring.read_index, 5u);
}

TEST_F(NetLoopback, LeftoverBytesOfADatagramComeBeforeTheNext) {
  uint16_t port = free_port(SOCK_DGRAM);
  ASSERT_TRUE(open(":" + std::to_string(port)));
  Fd sender = bound_socket(SOCK_DGRAM, "127.0.0.1", 0);
  send_to(sender.get(), "abc", "127.0.0.1", port);
  send_to(sender.get(), "de", "127.0.0.1", port);
  EXPECT_EQ(read(2), "ab");
  EXPECT_EQ(read(2), "cd");  // the rest of the first, then a new receive
  EXPECT_EQ(read(1), "e");
}

// The buffer takes what fits of an over-long datagram; only its tail is lost, and quietly.
TEST_F(NetLoopback, DatagramLongerThanTheBufferFillsItAndLosesOnlyItsTail) {
  uint16_t port = free_port(SOCK_DGRAM);
  ASSERT_TRUE(open(":" + std::to_string(port)));
  Fd sender = bound_socket(SOCK_DGRAM, "127.0.0.1", 0);
  std::string big(RX_BUFFER_SIZE + 100, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  send_to(sender.get(), big, "127.0.0.1", port);
  send_to(sender.get(), "next", "127.0.0.1", port);

  testing::internal::CaptureStdout();
  std::string head = read(RX_BUFFER_SIZE);
  EXPECT_EQ(head.size(), RX_BUFFER_SIZE) << head.substr(0, 80);
  EXPECT_TRUE(head == big.substr(0, RX_BUFFER_SIZE)) << "not the datagram's head";
  EXPECT_EQ(read(4), "next");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A unicast client towards 127.0.0.1 binds the port it sends to, so it hears itself: its own
// earlier datagrams then play the stale replies.
TEST_F(NetLoopback, UdpStaleDatagramsAreDiscardedBeforeASend) {
  uint16_t port = free_port(SOCK_DGRAM);
  ASSERT_TRUE(open("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(send("old1"));
  EXPECT_EQ(transport_read(1), "o");  // "ld1" stays in the receive buffer
  ASSERT_TRUE(send("old2"));          // queued on the socket
  ASSERT_TRUE(send("old3"));

  ASSERT_TRUE(transport_send("new"));
  EXPECT_EQ(transport_read(3), "new");
  EXPECT_EQ(transport_read(1), "!");  // and nothing else was left
}

// --- Discarding before a send on TCP -----------------------------------------------------

class NetTcpPeer : public NetLoopback {
 protected:
  void SetUp() override {
    NetLoopback::SetUp();
    listener = tcp_listener("127.0.0.1");
    ASSERT_TRUE(open("127.0.0.1:" + std::to_string(local_port(listener.get())) + "t"));
    peer = accept_within(listener.get(), 1000);
    ASSERT_GE(peer.get(), 0);
  }
  Fd listener;
  Fd peer;
};

TEST_F(NetTcpPeer, StaleBytesAreDiscardedBeforeASend) {
  send_all(peer.get(), "ack1");
  EXPECT_EQ(transport_read(1), "a");  // "ck1" stays in the receive buffer
  send_all(peer.get(), "ack1-dup");   // a late duplicate, queued on the socket

  ASSERT_TRUE(transport_send("record2"));
  EXPECT_EQ(receive(peer.get(), 1000), "record2");
  send_all(peer.get(), "ack2");
  EXPECT_EQ(transport_read(4), "ack2");
}

TEST_F(NetTcpPeer, NothingPendingLeavesTheExchangeAlone) {
  ASSERT_TRUE(transport_send("cmd"));
  EXPECT_EQ(receive(peer.get(), 1000), "cmd");
  send_all(peer.get(), "re");
  EXPECT_EQ(transport_read(2), "re");
}

}  // namespace
