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
  // When its first answer came after a resend: which send it answered is unknown.
  uint64_t first_answer_us = 0;
  uint64_t slowest_us = 0;  // longest time a node has been seen to take for an answer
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

void learn(uint64_t took_us) {
  owed.slowest_us = std::max(owed.slowest_us, took_us);
}

// Counts an answer. One that came late to a single send shows how slow the node is; the
// first one after a resend is only remembered, since it may answer either send.
void take_answer(bool late) {
  if (owed.answers < owed.sends) ++owed.answers;
  if (owed.sends == 1 && late) learn(link_now_us() - owed.first_send_us);
  if (owed.sends > 1 && owed.answers == 1) owed.first_answer_us = link_now_us();
}

// After a resend the node may owe one more answer. A node that was slow (not one whose
// first answer was lost) sends it about as long after the first answer as that one took
// after the first send: the line must stay quiet that long, and a wait more.
uint64_t quiet_after_resend_us() {
  if (owed.first_answer_us == 0) return owed_quiet_us();
  return std::clamp(owed.first_answer_us - owed.first_send_us + QUIET_MIN_US, owed_quiet_us(),
                    QUIET_MAX_US);
}

// Reads until the owed answers have come (or, with `first_only`, the first of them), the
// line has been quiet for `quiet_us`, or a key is pressed. A babbling line never falls
// quiet: it is given up on after the quiet time or the scan bound, whichever is longer.
LateAnswer settle(bool into_payload, bool first_only, uint64_t quiet_us) {
  const uint64_t start = link_now_us();
  uint64_t quiet = 0;
  for (;;) {
    if (key_pressed()) return LateAnswer::key;
    switch (scan_for(owed.shape, into_payload)) {
      case ScanEnd::accepted:
        take_answer(true);
        if (first_only) return LateAnswer::taken;
        // The answer owed to the resend came: the first answer was the first send's, and
        // its time is how slow the node is. (With a single send, take_answer learned it.)
        if (owed.first_answer_us != 0) learn(owed.first_answer_us - owed.first_send_us);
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
      settle(false, false, quiet_after_resend_us()) == LateAnswer::key)
    return false;
  owed.shape = next;
  owed.sends = 0;
  owed.answers = 0;
  owed.first_answer_us = 0;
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
  return settle(true, true, owed_quiet_us());
}

uint64_t owed_quiet_us() {
  return std::clamp(2 * owed.slowest_us, QUIET_MIN_US, QUIET_MAX_US);
}

void owed_reset() {
  owed = Owed{};
}
