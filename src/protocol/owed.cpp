#include "protocol/owed.h"

#include <algorithm>

#include "link/console.h"
#include "link/link.h"
#include "protocol/txn.h"

namespace {

// One link wait: what a silent scan has cost.
constexpr uint64_t LINK_WAIT_US = 100000;

struct Owed {
  AnswerShape shape;
  uint32_t sends = 0;  // of the command or record in progress
  uint32_t answers = 0;
  uint64_t first_send_us = 0;
  uint64_t slowest_us = 0;  // longest time from a first send to its answer, this run
};

Owed owed;

// Replies to an earlier command land here, never over the payload being sent.
uint8_t scratch[256];
uint32_t scratch_length;

ScanEnd scan_for(const AnswerShape& shape, bool into_payload) {
  if (shape.kind == AnswerShape::Kind::record)
    return scan_record_reply(shape.extra_reply_bytes, *shape.table);
  if (into_payload) return scan_reply_for(shape.seed, shape.code, payload_buffer, &payload_length);
  return scan_reply_for(shape.seed, shape.code, scratch, &scratch_length);
}

bool all_answered() {
  return owed.answers >= owed.sends;
}

// Counts an answer; one that came late, or after a resend, also teaches how slow the node
// may be (measured from the first send, since which send it answers is unknown).
void take_answer(bool late) {
  if (owed.answers < owed.sends) ++owed.answers;
  if (late || owed.sends > 1)
    owed.slowest_us = std::max(owed.slowest_us, link_now_us() - owed.first_send_us);
}

// Reads until the owed answers have come (or, with `first_only`, the first of them), the
// line has been quiet for the quiet time, or a key is pressed. A babbling line never falls
// quiet: it is given up on after the quiet time or the scan bound, whichever is longer.
LateAnswer settle(bool into_payload, bool first_only) {
  const uint64_t quiet_us = owed_quiet_us();
  const uint64_t start = link_now_us();
  uint64_t quiet = 0;
  for (;;) {
    if (key_pressed()) return LateAnswer::key;
    switch (scan_for(owed.shape, into_payload)) {
      case ScanEnd::accepted:
        take_answer(true);
        if (first_only) return LateAnswer::taken;
        if (all_answered()) return LateAnswer::none;
        quiet = 0;
        break;
      case ScanEnd::silent:
        // Bytes that made no answer end a quiet stretch; the wait that followed them starts one.
        quiet = receive_ring.write_index == 0 ? quiet + LINK_WAIT_US : LINK_WAIT_US;
        if (quiet >= quiet_us) return LateAnswer::none;
        break;
      case ScanEnd::overrun:
        quiet = 0;
        if (link_now_us() - start >= std::max(quiet_us, SCAN_BOUND_US)) return LateAnswer::none;
        break;
    }
  }
}

}  // namespace

bool owed_begin(const AnswerShape& next) {
  if (owed.shape.kind != AnswerShape::Kind::none && !all_answered() &&
      settle(false, false) == LateAnswer::key)
    return false;
  owed.shape = next;
  owed.sends = 0;
  owed.answers = 0;
  return true;
}

void owed_sent() {
  if (owed.sends++ == 0) owed.first_send_us = link_now_us();
}

void owed_answered() {
  take_answer(false);
}

LateAnswer owed_wait() {
  if (owed.shape.kind == AnswerShape::Kind::none || all_answered()) return LateAnswer::none;
  return settle(true, true);
}

uint64_t owed_quiet_us() {
  return std::clamp(2 * owed.slowest_us, QUIET_MIN_US, QUIET_MAX_US);
}

void owed_reset() {
  owed = Owed{};
}
