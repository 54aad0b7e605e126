#include "support/scripted_link.h"

ScriptedLink::ScriptedLink() {
  link_set_transport(this);
}

ScriptedLink::~ScriptedLink() {
  link_set_transport(nullptr);
}

namespace {
constexpr uint64_t kWaitUs = 100000;
}

void ScriptedLink::answer(const Bytes& bytes) {
  script_.push_back({{{0, bytes}}, true});
}

void ScriptedLink::answer_in_pieces(const std::vector<Piece>& pieces) {
  script_.push_back({pieces, true});
}

void ScriptedLink::fail_send() {
  script_.push_back({{}, false});
}

void ScriptedLink::deliver(const Bytes& bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

bool ScriptedLink::send(const uint8_t* bytes, uint32_t count) {
  sends_.emplace_back(bytes, bytes + count);
  silences_at_send_.push_back(silences_);
  size_t exchange = sends_.size() - 1;
  bool ok = exchange >= script_.size() || script_[exchange].send_ok;
  // What the node had sent for the previous exchange and nobody read is gone, as after a
  // purge of the port.
  pending_.clear();
  gaps_.clear();
  next_ = 0;
  if (ok) {
    if (echo_) pending_ = sends_.back();
    if (exchange < script_.size()) {
      for (const Piece& piece : script_[exchange].reply) {
        if (piece.waits != 0) gaps_.push_back({pending_.size(), piece.waits});
        deliver(piece.bytes);
      }
    }
  }
  if (on_send) on_send(sends_.size());
  return ok;
}

bool ScriptedLink::receive_byte(uint8_t* dst) {
  const bool gap = !gaps_.empty() && gaps_.front().offset == next_;
  if (gap || (next_ == pending_.size() && !babble_)) {
    if (gap && --gaps_.front().waits == 0) gaps_.erase(gaps_.begin());
    ++silences_;
    now_ += kWaitUs;
    return false;
  }
  *dst = next_ < pending_.size() ? pending_[next_++] : babble_byte_;
  ++taken_;
  now_ += byte_us_;
  return true;
}
