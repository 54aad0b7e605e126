/*
 * Builds and reads the node's side of the masked bootloader frames, and replays the tool's reply
 * scans over a finite byte stream. On the wire, byte 0 holds step - 1 and every later byte n is
 * XORed with frame_mask(step, n). Unmasked, a frame is an optional address part, then the data
 * mark, a length, the payload and a CRC-8. The address part is the 0x1B mark followed by one
 * address byte, or by four with the long flag. The CRC starts from the address's low byte.
 * classify_unit and decode_command both try each possible address length through address_lengths
 * and shape_as: the first decides whether to wait, take a command or treat the bytes as a record,
 * the second reads a whole command out.
 */
#include "bootnode/node_codec.h"

namespace bootnode {

namespace {

// Passed as node_address, this makes encode_command leave out the address part and start the CRC
// from 0.
constexpr uint32_t NO_ADDRESS = 0xFFFFFF00;

uint8_t crc8_update(uint8_t crc, uint8_t byte) {
  crc ^= byte;
  // Shifts least significant bit first with the reflected polynomial 0x8C, eight rounds per byte.
  for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1;
  return crc;
}

// Masks `plain` in place from byte 1 on and puts step - 1 in front.
Bytes mask_frame(uint8_t step, const Bytes& plain) {
  Bytes wire;
  wire.reserve(plain.size() + 1);
  // A step of 0 wraps to 0xFF here, a first byte that both reply scans skip as a start.
  wire.push_back(static_cast<uint8_t>(step - 1));
  // Plain byte i sits at wire index i + 1, so its mask is frame_mask(step, i + 1): 0x63 + step for
  // the first one.
  for (size_t i = 0; i < plain.size(); ++i) wire.push_back(plain[i] ^ frame_mask(step, i + 1));
  return wire;
}

uint8_t crc_over_payload(uint8_t seed, const Bytes& payload) {
  // The length byte is folded in before the payload; the marks are not, and the address enters
  // only through the seed.
  uint8_t crc = crc8_update(seed, static_cast<uint8_t>(payload.size()));
  for (uint8_t b : payload) crc = crc8_update(crc, b);
  return crc;
}

// The shape of the bytes read as a frame whose address part is `address_bytes` long.
UnitShape shape_as(const uint8_t* bytes, size_t count, size_t address_bytes) {
  const uint8_t step = static_cast<uint8_t>(bytes[0] + 1);
  auto plain = [&](size_t n) { return static_cast<uint8_t>(bytes[n] ^ frame_mask(step, n)); };
  // address_bytes counts the address mark and address bytes (0, 2 or 5); the extra 1 is the step
  // byte at index 0.
  const size_t mark_at = address_bytes + 1;
  if (count <= mark_at) return UnitShape::need_more;
  if (plain(mark_at) != FRAME_DATA_MARK) return UnitShape::record;
  if (count <= mark_at + 1) return UnitShape::need_more;
  const size_t length = plain(mark_at + 1);
  // The step byte, data mark, length byte and CRC make the 4: a short-form frame with 3 payload
  // bytes spans 2 + 4 + 3 = 9 bytes, with its CRC at index 8.
  const size_t total = address_bytes + 4 + length;
  if (count < total) return UnitShape::need_more;
  // Bytes past the CRC mean the unit is not exactly one frame.
  if (count > total) return UnitShape::record;
  // plain(address_bytes) is the last address byte, which is the address's low byte in either form.
  const uint8_t seed = address_bytes ? plain(address_bytes) : 0;
  uint8_t crc = crc8_update(seed, static_cast<uint8_t>(length));
  for (size_t i = 0; i < length; ++i) crc = crc8_update(crc, plain(mark_at + 2 + i));
  return plain(total - 1) == crc ? UnitShape::command : UnitShape::record;
}

// The address part lengths the bytes may have. A first address byte with bit 7 set is the
// long form's flag, or the short form's address 0x80 to 0xFF: both are tried.
size_t address_lengths(const uint8_t* bytes, size_t count, size_t out[2]) {
  const uint8_t step = static_cast<uint8_t>(bytes[0] + 1);
  // Byte 1 tells whether there is an address part; anything but the two marks rules out a command.
  const uint8_t head = bytes[1] ^ frame_mask(step, 1);
  if (head == FRAME_DATA_MARK) {
    out[0] = 0;
    return 1;
  }
  if (head != FRAME_ADDRESS_MARK) return 0;
  out[0] = 2;
  // Until byte 2 is there, the long form cannot be judged, so only the short form is offered.
  if (count < 3 || !((bytes[2] ^ frame_mask(step, 2)) & FRAME_LONG_FLAG)) return 1;
  out[1] = 5;
  return 2;
}

}  // namespace

uint8_t crc8_bitwise(uint8_t seed, const uint8_t* bytes, size_t count) {
  uint8_t crc = seed;
  for (size_t i = 0; i < count; ++i) crc = crc8_update(crc, bytes[i]);
  return crc;
}

uint8_t reverse_bits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1u << i)) r |= static_cast<uint8_t>(0x80u >> i);
  return r;
}

