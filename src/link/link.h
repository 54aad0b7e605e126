// Link selection and the receive ring every reply scan reads through.
#pragma once
#include <cstdint>

enum class LinkMode : uint8_t { serial = 0, network = 1 };

constexpr uint32_t RING_SIZE = 512;
constexpr uint32_t RING_MASK = RING_SIZE - 1;

struct ReceiveRing {
  uint8_t data[RING_SIZE];
  uint32_t write_index;
  uint32_t read_index;
};

extern LinkMode link_mode;
extern ReceiveRing receive_ring;

// What the link layer needs of a transport. The serial and network links are the real
// ones; tests put a scripted one in place with link_set_transport.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one frame or record the way the link requires (serial: ninth-bit sequence).
  virtual bool send(const uint8_t* bytes, uint32_t count) = 0;
  // Takes exactly one byte from the link into *dst; false on silence (the link's wait)
  // or on a fault that loses the byte.
  virtual bool receive_byte(uint8_t* dst) = 0;
  // The link's clock in microseconds, for the bounds of scans and waits; a scripted link
  // keeps its own so that tests need not sleep.
  virtual uint64_t now_us();
};

void link_set_transport(Transport* transport);

// Opens the link that options.port_spec names and seeds rand() from elapsed_us().
bool link_open();

// Next byte from the ring, refilling it one byte from the transport when it is empty.
bool link_read_byte(uint8_t* out);

// The transport's clock (a steady clock when there is none).
uint64_t link_now_us();

// Sends a frame or record on the open link.
bool link_send(const uint8_t* bytes, uint32_t count);

// Tests: back to the state at process start (serial mode, empty ring, no transport).
void link_reset();
