// The node's side of the bootloader wire protocol: decoding command frames, encoding reply
// frames and record acknowledgements. Written on its own, without the tool's protocol code,
// so that a mistake in one side shows up as a disagreement instead of passing silently.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bootnode {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t FRAME_MASK_START = 0x63;
constexpr uint8_t FRAME_DATA_MARK = 0x02;
constexpr uint8_t FRAME_ADDRESS_MARK = 0x1B;
constexpr uint8_t FRAME_LONG_FLAG = 0x80;
constexpr uint8_t CODE_OPEN = 0;
constexpr uint8_t CODE_IDENTIFY = 1;

// Dallas/Maxim CRC-8, shifted bit by bit (no table), from `seed`.
uint8_t crc8_bitwise(uint8_t seed, const uint8_t* bytes, size_t count);

// Mask of byte n (n >= 1) of a frame whose step is `step`.
inline uint8_t frame_mask(uint8_t step, size_t n) {
  return static_cast<uint8_t>(FRAME_MASK_START + n * step);
}

// Bit i of the result is bit 7 - i of `b`.
uint8_t reverse_bits(uint8_t b);

enum class AddressForm { none, short_form, long_form };

struct CommandFrame {
  uint8_t step = 0;
  AddressForm form = AddressForm::none;
  // Address bytes as sent, most significant first: one byte in the short form, four (the
  // first with the long-form flag) in the long form.
  uint32_t address = 0;
  uint8_t seed = 0;  // CRC start: the address's low byte, 0 without an address
  Bytes payload;     // command code first
};

// Decodes `count` bytes as exactly one command frame: header, length, CRC all hold.
bool decode_command(const uint8_t* bytes, size_t count, CommandFrame* out);

// Builds a command frame the way the tool must; for tests and for poking a node by hand.
// `node_address` 0xFFFFFF00 means no address part.
Bytes encode_command(uint32_t node_address, uint8_t step, const Bytes& payload);

// Builds a reply frame; `step` is any value but 0.
Bytes encode_reply(uint8_t step, uint8_t seed, const Bytes& payload);

// How far the bytes received so far go towards a command frame.
enum class UnitShape {
  need_more,  // could still become a command frame: too short to tell
  command,    // exactly one valid command frame
  record,     // cannot be a command frame: a raw record (or noise)
};
UnitShape classify_unit(const uint8_t* bytes, size_t count);

// The reply a record of body length `length` needs: 1 + extra bytes, the last one checked.
struct RecordClass {
  size_t extra;   // bytes after the first
  uint8_t check;  // the value the last byte unmasks to
};
RecordClass record_class(size_t length);

// The value the last byte of an acknowledgement with first byte `first` must carry.
uint8_t ack_check_byte(RecordClass cls, uint8_t first);

// Result of replaying the tool's reply scan over a finite stream of bytes.
struct ScanResult {
  bool found = false;  // a reply was accepted, starting at `start`
  size_t start = 0;
  bool stalled = false;  // the scan ran out of bytes inside a candidate: the tool would wait
};

// The command reply scan: sliding start, 0xFF skipped, mark, echo of `code`, CRC from `seed`.
ScanResult scan_command_reply(const uint8_t* bytes, size_t count, uint8_t seed, uint8_t code);
// The record acknowledgement scan for a record of class `cls`.
ScanResult scan_record_ack(const uint8_t* bytes, size_t count, RecordClass cls);

}  // namespace bootnode
