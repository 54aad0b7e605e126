// The record reply scan of the download over any received bytes.
//
// Input: the record's length (its class: 5, 9 or any other), then chunks (two-byte length
// and bytes), each the bytes received after one attempt of send_record.
//
// Each attempt is replayed by a model of the scan: result and bytes taken must match. An
// accepted attempt is re-checked on its own: some byte c != 0xFF of the stream has, N places
// after it, ((0x63 + N * (c + 1)) mod 256) XOR K.
#include "fuzz_support.h"
#include "link/link.h"
#include "protocol/download.h"
#include "protocol/txn.h"
#include "support/scripted_link.h"

namespace {

struct ScanResult {
  bool accepted = false;
  size_t consumed = 0;
};

ScanResult ref_scan(const Bytes& rx, uint32_t n, uint8_t k) {
  ScanResult r;
  for (size_t s = 0;; ++s) {
    if (s >= rx.size() || (rx[s] != 0xFF && s + n >= rx.size())) {
      r.consumed = rx.size();
      return r;
    }
    if (rx[s] == 0xFF) continue;
    if (s + n + 1 > r.consumed) r.consumed = s + n + 1;
    if (rx[s + n] == ref_check_entry(n, k, rx[s])) {
      r.accepted = true;
      return r;
    }
  }
}

bool has_acknowledgement(const Bytes& rx, size_t end, uint32_t n, uint8_t k) {
  for (size_t s = 0; s + n < end; ++s)
    if (rx[s] != 0xFF && rx[s + n] == ref_check_entry(n, k, rx[s])) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  const uint32_t count = in.byte();
  uint32_t n = 5;
  uint8_t k = 0x4C;
  const ReplyCheckTable* table = &reply_check_other;
  if (count == 5) {
    n = 4;
    k = 0x0C;
    table = &reply_check_5;
  } else if (count == 9) {
    k = 0xB3;
    table = &reply_check_9;
  }
  Bytes body;
  for (uint32_t i = 0; i < count; ++i) body.push_back(static_cast<uint8_t>(i + 1));

  link_reset();
  txn_reset();
  link_mode = LinkMode::network;
  ScriptedLink link;

  std::vector<Bytes> chunks;
  do chunks.push_back(in.chunk());
  while (!in.done() && chunks.size() < 64);

  for (const Bytes& rx : chunks) {
    const TransactionCounters counters = txn_counters;
    const size_t taken = link.bytes_taken();
    const size_t sends = link.sends().size();
    if (count != 0) link.answer(rx);
    const bool ok = send_record(body.data(), count, n, *table);
    FUZZ_CHECK(txn_counters.txn_all == counters.txn_all + 1);
    FUZZ_CHECK(txn_counters.txn_err == counters.txn_err + (ok ? 0 : 1));
    if (count == 0) {
      // Nothing to send, not even the first byte: the attempt fails without a send.
      FUZZ_CHECK(!ok);
      FUZZ_CHECK(link.sends().size() == sends);
      continue;
    }
    FUZZ_CHECK(link.sends().size() == sends + 1);
    FUZZ_CHECK(link.sends().back() == body);

    const ScanResult want = ref_scan(rx, n, k);
    FUZZ_CHECK(ok == want.accepted);
    FUZZ_CHECK(link.bytes_taken() - taken == want.consumed);
    FUZZ_CHECK(receive_ring.read_index < RING_SIZE && receive_ring.write_index < RING_SIZE);
    if (ok) FUZZ_CHECK(has_acknowledgement(rx, want.consumed, n, k));
  }
  return 0;
}
