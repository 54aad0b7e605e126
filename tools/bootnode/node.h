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

// What the node does with a unit that arrives while it is still working on the one before.
enum class BusyPolicy {
  lose,    // it never sees it: a flash write that stalls the processor
  buffer,  // an interrupt-driven receive buffer keeps it; it is taken and answered in turn
};

// How long the node works on a unit before its reply goes out. All zero: it answers at once.
struct Timing {
  uint32_t write_ms = 0;    // every record (repeats too) keeps the node busy this long
  uint32_t late_reply = 0;  // this reply (1-based, commands counted) comes late_ms later,
  uint32_t late_every = 0;  // ... and so does every N-th reply (1: every reply)
  uint32_t late_ms = 300;
  BusyPolicy busy = BusyPolicy::lose;
  // After this many units the node stops answering and talks without end (0: from the start).
  std::optional<uint32_t> babble_after;
};

struct NodeConfig {
  Identity identity;
  uint8_t password[7] = {0x3B, 0x38, 0x36, 0x36, 0x88, 0x32, 0x35};
  std::optional<uint32_t> address;  // unset: answer every node address
  Faults faults;
  Timing timing;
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
  uint32_t late = 0;        // replies held back by the late-reply knob
  uint32_t overlaps = 0;    // units that arrived before the unit before them was answered
  uint32_t clashes = 0;     // ... of them, another unit than the one being worked on
  uint32_t babbled = 0;     // bytes of endless talk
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

  // How long the node works on the unit handled last before its reply (from handle) goes
  // out; 0: at once.
  uint32_t busy_ms() const { return busy_ms_; }
  // A unit that came while the node was still busy with the one handled last: counted and
  // logged. True when the busy policy keeps it, to be handled once the reply is out.
  bool arrived_while_busy(const uint8_t* bytes, size_t count);
  // True once the node has stopped answering and talks without end.
  bool babbling() const {
    return config_.timing.babble_after && units_ >= *config_.timing.babble_after;
  }
  // The next `count` bytes of its talk: noise that holds no reply the tool could take.
  Bytes babble(size_t count);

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
  void time_reply(bool record, bool answered);
  bool may_babble(uint8_t b) const;

  NodeConfig config_;
  std::mt19937_64 rng_;
  NodeStats stats_;
  std::string log_;
  std::optional<Bytes> last_record_;
  uint32_t reply_chances_ = 0;
  Bytes last_reply_;
  uint32_t units_ = 0;    // units handled
  uint32_t answers_ = 0;  // units answered, for the late-reply knob
  uint32_t busy_ms_ = 0;
  bool quiet_ = false;  // the unit being handled gets no reply: the node babbles
  Bytes working_on_;    // what the unit handled last means (see unit_identity)
  uint8_t babbled_[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // the last bytes talked, newest last
};

// The date word of dd.mm.yyyy (day 0-31, month 0-15, year 2000-2127).
bool parse_date(const char* text, uint16_t* word);

}  // namespace bootnode
