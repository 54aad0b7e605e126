// How a reply scan ends, and the bound that ends one on a link that never falls silent.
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
