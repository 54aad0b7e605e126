// Broadcast detection from the Windows interface list, real and scripted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link/console.h"
#include "link/net.h"
#include "net_test_support.h"

// The import slot every call of WSAIoctl goes through; a test points it elsewhere.
extern "C" int(WSAAPI* __imp_WSAIoctl)(SOCKET, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD,
                                       LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE);

namespace {

using namespace nettest;

uint32_t host_order(const char* dotted) {
  return ntohl(inet_addr(dotted));
}

sockaddr_gen ipv4(const char* dotted) {
  sockaddr_gen addr{};
  addr.AddressIn.sin_family = AF_INET;
  addr.AddressIn.sin_addr.s_addr = inet_addr(dotted);
  return addr;
}

INTERFACE_INFO entry(u_long flags, const char* addr, const char* mask, const char* broadcast) {
  INTERFACE_INFO info{};
  info.iiFlags = flags;
  info.iiAddress = ipv4(addr);
  info.iiNetmask = ipv4(mask);
  info.iiBroadcastAddress = ipv4(broadcast);
  return info;
}

// What the scripted interface query hands out, and what it was asked.
struct ScriptedList {
  std::vector<INTERFACE_INFO> entries;
  int error = 0;  // fail every query with this code
  std::vector<DWORD> rooms;
};
ScriptedList* script = nullptr;

int WSAAPI scripted_ioctl(SOCKET, DWORD code, LPVOID, DWORD, LPVOID out, DWORD room, LPDWORD bytes,
                          LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
  if (code != SIO_GET_INTERFACE_LIST) {
    WSASetLastError(WSAEOPNOTSUPP);
    return SOCKET_ERROR;
  }
  script->rooms.push_back(room);
  const DWORD size = static_cast<DWORD>(script->entries.size() * sizeof(INTERFACE_INFO));
  if (script->error != 0 || size > room) {
    WSASetLastError(script->error != 0 ? script->error : WSAEFAULT);
    return SOCKET_ERROR;
  }
  if (size > 0) std::memcpy(out, script->entries.data(), size);
  *bytes = size;
  return 0;
}

// Puts the scripted query in place of the system's for the scope.
class ScriptedQuery {
 public:
  explicit ScriptedQuery(ScriptedList* list) {
    script = list;
    VirtualProtect(&__imp_WSAIoctl, sizeof(void*), PAGE_READWRITE, &protection_);
    saved_ = __imp_WSAIoctl;
    __imp_WSAIoctl = scripted_ioctl;
  }
  ~ScriptedQuery() {
    __imp_WSAIoctl = saved_;
    script = nullptr;
  }

 private:
  DWORD protection_ = 0;
  decltype(__imp_WSAIoctl) saved_ = nullptr;
};

class NetInterfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    net_reset();
    console_reset();
  }
  void TearDown() override { net_reset(); }
};

constexpr u_long UP_BROADCAST = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;

TEST_F(NetInterfaces, BroadcastAddressesOfActiveInterfaces) {
  ScriptedList list;
  list.entries = {
      entry(IFF_UP | IFF_LOOPBACK | IFF_MULTICAST, "127.0.0.1", "255.0.0.0", "255.255.255.255"),
      entry(UP_BROADCAST, "10.201.0.1", "255.255.255.0", "255.255.255.255"),
      entry(UP_BROADCAST, "10.202.0.1", "255.255.0.0", "10.202.3.3"),
      entry(IFF_BROADCAST | IFF_MULTICAST, "10.203.0.1", "255.255.255.0", "10.203.0.255"),
      entry(IFF_UP | IFF_POINTTOPOINT, "10.204.0.1", "255.255.255.0", "10.204.0.255"),
  };
  ScriptedQuery query(&list);
  struct Case {
    const char* addr;
    bool broadcast;
  } cases[] = {
      {"10.201.0.255", true},      // address with all host bits set
      {"255.255.255.255", true},   // what an active broadcast interface reports
      {"10.201.0.1", false},       // the interface's own address
      {"10.201.0.0", false},       //
      {"10.202.3.3", true},        // another reported broadcast address
      {"10.202.255.255", true},    // and the directed one all the same
      {"10.203.0.255", false},     // interface down
      {"10.204.0.255", false},     // interface that cannot broadcast
      {"127.255.255.255", false},  // loopback cannot broadcast
      {"127.0.0.1", false},        //
      {"224.0.0.1", false},        // multicast is no broadcast
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_broadcast_address(host_order(c.addr)), c.broadcast) << c.addr;
  // Every query has room for exactly ten entries.
  EXPECT_THAT(list.rooms, testing::Each(10 * 76u));
}

