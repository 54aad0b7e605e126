// A Transport that plays a node from a script: it records every send and, after each send,
// delivers the bytes scripted for that exchange; when they run out the link is silent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "link/link.h"

using Bytes = std::vector<uint8_t>;

class ScriptedLink : public Transport {
 public:
  ScriptedLink();   // installs itself as the link's transport
  ~ScriptedLink();  // leaves the link without a transport

  // Scripts the next exchange: the bytes the node sends after the next unscripted send.
  void answer(const Bytes& bytes);
  // Part of an exchange that comes only after the link has been silent for `waits` of its
  // waits (a late reply, or the rest of one).
  struct Piece {
    uint32_t waits;
    Bytes bytes;
  };
  // Scripts the next exchange in pieces.
  void answer_in_pieces(const std::vector<Piece>& pieces);
  // Scripts the next exchange as a send that fails (nothing is delivered).
  void fail_send();
  // Bytes available at once, before any send (appended to the current exchange).
  void deliver(const Bytes& bytes);
  // Every send is first heard back on the receive line, as on a bus that echoes.
  void echo_sends(bool on) { echo_ = on; }
  // Once an exchange's bytes are used up, the link brings `byte` for ever instead of
  // falling silent (a node stuck transmitting).
  void babble(uint8_t byte) {
    babble_ = true;
    babble_byte_ = byte;
  }
  // The link's clock: each silence costs one wait (100 ms), each byte `us` (0 by default).
  void byte_time_us(uint64_t us) { byte_us_ = us; }
  uint64_t now_us() override { return now_; }
  // Sends so far, and the silences the link had given when each of them went out.
  const std::vector<size_t>& silences_at_send() const { return silences_at_send_; }
  // Called after each send with its number (1 for the first).
  std::function<void(size_t)> on_send;

  bool send(const uint8_t* bytes, uint32_t count) override;
  bool receive_byte(uint8_t* dst) override;

  const std::vector<Bytes>& sends() const { return sends_; }
  size_t bytes_taken() const { return taken_; }  // bytes delivered over all exchanges
  size_t silences() const { return silences_; }  // receive_byte calls that found nothing
  size_t unread() const { return pending_.size() - next_; }  // of the current exchange

 private:
  struct Exchange {
    std::vector<Piece> reply;
    bool send_ok;
  };
  struct Gap {
    size_t offset;
    uint32_t waits;
  };
  std::vector<Exchange> script_;
  std::vector<Bytes> sends_;
  std::vector<size_t> silences_at_send_;
  Bytes pending_;
  std::vector<Gap> gaps_;  // silences due before pending_[offset]
  size_t next_ = 0;
  size_t taken_ = 0;
  size_t silences_ = 0;
  bool echo_ = false;
  bool babble_ = false;
  uint8_t babble_byte_ = 0;
  uint64_t byte_us_ = 0;
  uint64_t now_ = 1;
};
