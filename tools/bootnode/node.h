// The simulated node: what it answers to a unit (one command frame or one raw record) it has
// received, with the faults it was asked to put on the line. Transport-free, so tests can
// drive it directly.
#pragma once
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bootnode/node_codec.h"

namespace bootnode {

struct Identity {
  uint32_t id = 0x12345678;
  uint8_t revision = 0x03;
  uint8_t extra = 0x00;     // the further identity byte
  uint16_t date = 0x1B4E;   // 14.10.2013
  size_t reply_length = 9;  // identify reply payload bytes sent (1..9), echo included
};

// Faults put on the line around replies. Counts apply to every reply unless `rate` < 1, in
// which case each kind applies to a reply with that chance.
struct Faults {
  uint32_t noise = 0;         // random bytes before a reply
  uint32_t ff_run = 0;        // 0xFF bytes before a reply
  uint32_t false_starts = 0;  // candidates that look like a start and are then rejected
  uint32_t bad_crc = 0;       // whole frames with a wrong CRC (records: a wrong check byte)
  uint32_t wrong_echo = 0;    // whole frames echoing another command code (commands only)
  bool dup_ack = false;       // the previous reply again, late, before the real one
  double rate = 1.0;
  uint32_t drop_first = 0;    // the first N replies are not sent
  double drop_rate = 0.0;     // later replies are lost with this chance
  uint32_t fake_first = 0;    // the next N replies are only frames the tool must reject,
  double fake_rate = 0.0;     // ... and later ones with this chance
  uint32_t never_ack = 0;     // this record (1-based, duplicates not counted) gets no reply
  uint32_t split = 0;         // write replies in pieces of this many bytes (0: whole)
  double corrupt_rate = 0.0;  // each byte sent is garbled with this chance
};

struct NodeConfig {
  Identity identity;
  uint8_t password[7] = {0x3B, 0x38, 0x36, 0x36, 0x88, 0x32, 0x35};
  std::optional<uint32_t> address;  // unset: answer every node address
  Faults faults;
  uint64_t seed = 1;
  bool verbose = false;  // also log the bytes of every unit and reply
};

struct NodeStats {
  uint32_t commands = 0;    // valid command frames received (also those not for us)
  uint32_t records = 0;     // records received, duplicates not counted
  uint32_t duplicates = 0;  // a record received again right after itself
  uint32_t replies = 0;     // replies put on the line
  uint32_t dropped = 0;     // replies withheld by a fault knob
  uint32_t faked = 0;       // replies replaced by frames that must be rejected
  uint32_t garbled = 0;     // bytes garbled on their way out
};

class Node {
 public:
  explicit Node(const NodeConfig& config);

  // Handles one received unit. Returns the bytes to send back as the pieces to write one
  // after the other (none: no reply), and appends lines to the log.
  std::vector<Bytes> handle(const uint8_t* bytes, size_t count);

  const NodeStats& stats() const { return stats_; }
  std::string summary() const;
  // The log lines written since the last call.
  std::string take_log();
  size_t log_size() const { return log_.size(); }
  // Notes from the transport, so that they land in order with the rest.
  void note(const std::string& line);
  // A new connection is a new run of the tool: its first record is no repeat.
  void new_session() { last_record_.reset(); }

 private:
  bool addressed_to_us(const CommandFrame& frame) const;
  std::vector<Bytes> on_command(const CommandFrame& frame);
  std::vector<Bytes> on_record(const uint8_t* bytes, size_t count);
  enum class Fate { send, drop, fake };
  Fate reply_fate();
  bool applies();
  uint8_t random_byte();
  uint8_t any_step();
  Bytes altered(const Bytes& payload);
  Bytes bad_crc_frame(uint8_t seed, const Bytes& payload);
  Bytes wrong_echo_frame(uint8_t seed, const Bytes& payload);
  Bytes bad_ack(RecordClass cls);
  std::vector<Bytes> put_on_line(Bytes out);
  Bytes command_prefix(uint8_t seed, const Bytes& payload, const Bytes& reply);
  Bytes record_prefix(RecordClass cls);
  std::vector<Bytes> send(const Bytes& prefix, const Bytes& reply);

  NodeConfig config_;
  std::mt19937_64 rng_;
  NodeStats stats_;
  std::string log_;
  std::optional<Bytes> last_record_;
  uint32_t reply_chances_ = 0;
  Bytes last_reply_;
};

// The date word of dd.mm.yyyy (day 0-31, month 0-15, year 2000-2127).
bool parse_date(const char* text, uint16_t* word);

}  // namespace bootnode