// A machine with more interfaces than the room: the first ten decide, the run goes on.
TEST_F(NetInterfaces, InterfaceListIsCutAfterTenEntries) {
  ScriptedList list;
  for (int n = 1; n <= 12; ++n) {
    std::string addr = "10.210." + std::to_string(n) + ".1";
    list.entries.push_back(entry(UP_BROADCAST, addr.c_str(), "255.255.255.0", "0.0.0.0"));
  }
  ScriptedQuery query(&list);
  for (int n = 1; n <= 12; ++n) {
    std::string addr = "10.210." + std::to_string(n) + ".255";
    EXPECT_EQ(is_broadcast_address(host_order(addr.c_str())), n <= 10) << addr;
  }
}

// In the child of a death test: what the tool prints is what the test sees (it looks at
// stderr).
void watch_stdout() {
  std::fflush(stdout);
  _dup2(_fileno(stderr), _fileno(stdout));
  console_reset();
}

TEST(NetInterfacesDeathTest, FailedQueryEndsTheProcess) {
  struct Case {
    const char* what;
    int error;
    size_t entries;
  } cases[] = {
      {"query refused", WSAENETDOWN, 1},
      {"no room even for all", WSAEFAULT, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          watch_stdout();
          ScriptedList list;
          list.entries.resize(c.entries);
          list.error = c.error;
          ScriptedQuery query(&list);
          is_broadcast_address(host_order("10.0.0.255"));
        },
        testing::ExitedWithCode(1), testing::Eq(system_error_text(c.error)))
        << c.what;
  }
}

// The system's own list, asked with and without an open link (the query then needs a
// socket of its own). Only looked up: nothing is sent anywhere.
TEST_F(NetInterfaces, SystemListAnswersByTheSameRules) {
  INTERFACE_INFO infos[10];
  DWORD bytes = 0;
  Fd probe = new_socket(SOCK_DGRAM);
  ASSERT_EQ(WSAIoctl(probe.get(), SIO_GET_INTERFACE_LIST, nullptr, 0, infos, sizeof infos, &bytes,
                     nullptr, nullptr),
            0)
      << last_error_text();
  std::vector<INTERFACE_INFO> list(infos, infos + bytes / sizeof(INTERFACE_INFO));
  bool loopback_seen = false;
  for (const INTERFACE_INFO& i : list)
    loopback_seen |= i.iiAddress.AddressIn.sin_addr.s_addr == inet_addr("127.0.0.1");
  EXPECT_TRUE(loopback_seen);

  for (bool with_link : {false, true}) {
    net_reset();
    if (with_link) {
      char text[ENDPOINT_TEXT_SIZE];
      std::snprintf(text, sizeof text, ":%u", free_port(SOCK_DGRAM));
      ASSERT_TRUE(net_open(text));
    }
    EXPECT_FALSE(is_broadcast_address(host_order("127.0.0.1"))) << with_link;
    for (const INTERFACE_INFO& i : list) {
      if ((i.iiFlags & (IFF_UP | IFF_BROADCAST)) != (IFF_UP | IFF_BROADCAST)) continue;
      uint32_t own = ntohl(i.iiAddress.AddressIn.sin_addr.s_addr);
      uint32_t directed = own | ~ntohl(i.iiNetmask.AddressIn.sin_addr.s_addr);
      uint32_t reported = ntohl(i.iiBroadcastAddress.AddressIn.sin_addr.s_addr);
      EXPECT_TRUE(is_broadcast_address(directed)) << with_link << " " << std::hex << directed;
      if (reported != own) {
        EXPECT_TRUE(is_broadcast_address(reported)) << with_link << " " << std::hex << reported;
      }
    }
  }
}

}  // namespace
