// How an endpoint text is read: transport, host part and port part.
#include <gtest/gtest.h>

#include "link/net.h"

namespace {

struct EndpointCase {
  const char* text;
  bool tcp;
  uint32_t host;
  uint32_t port;         // as parse_port returns it; the openers keep the low 16 bits
  bool readable = true;  // host_readable: a host that is no address is refused
};

void PrintTo(const EndpointCase& c, std::ostream* os) {
  *os << c.text;
}

class EndpointText : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointText, Reads) {
  const EndpointCase& c = GetParam();
  EXPECT_EQ(endpoint_is_tcp(c.text), c.tcp);
  EXPECT_EQ(parse_host(c.text), c.host);
  EXPECT_EQ(parse_port(c.text), c.port);
  EXPECT_EQ(host_readable(c.text), c.readable);
}

// clang-format off
const EndpointCase kForms[] = {
    {"192.168.1.20:5000",  false, 0xC0A80114, 5000},
    {"192.168.1.20:5000t", true,  0xC0A80114, 5000},
    {"192.168.1.20:5000T", true,  0xC0A80114, 5000},
    {"10.0.0.1",           false, 0x0A000001, 0},      // no ':' means port 0
    {":7000",              false, 0,          7000},   // local endpoint
    {":7000t",             true,  0,          7000},   // listener
    {":0x10",              false, 0,          16},     // hexadecimal
    {":0X1f",              false, 0,          31},
    {":010",               false, 0,          8},      // octal
    {":09",                false, 0,          0},      // octal stops at the 9
    {"1.2.3.4:65537",      false, 0x01020304, 65537},  // the openers keep the low 16 bits
    {"1.2.3.4:80xyz",      false, 0x01020304, 80},     // stops after the digits
    {"1.2.3.4:",           false, 0x01020304, 0},
    {"1.2.3.4:5:6",        false, 0x01020304, 5},      // the first ':' counts
    {"t1.2.3.4:80",        true,  0xFFFFFFFF, 80, false},  // a 't' spoils the host
    {"node:80",            false, 0xFFFFFFFF, 80, false},  // names are not resolved
    {"gateway:80",         true,  0xFFFFFFFF, 80, false},  // and a 't' in one means TCP
    {"192.168.1.256:5000", false, 0xFFFFFFFF, 5000, false},  // a typo is no broadcast
    {"1.2.3.4.5:9",        false, 0xFFFFFFFF, 9, false},
    {"1..2:9",             false, 0xFFFFFFFF, 9, false},
    {"255.255.255.255:9",  false, 0xFFFFFFFF, 9},      // the all-ones address itself
    {"0xffffffff:9",       false, 0xFFFFFFFF, 9},      // in any numeric form
    {"255.255.65535:9",    false, 0xFFFFFFFF, 9},
    {"0377.0377.0377.0377", false, 0xFFFFFFFF, 0},
    {"127.1:9",            false, 0x7F000001, 9},      // short numeric forms
    {"0.0.0.0:9",          false, 0,          9},      // host 0 is a local endpoint
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Forms, EndpointText, ::testing::ValuesIn(kForms));

TEST(EndpointText, NoText) {
  EXPECT_FALSE(endpoint_is_tcp(nullptr));
  EXPECT_EQ(parse_host(nullptr), 0u);
  EXPECT_EQ(parse_port(nullptr), 0u);
}

}  // namespace