UnitShape classify_unit(const uint8_t* bytes, size_t count) {
  if (count < 2) return UnitShape::need_more;
  size_t lengths[2];
  const size_t forms = address_lengths(bytes, count, lengths);
  if (forms == 0) return UnitShape::record;
  // Only the address mark has arrived, and the byte that may carry the long flag is still missing,
  // so wait for it.
  if (lengths[0] == 2 && count < 3) return UnitShape::need_more;
  UnitShape shape = UnitShape::record;
  // A command in any form wins; one form still needing bytes keeps the unit waiting. Example: 4
  // bytes arrive with bit 7 set in the address byte, the short form says record and the long form
  // needs more, so the result is need_more.
  for (size_t i = 0; i < forms; ++i) {
    const UnitShape s = shape_as(bytes, count, lengths[i]);
    if (s == UnitShape::command) return s;
    if (s == UnitShape::need_more) shape = s;
  }
  return shape;
}

bool decode_command(const uint8_t* bytes, size_t count, CommandFrame* out) {
  if (count < 2) return false;
  size_t lengths[2];
  const size_t forms = address_lengths(bytes, count, lengths);
  size_t address_bytes = 0;
  size_t i = 0;
  // Forms are tried short first, so when both read as a command, the short form is taken.
  for (; i < forms; ++i) {
    if (shape_as(bytes, count, lengths[i]) == UnitShape::command) {
      address_bytes = lengths[i];
      break;
    }
  }
  if (i == forms) return false;

  const uint8_t step = static_cast<uint8_t>(bytes[0] + 1);
  auto plain = [&](size_t n) { return static_cast<uint8_t>(bytes[n] ^ frame_mask(step, n)); };
  CommandFrame frame;
  frame.step = step;
  if (address_bytes == 5) {
    frame.form = AddressForm::long_form;
    // The long form keeps the flag bit in the top byte: bytes 0x92 0x34 0x56 0x78 read as
    // 0x92345678.
    frame.address = static_cast<uint32_t>(plain(2)) << 24 | static_cast<uint32_t>(plain(3)) << 16 |
                    static_cast<uint32_t>(plain(4)) << 8 | plain(5);
  } else if (address_bytes == 2) {
    frame.form = AddressForm::short_form;
    frame.address = plain(2);
  }
  // This equals plain(address_bytes), the seed that shape_as checked the CRC with.
  frame.seed = static_cast<uint8_t>(address_bytes ? frame.address & 0xFF : 0);
  const size_t length = plain(address_bytes + 2);
  for (size_t k = 0; k < length; ++k) frame.payload.push_back(plain(address_bytes + 3 + k));
  *out = std::move(frame);
  return true;
}

