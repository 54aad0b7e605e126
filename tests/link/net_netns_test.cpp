// The UDP client shapes and broadcast detection, between two private network namespaces
// joined by a veth pair (a client binds the port it sends to, so it needs a second host).
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <memory>
#include <string>

#include "link/console.h"
#include "link/net.h"
#include "net_test_support.h"

namespace {

using namespace nettest;

uint32_t host_order(const char* dotted) {
  return ntohl(inet_addr(dotted));
}

class NetNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; UDP client shapes untested";
    a = std::make_unique<Netns>("a");
    b = std::make_unique<Netns>("b");
    if (!a->ok() || !b->ok())
      GTEST_SKIP() << "cannot create network namespaces (ip netns add refused)";
    std::string id = std::to_string(getpid());
    va = "bva" + id;
    if (!Netns::run("ip link add name " + va + " netns " + a->name() + " type veth peer name bvb" +
                    id + " netns " + b->name()))
      GTEST_SKIP() << "cannot create a veth pair between network namespaces";
    ASSERT_TRUE(a->ip("addr add 10.201.0.1/24 dev " + va));
    ASSERT_TRUE(a->ip("link set " + va + " up"));
    ASSERT_TRUE(b->ip("addr add 10.201.0.2/24 dev bvb" + id));
    ASSERT_TRUE(b->ip("link set bvb" + id + " up"));
    ASSERT_TRUE(a->wait_until_up(va));
    ASSERT_TRUE(b->wait_until_up("bvb" + id));
    net_reset();
    console_reset();
  }
  void TearDown() override { net_reset(); }

  bool open(const std::string& text) {
    char buffer[ENDPOINT_TEXT_SIZE] = {};
    std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
    return net_open(buffer);
  }

  std::string read(uint32_t count) {
    std::string bytes(count, '\0');
    if (!net_read(reinterpret_cast<uint8_t*>(bytes.data()), &count)) return "!";
    bytes.resize(count);
    return bytes;
  }

  bool send(const std::string& bytes) {
    return net_send(reinterpret_cast<const uint8_t*>(bytes.data()),
                    static_cast<uint32_t>(bytes.size()));
  }

  Fd socket_in_b(const char* host, uint16_t port) {
    InNetns in_b(*b);
    return bound_socket(SOCK_DGRAM, host, port);
  }

  std::unique_ptr<Netns> a, b;
  std::string va;
};

TEST_F(NetNamespaces, UdpUnicastClientTalksOnlyToItsRemote) {
  Fd node = socket_in_b("10.201.0.2", 7001);
  Fd stranger = socket_in_b("10.201.0.2", 7009);
  InNetns in_a(*a);
  ASSERT_TRUE(open("10.201.0.2:7001"));

  ASSERT_TRUE(send("frame"));
  sockaddr_in from{};
  EXPECT_EQ(receive(node.get(), 1000, &from), "frame");
  EXPECT_EQ(from.sin_addr.s_addr, inet_addr("10.201.0.1"));
  EXPECT_EQ(ntohs(from.sin_port), 7001);  // sent from the port it sends to

  send_to(stranger.get(), "noise", "10.201.0.1", 7001);  // not the connected remote
  send_to(node.get(), "reply", "10.201.0.1", 7001);
  EXPECT_EQ(read(5), "reply");
  EXPECT_EQ(read(1), "");
}

TEST_F(NetNamespaces, UdpBroadcastClientSendsToTheAddressAndHearsAnyone) {
  Fd node = socket_in_b("0.0.0.0", 7002);
  Fd other = socket_in_b("10.201.0.2", 7010);
  InNetns in_a(*a);
  ASSERT_TRUE(open("10.201.0.255:7002"));

  ASSERT_TRUE(send("hello all"));
  sockaddr_in from{};
  EXPECT_EQ(receive(node.get(), 1000, &from), "hello all");
  EXPECT_EQ(ntohs(from.sin_port), 7002);

  send_to(other.get(), "me too", "10.201.0.1", 7002);  // nothing is connected
  EXPECT_EQ(read(6), "me too");
}

TEST_F(NetNamespaces, BroadcastAddressesOfActiveInterfaces) {
  std::string id = std::to_string(getpid());
  ASSERT_TRUE(a->ip("addr add 10.202.0.1/16 brd 10.202.3.3 dev " + va));
  ASSERT_TRUE(a->ip("link add name bvc" + id + " type veth peer name bvd" + id));
  ASSERT_TRUE(a->ip("addr add 10.203.0.1/24 dev bvc" + id));  // left down
  InNetns in_a(*a);

  struct Case {
    const char* addr;
    bool broadcast;
  } cases[] = {
      {"10.201.0.255", true},  // address with all host bits set
      {"10.201.0.1", false},   // the interface's own address
      {"10.201.0.0", false},
      {"10.202.3.3", true},        // the broadcast address the interface reports
      {"10.202.255.255", true},    // and the directed one all the same
      {"10.203.0.255", false},     // interface down
      {"127.255.255.255", false},  // loopback cannot broadcast
      {"255.255.255.255", false},
      {"224.0.0.1", false},  // multicast is no broadcast
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_broadcast_address(host_order(c.addr)), c.broadcast) << c.addr;

  ASSERT_TRUE(a->ip("link set bvc" + id + " up"));
  EXPECT_TRUE(is_broadcast_address(host_order("10.203.0.255")));
}

// The interface list has room for 10 IPv4 entries (loopback is the first here); later ones
// are cut off rather than ending the run.
TEST_F(NetNamespaces, InterfaceListIsCutAfterTenEntries) {
  for (int n = 1; n <= 11; ++n)
    ASSERT_TRUE(a->ip("addr add 10.210." + std::to_string(n) + ".1/24 brd + dev " + va));
  InNetns in_a(*a);
  // Entries: 127.0.0.1, 10.201.0.1, then 10.210.1.1 ... 10.210.11.1.
  for (int n = 1; n <= 11; ++n) {
    std::string addr = "10.210." + std::to_string(n) + ".255";
    EXPECT_EQ(is_broadcast_address(host_order(addr.c_str())), n <= 8) << addr;
  }
}

// Runs in the death-test child, where creating a socket is refused: the interface query
// has nothing to ask the system with.
void query_without_sockets() {
  dup2(2, 1);  // the report goes to stdout; let the death test see it
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    std::exit(2);
  is_broadcast_address(host_order("10.0.0.255"));
  std::exit(0);
}

TEST(NetInterfaceQuery, FailureEndsTheProcess) {
  console_reset();
  EXPECT_EXIT(query_without_sockets(), ::testing::ExitedWithCode(1), std::strerror(EACCES));
}

}  // namespace
