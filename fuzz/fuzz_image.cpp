// Boot image validation and download. The input is the stored image itself, handed to the
// product in an exactly sized heap copy. A scripted node acknowledges each record with a
// correct reply for its class; for a record whose last stored byte has bit 0 set, it first
// answers one attempt wrongly, so the retry path runs too. A record that is still resent
// after its acknowledgement presses the key, which ends the download instead of hanging.
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "link/link.h"
#include "protocol/download.h"
#include "protocol/txn.h"
#include "support/scripted_link.h"

namespace {

struct RefRecord {
  Bytes body;  // sent form
  bool refuse_first;
};

// An independent walk: every record non-empty and inside the image.
bool ref_walk(const uint8_t* image, size_t size, std::vector<RefRecord>& records) {
  size_t pos = 0;
  while (pos < size) {
    size_t length = ref_reverse(image[pos]);
    if (length == 0 || pos + 1 + length > size) return false;
    RefRecord r;
    for (size_t i = 0; i < length; ++i) r.body.push_back(ref_reverse(image[pos + 1 + i]));
    r.refuse_first = (image[pos + length] & 1) != 0;
    records.push_back(r);
    pos += 1 + length;
  }
  return true;
}

struct ReplyClass {
  uint32_t n;
  uint8_t k;
};

ReplyClass reply_class(size_t length) {
  if (length == 5) return {4, 0x0C};
  if (length == 9) return {5, 0xB3};
  return {5, 0x4C};
}

// A node's answer to a record: optional idle bytes, first byte c, filler, check byte.
Bytes node_reply(const Bytes& body, size_t attempt, bool correct) {
  ReplyClass k = reply_class(body.size());
  Bytes reply;
  if (attempt % 3 == 1) reply.push_back(0xFF);
  uint8_t c = static_cast<uint8_t>(body[0] + attempt);
  if (c == 0xFF) c = 0x00;
  reply.push_back(c);
  for (uint32_t i = 1; i < k.n; ++i) reply.push_back(body[i % body.size()]);
  uint8_t check = ref_check_entry(k.n, k.k, c);
  // A wrong answer: the check byte off by one, and nothing after it to slide onto.
  reply.push_back(correct ? check : static_cast<uint8_t>(check ^ 1));
  return reply;
}

FuzzKey* key;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silence_stdout();
  key = new FuzzKey();
  // The product's tables must be the rule's, entry by entry.
  for (uint32_t c = 0; c < 255; ++c) {
    FUZZ_CHECK(reply_check_5[c] == ref_check_entry(4, 0x0C, static_cast<uint8_t>(c)));
    FUZZ_CHECK(reply_check_9[c] == ref_check_entry(5, 0xB3, static_cast<uint8_t>(c)));
    FUZZ_CHECK(reply_check_other[c] == ref_check_entry(5, 0x4C, static_cast<uint8_t>(c)));
  }
  for (uint32_t b = 0; b < 256; ++b)
    FUZZ_CHECK(bit_reverse(static_cast<uint8_t>(b)) == ref_reverse(static_cast<uint8_t>(b)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  link_reset();
  txn_reset();
  console_reset();
  key->release();
  key->install();
  link_mode = LinkMode::network;

  std::vector<RefRecord> records;
  const bool valid = ref_walk(data, size, records);

  std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
  if (size != 0) std::memcpy(image.get(), data, size);
  const uint32_t image_size = static_cast<uint32_t>(size);
  FUZZ_CHECK(boot_image_valid(image.get(), image_size) == valid);
  FUZZ_CHECK(size == 0 || std::memcmp(image.get(), data, size) == 0);

  // The sends the node expects, in order: a refused first attempt and then the accepted one.
  std::vector<const Bytes*> expected_sends;
  std::vector<bool> accepted;
  for (const RefRecord& r : records) {
    if (r.refuse_first) {
      expected_sends.push_back(&r.body);
      accepted.push_back(false);
    }
    expected_sends.push_back(&r.body);
    accepted.push_back(true);
  }

  ScriptedLink link;
  link.on_send = [&](size_t n) {
    size_t i = n - 1;
    if (i >= expected_sends.size()) {
      // More sends than the image needs: silence, and a key ends the retries.
      key->press();
      return;
    }
    const Bytes& sent = link.sends().back();
    link.deliver(node_reply(sent.empty() ? Bytes{0} : sent, i, accepted[i]));
  };

  const bool ok = download_image(image.get(), image_size);
  FUZZ_CHECK(ok == valid);
  const auto& sends = link.sends();
  if (!valid) {
    // Refused whole: nothing sent, nothing decoded.
    FUZZ_CHECK(sends.empty());
    FUZZ_CHECK(size == 0 || std::memcmp(image.get(), data, size) == 0);
    return 0;
  }
  FUZZ_CHECK(sends.size() == expected_sends.size());
  for (size_t i = 0; i < sends.size(); ++i) FUZZ_CHECK(sends[i] == *expected_sends[i]);
  FUZZ_CHECK(txn_counters.txn_all == expected_sends.size());
  FUZZ_CHECK(txn_counters.txn_err == expected_sends.size() - records.size());
  // Decoded in place: bodies in their sent form, length bytes as stored.
  size_t pos = 0;
  for (const RefRecord& r : records) {
    FUZZ_CHECK(image[pos] == data[pos]);
    FUZZ_CHECK(std::memcmp(&image[pos + 1], r.body.data(), r.body.size()) == 0);
    pos += 1 + r.body.size();
  }
  FUZZ_CHECK(pos == size);
  return 0;
}