Bytes encode_command(uint32_t node_address, uint8_t step, const Bytes& payload) {
  Bytes plain;
  uint8_t seed = static_cast<uint8_t>(node_address & 0xFF);
  if (node_address != NO_ADDRESS) {
    plain.push_back(FRAME_ADDRESS_MARK);
    // From 0x1000000 up, four bytes go out with the flag ORed into the first; below that, only the
    // low byte goes out in the short form, so 0x1234 is sent as 0x34.
    if (node_address >= 0x1000000) {
      plain.push_back(static_cast<uint8_t>((node_address >> 24) | FRAME_LONG_FLAG));
      plain.push_back(static_cast<uint8_t>(node_address >> 16));
      plain.push_back(static_cast<uint8_t>(node_address >> 8));
    }
    plain.push_back(seed);
  } else {
    seed = 0;
  }
  plain.push_back(FRAME_DATA_MARK);
  plain.push_back(static_cast<uint8_t>(payload.size()));
  plain.insert(plain.end(), payload.begin(), payload.end());
  plain.push_back(crc_over_payload(seed, payload));
  return mask_frame(step, plain);
}

Bytes encode_reply(uint8_t step, uint8_t seed, const Bytes& payload) {
  Bytes plain;
  plain.push_back(FRAME_DATA_MARK);
  plain.push_back(static_cast<uint8_t>(payload.size()));
  plain.insert(plain.end(), payload.begin(), payload.end());
  plain.push_back(crc_over_payload(seed, payload));
  return mask_frame(step, plain);
}

RecordClass record_class(size_t length) {
  // Body lengths 5 and 9 have classes of their own; every other length falls to the last one.
  if (length == 5) return {4, 0x0C};
  if (length == 9) return {5, 0xB3};
  return {5, 0x4C};
}

uint8_t ack_check_byte(RecordClass cls, uint8_t first) {
  // This is frame_mask(first + 1, extra) XOR check, so the last byte unmasks to check under the
  // step the first byte gives: for extra 4 and first 0, (0x63 + 4) ^ 0x0C = 0x6B.
  return static_cast<uint8_t>((FRAME_MASK_START + cls.extra * (first + 1u)) ^ cls.check);
}

ScanResult scan_command_reply(const uint8_t* bytes, size_t count, uint8_t seed, uint8_t code) {
  for (size_t start = 0; start < count; ++start) {
    size_t pos = start;
    // A 0xFF at the start never opens a candidate.
    if (bytes[pos++] == 0xFF) continue;
    const uint8_t step = static_cast<uint8_t>(bytes[start] + 1);
    // The mask for byte 1, then raised by step for each byte, so it follows frame_mask(step, n).
    uint8_t mask = static_cast<uint8_t>(FRAME_MASK_START + step);
    // Every further byte of a candidate: running out means the tool would sit and wait.
    auto next = [&](uint8_t* plain) {
      if (pos >= count) return false;
      *plain = bytes[pos++] ^ mask;
      mask = static_cast<uint8_t>(mask + step);
      return true;
    };
    uint8_t v;
    // Any shortfall ends the whole scan as stalled at once, without trying later starts.
    if (!next(&v)) return {false, 0, true};
    if (v != FRAME_DATA_MARK) continue;
    uint8_t length;
    if (!next(&length)) return {false, 0, true};
    uint8_t crc = crc8_update(seed, length);
    bool rejected = false;
    for (size_t i = 0; i < length; ++i) {
      if (!next(&v)) return {false, 0, true};
      // Only the first payload byte is compared with code; with a length of 0 there is no echo
      // check and the CRC covers the length alone.
      if (i == 0 && v != code) {
        rejected = true;
        break;
      }
      crc = crc8_update(crc, v);
    }
    // A failed echo or CRC moves on to start + 1, so an accepted reply may begin inside a rejected
    // one.
    if (rejected) continue;
    if (!next(&v)) return {false, 0, true};
    if (v == crc) return {true, start, false};
  }
  // No start is left: the result is neither found nor stalled, which also holds for count 0.
  return {};
}

ScanResult scan_record_ack(const uint8_t* bytes, size_t count, RecordClass cls) {
  for (size_t start = 0; start < count; ++start) {
    const uint8_t first = bytes[start];
    if (first == 0xFF) continue;
    // The check byte sits extra bytes after the first; if it is not there yet, the tool waits.
    if (start + cls.extra >= count) return {false, 0, true};
    // Only this one byte is compared; the bytes between the first and the last are not.
    if (bytes[start + cls.extra] == ack_check_byte(cls, first)) return {true, start, false};
  }
  return {};
}

}  // namespace bootnode
