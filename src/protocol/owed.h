// Answers the node may still owe. An acknowledgement names no record and a reply names no
// attempt, so an answer that comes after its attempt gave up would be taken as the answer
// to whatever goes out next. Nothing goes out, then, while an answer may still come: after
// a failed attempt the line is read until every send has been answered or it has been
// quiet for long enough, and an answer that comes in that time is still taken for its own
// command or record.
#pragma once
#include <cstdint>

#include "protocol/download.h"

// What an answer to the command or record in progress looks like.
struct AnswerShape {
  enum class Kind : uint8_t { none, command, record };
  Kind kind = Kind::none;
  uint8_t seed = 0;                // command: CRC seed (the node address's low byte)
  uint8_t code = 0;                // command: the code the reply echoes
  uint32_t extra_reply_bytes = 0;  // record
  const ReplyCheckTable* table = nullptr;
};

// Quiet the line must keep before a resend: the link's wait, or twice the slowest answer
// seen in this run, up to a cap beyond which an answer counts as lost. Before the next
// command or record, after a resend, it must also outlast the time the first answer took.
constexpr uint64_t QUIET_MIN_US = 100000;
constexpr uint64_t QUIET_MAX_US = 2000000;

// A new command or record begins. What the previous one still owes is waited out first;
// false when a key press ended that wait.
bool owed_begin(const AnswerShape& next);
// One more send of the command or record in progress.
void owed_sent();
// Its scan accepted an answer.
void owed_answered();

enum class LateAnswer : uint8_t { taken, none, key };
// After a failed attempt, before the next send: waits for the answers the command or
// record in progress still owes. `taken`: one came, and it answers this command (its reply
// is in payload_buffer) or acknowledges this record; `none`: nothing owed, or the line
// stayed quiet; `key`: a key press ended the wait.
LateAnswer owed_wait();

// The quiet a send now waits for, in microseconds (tests and figures).
uint64_t owed_quiet_us();
// Tests: nothing owed, nothing learned.
void owed_reset();
