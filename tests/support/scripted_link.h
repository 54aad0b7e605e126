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
  // Scripts the next exchange as a send that fails (nothing is delivered).
  void fail_send();
  // Bytes available at once, before any send (appended to the current exchange).
  void deliver(const Bytes& bytes);
  // Every send is first heard back on the receive line, as on a bus that echoes.
  void echo_sends(bool on) { echo_ = on; }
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
    Bytes reply;
    bool send_ok;
  };
  std::vector<Exchange> script_;
  std::vector<Bytes> sends_;
  Bytes pending_;
  size_t next_ = 0;
  size_t taken_ = 0;
  size_t silences_ = 0;
  bool echo_ = false;
};
