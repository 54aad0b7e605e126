// How a reply scan ends, the bound that ends one on a link that never falls silent, and the
// slide both scans make through the receive ring.
#pragma once
#include <cstdint>

#include "link/link.h"

enum class ScanEnd : uint8_t {
  accepted,  // a valid reply
  silent,    // the link brought nothing within its wait (or failed)
  overrun,   // bytes kept coming past the bound without a valid reply
};

// Far longer than any reply found in normal use takes (a reply behind 700 bytes of noise
// takes a quarter of this at 28800 baud), short enough that a key press still ends a run
// on a babbling link within a second or so.
constexpr uint64_t SCAN_BOUND_US = 1000000;

// Counts rejected candidates and looks at the clock only every 64 of them, from the first
// on: a reply found at once costs no clock reading at all.
class ScanBound {
 public:
  bool passed() {
    if ((++rejected_ & 63) != 1) return false;
    const uint64_t now = link_now_us();
    if (rejected_ == 1) {
      since_ = now;
      return false;
    }
    return now - since_ >= SCAN_BOUND_US;
  }

 private:
  uint32_t rejected_ = 0;
  uint64_t since_ = 0;
};

// One candidate reply, read from the ring's read index on.
enum class Candidate : uint8_t { accepted, rejected, silent };

// Empties the ring and tries every received byte as a reply's start in turn: after a
// rejected candidate the read index backs up to one past its start, so bytes already taken
// from the link are replayed from the ring. `read_candidate()` returns a Candidate.
template <class ReadCandidate>
ScanEnd slide_scan(ReadCandidate read_candidate) {
  ReceiveRing& ring = receive_ring;
  ring.write_index = 0;
  uint32_t start = 0;
  ScanBound bound;
  for (;;) {
    ring.read_index = start;
    start = (start + 1) & RING_MASK;
    switch (read_candidate()) {
      case Candidate::accepted:
        return ScanEnd::accepted;
      case Candidate::silent:
        return ScanEnd::silent;
      case Candidate::rejected:
        if (bound.passed()) return ScanEnd::overrun;
        break;
    }
  }
}
