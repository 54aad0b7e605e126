#include "protocol/download.h"

#include <cstdio>
#include <cstring>

#include "link/console.h"
#include "link/link.h"
#include "protocol/byte_table.h"
#include "protocol/owed.h"
#include "protocol/txn.h"

namespace {

constexpr uint8_t NO_REPLY_BYTE = 0xFF;  // line idle; never the first byte of a reply

// Each entry is K masked as byte N of a frame whose first byte is c (step c + 1): the
// node acknowledges a record with K unmasked at N places after the first reply byte.
constexpr uint8_t check_entry(uint32_t n, uint32_t k, uint32_t c) {
  return static_cast<uint8_t>(((MASK_INIT + n * (c + 1)) & 0xFF) ^ k);
}
constexpr uint8_t check_5(uint32_t c) {
  return check_entry(4, 0x0C, c);
}
constexpr uint8_t check_9(uint32_t c) {
  return check_entry(5, 0xB3, c);
}
constexpr uint8_t check_other(uint32_t c) {
  return check_entry(5, 0x4C, c);
}

struct RecordClass {
  uint32_t extra_reply_bytes;
  const ReplyCheckTable* table;
};

RecordClass record_class(uint32_t length) {
  if (length == 5) return {4, &reply_check_5};
  if (length == 9) return {5, &reply_check_9};
  return {5, &reply_check_other};
}

uint32_t progress_count;

// The number and as many backspaces as it has digits (four up to 9999, more after it), in
// one write.
void print_counter(uint32_t count) {
  char text[24];
  const int digits = std::snprintf(text, 11, "%04u", count);
  std::memset(text + digits, '\b', static_cast<size_t>(digits));
  std::fwrite(text, 1, 2 * static_cast<size_t>(digits), stdout);
}

}  // namespace

const ReplyCheckTable reply_check_5 = {BYTE_TABLE_255(check_5)};
const ReplyCheckTable reply_check_9 = {BYTE_TABLE_255(check_9)};
const ReplyCheckTable reply_check_other = {BYTE_TABLE_255(check_other)};

uint8_t bit_reverse(uint8_t b) {
  uint32_t v = b;
  return static_cast<uint8_t>(
      ((((v * 0x802u) & 0x22110u) | ((v * 0x8020u) & 0x88440u)) * 0x10101u) >> 16);
}

// A candidate acknowledgement: any first byte but 0xFF, and the byte N places after it.
ScanEnd scan_record_reply(uint32_t extra_reply_bytes, const ReplyCheckTable& table) {
  return slide_scan([&] {
    uint8_t first;
    if (!link_read_byte(&first)) return Candidate::silent;
    if (first == NO_REPLY_BYTE) return Candidate::rejected;
    uint8_t last = first;
    for (uint32_t i = 0; i < extra_reply_bytes; ++i)
      if (!link_read_byte(&last)) return Candidate::silent;
    return last == table[first] ? Candidate::accepted : Candidate::rejected;
  });
}

bool boot_image_valid(const uint8_t* image, uint32_t size) {
  uint32_t position = 0;
  while (position < size) {
    uint32_t length = bit_reverse(image[position]);
    // The serial send marks a record's first body byte, so an empty record has none to
    // send; a record running past the end would be read out of bounds.
    if (length == 0 || length > size - position - 1) return false;
    position += 1 + length;
  }
  return true;
}

bool send_record(const uint8_t* body, uint32_t count, uint32_t extra_reply_bytes,
                 const ReplyCheckTable& table) {
  ++txn_counters.txn_all;
  bool ok = count != 0 && link_send(body, count);
  if (ok) {
    owed_sent();
    ok = scan_record_reply(extra_reply_bytes, table) == ScanEnd::accepted;
    if (ok) owed_answered();
  }
  if (!ok) ++txn_counters.txn_err;
  return ok;
}

bool download_image(uint8_t* image, uint32_t size) {
  // A broken image is refused whole: half of it flashed is worse than none.
  if (!boot_image_valid(image, size)) return false;
  progress_count = 0;
  uint32_t position = 0;
  uint32_t remaining = size;
  while (remaining != 0) {
    uint32_t length = bit_reverse(image[position]);
    uint8_t* body = &image[position + 1];
    // Decoded once, in place: every retry sends the same bytes.
    for (uint32_t i = 0; i < length; ++i) body[i] = bit_reverse(body[i]);
    ++progress_count;
    print_counter(progress_count);
    RecordClass record = record_class(length);
    if (!owed_begin({AnswerShape::Kind::record, 0, 0, record.extra_reply_bytes, record.table}))
      return false;
    // No retry limit: only a key press, noticed after a failed attempt, gives up. An
    // acknowledgement that comes late still acknowledges this record.
    while (!send_record(body, length, record.extra_reply_bytes, *record.table)) {
      if (key_pressed()) return false;
      const LateAnswer late = owed_wait();
      if (late == LateAnswer::taken) break;
      if (late == LateAnswer::key) return false;
    }
    position += 1 + length;
    remaining -= 1 + length;
  }
  return true;
}
