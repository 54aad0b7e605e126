/*
 * Keeps the link mode, the receive ring and the active transport that every link call goes
 * through. link_read_byte serves bytes from the ring and asks the transport for one more byte only
 * when the ring is empty. link_send and link_now_us forward to the transport, giving failure or a
 * steady clock when none is set. link_reset clears all three.
 */
#include <chrono>
#include <cstring>

#include "link/link.h"

LinkMode link_mode = LinkMode::serial;
ReceiveRing receive_ring{};

namespace {
Transport* active_transport = nullptr;

uint64_t steady_now_us() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}
}  // namespace

uint64_t Transport::now_us() {
  return steady_now_us();
}

void link_set_transport(Transport* transport) {
  active_transport = transport;
}

uint64_t link_now_us() {
  return active_transport != nullptr ? active_transport->now_us() : steady_now_us();
}

bool link_read_byte(uint8_t* out) {
  ReceiveRing& ring = receive_ring;
  if (ring.read_index == ring.write_index) {
    // Only an empty ring touches the link; replays after a back-up cost nothing.
    if (active_transport == nullptr ||
        !active_transport->receive_byte(&ring.data[ring.write_index]))
      return false;
    // The mask wraps the index because RING_SIZE is a power of two, so 511 + 1 becomes 0.
    ring.write_index = (ring.write_index + 1) & RING_MASK;
  }
  *out = ring.data[ring.read_index];
  ring.read_index = (ring.read_index + 1) & RING_MASK;
  return true;
}

bool link_send(const uint8_t* bytes, uint32_t count) {
  return active_transport != nullptr && active_transport->send(bytes, count);
}

void link_reset() {
  link_mode = LinkMode::serial;
  std::memset(&receive_ring, 0, sizeof receive_ring);
  active_transport = nullptr;
}
