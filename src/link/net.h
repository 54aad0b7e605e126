// Network link: UDP or TCP to a gateway that carries the node's bytes.
#pragma once
#include <cstdint>

#include "link/link.h"

constexpr uint32_t RX_BUFFER_SIZE = 8192;
constexpr uint32_t RECEIVE_WAIT_US = 100000;
constexpr uint32_t ENDPOINT_TEXT_SIZE = 32;

// Endpoint text rules (portable).
bool endpoint_is_tcp(const char* text);
uint32_t parse_host(const char* text);  // host byte order; 0 for none or a leading ':'
uint32_t parse_port(const char* text);  // number after the first ':', automatic base
// False when the host part is not an address inet_addr can read (a typo, a name): its
// failure value would otherwise broadcast to 255.255.255.255.
bool host_readable(const char* text);

// `text` has room for ENDPOINT_TEXT_SIZE bytes; a listener rewrites it to "addr:port".
bool net_open(char* text);
bool net_send(const uint8_t* bytes, uint32_t count);
bool net_read(uint8_t* dst, uint32_t* count);
bool is_broadcast_address(uint32_t addr);
// Drops bytes received and not yet read, buffered or queued on the socket, so a late
// reply to an earlier send cannot answer the next one.
void net_discard_pending();

Transport& net_transport();
// Tests: close everything and forget the link.
void net_reset();
