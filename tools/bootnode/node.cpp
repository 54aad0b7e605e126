#include "bootnode/node.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bootnode/image_text.h"

namespace bootnode {

namespace {

// How often a random prefix is drawn again before the node gives up on it for one reply.
constexpr int PREFIX_TRIES = 100;

std::string address_text(const CommandFrame& frame) {
  if (frame.form == AddressForm::none) return "none";
  char text[16];
  std::snprintf(text, sizeof text, frame.form == AddressForm::short_form ? "0x%02X" : "0x%08X",
                frame.address);
  return text;
}

std::string command_name(uint8_t code) {
  if (code == CODE_IDENTIFY) return "identify";
  if (code == CODE_OPEN) return "open";
  char text[16];
  std::snprintf(text, sizeof text, "code 0x%02X", code);
  return text;
}

std::string date_text(uint16_t word) {
  char text[16];
  std::snprintf(text, sizeof text, "%02u.%02u.%04u", word & 0x1Fu, (word >> 5) & 0x0Fu,
                (word >> 9) + 2000u);
  return text;
}

// What a unit means, to tell a repeat from another unit: a command by its address and
// payload (the tool masks each attempt anew), a record by its bytes.
Bytes unit_identity(const uint8_t* bytes, size_t count, const CommandFrame* frame) {
  if (frame == nullptr) {
    Bytes identity = {0};
    identity.insert(identity.end(), bytes, bytes + count);
    return identity;
  }
  Bytes identity = {1,
                    static_cast<uint8_t>(frame->form),
                    static_cast<uint8_t>(frame->address),
                    static_cast<uint8_t>(frame->address >> 8),
                    static_cast<uint8_t>(frame->address >> 16),
                    static_cast<uint8_t>(frame->address >> 24)};
  identity.insert(identity.end(), frame->payload.begin(), frame->payload.end());
  return identity;
}

}  // namespace

Node::Node(const NodeConfig& config) : config_(config), rng_(config.seed) {}

std::vector<Bytes> Node::handle(const uint8_t* bytes, size_t count) {
  if (config_.verbose) {
    log_ += "in  ";
    append_hex(&log_, bytes, count);
    log_ += '\n';
  }
  quiet_ = babbling();
  ++units_;
  CommandFrame frame;
  const bool command = decode_command(bytes, count, &frame);
  std::vector<Bytes> out = command ? on_command(frame) : on_record(bytes, count);
  time_reply(!command, !out.empty());
  if (busy_ms_ > 0) working_on_ = unit_identity(bytes, count, command ? &frame : nullptr);
  return out;
}

void Node::time_reply(bool record, bool answered) {
  const Timing& t = config_.timing;
  busy_ms_ = record ? t.write_ms : 0;
  if (!answered) return;
  ++answers_;
  if (answers_ == t.late_reply || (t.late_every != 0 && answers_ % t.late_every == 0)) {
    busy_ms_ += t.late_ms;
    ++stats_.late;
    log_ += "note reply " + std::to_string(answers_) + " late by " + std::to_string(t.late_ms) +
            " ms\n";
  }
}

bool Node::arrived_while_busy(const uint8_t* bytes, size_t count) {
  ++stats_.overlaps;
  CommandFrame frame;
  const bool command = decode_command(bytes, count, &frame);
  const bool same = unit_identity(bytes, count, command ? &frame : nullptr) == working_on_;
  const bool keep = config_.timing.busy == BusyPolicy::buffer;
  if (!same) ++stats_.clashes;
  log_ += same ? "busy the same unit again, " : "error another unit while busy, ";
  log_ += keep ? "kept: " : "lost: ";
  append_hex(&log_, bytes, count);
  log_ += '\n';
  return keep;
}

// Stops every candidate the tool's scans could take: a command reply at its mark, an
// acknowledgement of any record class at its check byte. 0xFF starts no candidate.
bool Node::may_babble(uint8_t b) const {
  const uint8_t* last = babbled_ + sizeof babbled_;  // last[-1] is the byte before `b`
  if (last[-1] != 0xFF &&
      (b ^ frame_mask(static_cast<uint8_t>(last[-1] + 1), 1)) == FRAME_DATA_MARK)
    return false;
  for (size_t length : {size_t{5}, size_t{9}, size_t{1}}) {
    const RecordClass cls = record_class(length);
    const uint8_t first = last[-static_cast<ptrdiff_t>(cls.extra)];
    if (first != 0xFF && b == ack_check_byte(cls, first)) return false;
  }
  return true;
}

Bytes Node::babble(size_t count) {
  if (stats_.babbled == 0) log_ += "note babbling from here on\n";
  Bytes out(count);
  for (uint8_t& b : out) {
    do b = random_byte();
    while (!may_babble(b));
    std::memmove(babbled_, babbled_ + 1, sizeof babbled_ - 1);
    babbled_[sizeof babbled_ - 1] = b;
  }
  stats_.babbled += static_cast<uint32_t>(count);
  return out;
}

bool Node::addressed_to_us(const CommandFrame& frame) const {
  if (frame.form == AddressForm::none || !config_.address) return true;
  const uint32_t ours = *config_.address;
  if (frame.form == AddressForm::short_form)
    return ours < 0x1000000 && (ours & 0xFF) == frame.address;
  // The long form carries bit 31 always set, so it cannot tell two addresses apart by it.
  return ours >= 0x1000000 && (ours | 0x80000000u) == frame.address;
}

std::vector<Bytes> Node::on_command(const CommandFrame& frame) {
  ++stats_.commands;
  const uint8_t code = frame.payload.empty() ? 0xFF : frame.payload[0];
  std::string line = "cmd " + (frame.payload.empty() ? std::string("empty") : command_name(code)) +
                     " node " + address_text(frame);
  if (!addressed_to_us(frame)) {
    log_ += line + " ignored (another node)\n";
    return {};
  }
  Bytes payload;
  if (!frame.payload.empty() && code == CODE_IDENTIFY) {
    const Identity& id = config_.identity;
    payload = {CODE_IDENTIFY,
               static_cast<uint8_t>(id.id),
               static_cast<uint8_t>(id.id >> 8),
               static_cast<uint8_t>(id.id >> 16),
               static_cast<uint8_t>(id.id >> 24),
               id.revision,
               id.extra,
               static_cast<uint8_t>(id.date),
               static_cast<uint8_t>(id.date >> 8)};
    payload.resize(id.reply_length);
    char text[64];
    std::snprintf(text, sizeof text, " -> ID %08X REV %02X %s", id.id, id.revision,
                  date_text(id.date).c_str());
    line += text;
    if (id.reply_length < 9) line += " (" + std::to_string(id.reply_length) + " bytes)";
  } else if (!frame.payload.empty() && code == CODE_OPEN) {
    const bool opened = frame.payload.size() >= 8 &&
                        std::memcmp(frame.payload.data() + 1, config_.password, 7) == 0;
    std::string password = hex_bytes(frame.payload.data() + 1, frame.payload.size() - 1);
    std::erase(password, ' ');
    line += " password " + password + (opened ? " -> opened" : " -> refused");
    payload = {CODE_OPEN, static_cast<uint8_t>(opened ? 1 : 0)};
  } else {
    log_ += line + " ignored (unknown command)\n";
    return {};
  }
  log_ += line + "\n";
  const Fate fate = reply_fate();
  if (fate == Fate::drop) return {};
  if (fate == Fate::fake) {
    Bytes junk = bad_crc_frame(frame.seed, payload);
    const Bytes other = wrong_echo_frame(frame.seed, payload);
    junk.insert(junk.end(), other.begin(), other.end());
    return put_on_line(junk);
  }
  // Any step but 0 is allowed in a reply, powers of two included.
  const Bytes reply = encode_reply(any_step(), frame.seed, payload);
  return send(command_prefix(frame.seed, payload, reply), reply);
}

std::vector<Bytes> Node::on_record(const uint8_t* bytes, size_t count) {
  const bool duplicate = last_record_ && last_record_->size() == count &&
                         std::equal(bytes, bytes + count, last_record_->begin());
  if (duplicate) {
    ++stats_.duplicates;
    log_ += "dup ";
  } else {
    ++stats_.records;
    if (last_record_)
      last_record_->assign(bytes, bytes + count);  // keeps its storage from record to record
    else
      last_record_.emplace(bytes, bytes + count);
    log_ += "rec ";
  }
  append_hex(&log_, bytes, count);
  log_ += '\n';
  if (config_.faults.never_ack == stats_.records) {
    if (!duplicate)
      log_ += "note record " + std::to_string(stats_.records) + " never acknowledged\n";
    return {};
  }
  const RecordClass cls = record_class(count);
  const Fate fate = reply_fate();
  if (fate == Fate::drop) return {};
  if (fate == Fate::fake) return put_on_line(bad_ack(cls));
  Bytes reply(cls.extra + 1);
  reply[0] = static_cast<uint8_t>(rng_() % 255);  // any first byte but 0xFF
  for (size_t i = 1; i < cls.extra; ++i) reply[i] = random_byte();
  reply[cls.extra] = ack_check_byte(cls, reply[0]);
  return send(record_prefix(cls), reply);
}

Node::Fate Node::reply_fate() {
  if (quiet_) return Fate::drop;  // babbling: it talks, it does not answer
  const Faults& f = config_.faults;
  const uint32_t index = reply_chances_++;
  std::uniform_real_distribution<double> chance(0, 1);
  if (index < f.drop_first || (f.drop_rate > 0 && chance(rng_) < f.drop_rate)) {
    ++stats_.dropped;
    log_ += "note reply dropped\n";
    return Fate::drop;
  }
  if (index < f.drop_first + f.fake_first || (f.fake_rate > 0 && chance(rng_) < f.fake_rate)) {
    ++stats_.faked;
    log_ += "note reply faked\n";
    return Fate::fake;
  }
  return Fate::send;
}

uint8_t Node::any_step() {
  return static_cast<uint8_t>(1 + rng_() % 255);
}

// The same command's answer with other data: a tool that took it would show the wrong
// identity, or read the opposite open result.
Bytes Node::altered(const Bytes& payload) {
  Bytes other = payload;
  for (size_t i = 1; i < other.size(); ++i) other[i] ^= static_cast<uint8_t>(1 + rng_() % 255);
  if (other[0] == CODE_OPEN && other.size() >= 2) other[1] = payload[1] ? 0 : 1;
  return other;
}

Bytes Node::bad_crc_frame(uint8_t seed, const Bytes& payload) {
  Bytes frame = encode_reply(any_step(), seed, altered(payload));
  frame.back() ^= static_cast<uint8_t>(1 + rng_() % 255);
  return frame;
}

Bytes Node::wrong_echo_frame(uint8_t seed, const Bytes& payload) {
  Bytes other = altered(payload);
  other[0] ^= static_cast<uint8_t>(1 + rng_() % 255);
  return encode_reply(any_step(), seed, other);
}

Bytes Node::bad_ack(RecordClass cls) {
  Bytes ack(cls.extra + 1);
  ack[0] = static_cast<uint8_t>(rng_() % 255);
  for (size_t k = 1; k < cls.extra; ++k) ack[k] = random_byte();
  ack[cls.extra] = ack_check_byte(cls, ack[0]) ^ static_cast<uint8_t>(1 + rng_() % 255);
  return ack;
}

bool Node::applies() {
  const double rate = config_.faults.rate;
  return rate >= 1.0 || std::uniform_real_distribution<double>(0, 1)(rng_) < rate;
}

uint8_t Node::random_byte() {
  return static_cast<uint8_t>(rng_());
}

Bytes Node::command_prefix(uint8_t seed, const Bytes& payload, const Bytes& reply) {
  const Faults& f = config_.faults;
  const bool dup = f.dup_ack && !last_reply_.empty() && applies();
  const uint32_t noise = f.noise && applies() ? f.noise : 0;
  const uint32_t ff = f.ff_run && applies() ? f.ff_run : 0;
  const uint32_t false_starts = f.false_starts && applies() ? f.false_starts : 0;
  const uint32_t bad_crc = f.bad_crc && applies() ? f.bad_crc : 0;
  const uint32_t wrong_echo = f.wrong_echo && applies() ? f.wrong_echo : 0;
  if (!dup && !noise && !ff && !false_starts && !bad_crc && !wrong_echo) return {};

  for (int attempt = 0; attempt < PREFIX_TRIES; ++attempt) {
    Bytes prefix;
    if (dup) prefix = last_reply_;
    for (uint32_t i = 0; i < noise; ++i) prefix.push_back(random_byte());
    prefix.insert(prefix.end(), ff, 0xFF);
    for (uint32_t i = 0; i < false_starts; ++i) {
      // A start byte and a valid mark, a short length, then an echo or CRC that fails.
      Bytes junk(rng_() % 3);
      for (uint8_t& b : junk) b = random_byte();
      if (!junk.empty() && junk[0] == payload[0]) junk[0] ^= 0x80;
      Bytes frame = encode_reply(any_step(), seed, junk);
      if (junk.empty()) frame.back() ^= static_cast<uint8_t>(1 + rng_() % 255);
      prefix.insert(prefix.end(), frame.begin(), frame.end());
    }
    for (uint32_t i = 0; i < bad_crc; ++i) {
      const Bytes frame = bad_crc_frame(seed, payload);
      prefix.insert(prefix.end(), frame.begin(), frame.end());
    }
    for (uint32_t i = 0; i < wrong_echo; ++i) {
      const Bytes frame = wrong_echo_frame(seed, payload);
      prefix.insert(prefix.end(), frame.begin(), frame.end());
    }
    // Random bytes can happen to open a candidate whose length runs past the reply; the
    // tool would then wait out its time-out. Such a prefix is drawn again.
    Bytes stream = prefix;
    stream.insert(stream.end(), reply.begin(), reply.end());
    if (scan_command_reply(stream.data(), stream.size(), seed, payload[0]).found) return prefix;
  }
  log_ += "note no prefix found that a reply scan gets through; reply sent bare\n";
  return {};
}

Bytes Node::record_prefix(RecordClass cls) {
  const Faults& f = config_.faults;
  const bool dup = f.dup_ack && !last_reply_.empty() && applies();
  const uint32_t noise = f.noise && applies() ? f.noise : 0;
  const uint32_t ff = f.ff_run && applies() ? f.ff_run : 0;
  const uint32_t bad =
      (f.false_starts && applies() ? f.false_starts : 0) + (f.bad_crc && applies() ? f.bad_crc : 0);
  if (!dup && !noise && !ff && !bad) return {};

  Bytes prefix;
  if (dup) prefix = last_reply_;
  for (uint32_t i = 0; i < noise; ++i) prefix.push_back(random_byte());
  prefix.insert(prefix.end(), ff, 0xFF);
  for (uint32_t i = 0; i < bad; ++i) {
    const Bytes ack = bad_ack(cls);
    prefix.insert(prefix.end(), ack.begin(), ack.end());
  }
  // Stray bytes may happen to form an acknowledgement of their own; the record has arrived,
  // so the tool taking that one instead does no harm.
  return prefix;
}

std::vector<Bytes> Node::send(const Bytes& prefix, const Bytes& reply) {
  last_reply_ = reply;
  ++stats_.replies;
  Bytes out = prefix;
  out.insert(out.end(), reply.begin(), reply.end());
  return put_on_line(out);
}

std::vector<Bytes> Node::put_on_line(Bytes out) {
  const Faults& f = config_.faults;
  if (f.corrupt_rate > 0) {
    std::uniform_real_distribution<double> chance(0, 1);
    for (uint8_t& b : out)
      if (chance(rng_) < f.corrupt_rate) {
        b ^= static_cast<uint8_t>(1 + rng_() % 255);
        ++stats_.garbled;
      }
  }
  if (config_.verbose) {
    log_ += "out ";
    append_hex(&log_, out.data(), out.size());
    log_ += '\n';
  }
  if (f.split == 0 || out.size() <= f.split) return {out};
  std::vector<Bytes> pieces;
  for (size_t at = 0; at < out.size(); at += f.split)
    pieces.emplace_back(out.begin() + at, out.begin() + std::min(out.size(), at + f.split));
  return pieces;
}

std::string Node::summary() const {
  return "summary commands=" + std::to_string(stats_.commands) +
         " records=" + std::to_string(stats_.records) +
         " duplicates=" + std::to_string(stats_.duplicates) +
         " replies=" + std::to_string(stats_.replies) +
         " dropped=" + std::to_string(stats_.dropped) + " faked=" + std::to_string(stats_.faked) +
         " garbled=" + std::to_string(stats_.garbled) + " late=" + std::to_string(stats_.late) +
         " overlaps=" + std::to_string(stats_.overlaps) +
         " clashes=" + std::to_string(stats_.clashes) +
         " babbled=" + std::to_string(stats_.babbled) + "\n";
}

std::string Node::take_log() {
  std::string out;
  out.swap(log_);
  return out;
}

void Node::note(const std::string& line) {
  log_ += "note " + line + "\n";
}

bool parse_date(const char* text, uint16_t* word) {
  unsigned day, month, year;
  int used = 0;
  // Fields of two and four digits cannot overflow; the ranges are checked below.
  if (std::sscanf(text, "%2u.%2u.%4u%n", &day, &month, &year,  // NOLINT(cert-err34-c)
                  &used) != 3 ||
      text[used] != '\0' || day > 31 || month > 15 || year < 2000 || year > 2127)
    return false;
  *word = static_cast<uint16_t>(day | month << 5 | (year - 2000) << 9);
  return true;
}

}  // namespace bootnode
