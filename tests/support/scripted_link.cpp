#include "support/scripted_link.h"

ScriptedLink::ScriptedLink() {
  link_set_transport(this);
}

ScriptedLink::~ScriptedLink() {
  link_set_transport(nullptr);
}

void ScriptedLink::answer(const Bytes& bytes) {
  script_.push_back({bytes, true});
}

void ScriptedLink::fail_send() {
  script_.push_back({{}, false});
}

void ScriptedLink::deliver(const Bytes& bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

bool ScriptedLink::send(const uint8_t* bytes, uint32_t count) {
  sends_.emplace_back(bytes, bytes + count);
  size_t exchange = sends_.size() - 1;
  bool ok = exchange >= script_.size() || script_[exchange].send_ok;
  // What the node had sent for the previous exchange and nobody read is gone, as after a
  // purge of the port.
  pending_.clear();
  next_ = 0;
  if (ok) {
    if (echo_) pending_ = sends_.back();
    if (exchange < script_.size()) deliver(script_[exchange].reply);
  }
  if (on_send) on_send(sends_.size());
  return ok;
}

bool ScriptedLink::receive_byte(uint8_t* dst) {
  if (next_ == pending_.size()) {
    ++silences_;
    return false;
  }
  *dst = pending_[next_++];
  ++taken_;
  return true;
}
