// The node's codec against the worked bytes of the protocol, so that it cannot share a
// mistake with the tool's own frame code.
#include "bootnode/node_codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bootnode/image_text.h"

namespace bootnode {
namespace {

TEST(NodeCodec, CrcIsDallasMaximFromTheGivenSeed) {
  const std::string check = "123456789";
  EXPECT_EQ(crc8_bitwise(0, reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xA1);
  const uint8_t length_and_code[] = {0x01, 0x01};
  EXPECT_EQ(crc8_bitwise(0x12, length_and_code, 2), 0xE7);
  EXPECT_EQ(crc8_bitwise(0x00, length_and_code, 2), 0x9A);
  EXPECT_EQ(crc8_bitwise(0x78, length_and_code, 2), 0x5A);
}

TEST(NodeCodec, MasksGrowByTheStepFrom0x63) {
  const uint8_t expected[] = {0x68, 0x6D, 0x72, 0x77, 0x7C, 0x81};
  for (size_t n = 1; n <= 6; ++n) EXPECT_EQ(frame_mask(0x05, n), expected[n - 1]) << n;
}

struct WorkedCommand {
  const char* name;
  uint32_t node_address;  // as the tool is given it
  Bytes wire;
  AddressForm form;
  uint32_t address;  // as decoded
  uint8_t seed;
};

const WorkedCommand kWorkedCommands[] = {
    {"short",
     0x12,
     {0x04, 0x73, 0x7F, 0x70, 0x76, 0x7D, 0x66},
     AddressForm::short_form,
     0x12,
     0x12},
    {"none", 0xFFFFFF00, {0x04, 0x6A, 0x6C, 0x73, 0xED}, AddressForm::none, 0, 0x00},
    {"long",
     0x12345678,
     {0x04, 0x73, 0xFF, 0x46, 0x21, 0x04, 0x83, 0x87, 0x8A, 0xCA},
     AddressForm::long_form,
     0x92345678,
     0x78},
};

TEST(NodeCodec, DecodesTheWorkedIdentifyFrames) {
  for (const WorkedCommand& c : kWorkedCommands) {
    SCOPED_TRACE(c.name);
    CommandFrame frame;
    ASSERT_TRUE(decode_command(c.wire.data(), c.wire.size(), &frame));
    EXPECT_EQ(frame.step, 0x05);
    EXPECT_EQ(frame.form, c.form);
    EXPECT_EQ(frame.address, c.address);
    EXPECT_EQ(frame.seed, c.seed);
    EXPECT_EQ(frame.payload, Bytes{0x01});
    EXPECT_EQ(classify_unit(c.wire.data(), c.wire.size()), UnitShape::command);
  }
}

TEST(NodeCodec, EncodesTheWorkedIdentifyFrames) {
  for (const WorkedCommand& c : kWorkedCommands) {
    EXPECT_EQ(encode_command(c.node_address, 0x05, {0x01}), c.wire) << c.name;
  }
}

TEST(NodeCodec, AddressFormsFollowTheNodeAddress) {
  struct Case {
    uint32_t node_address;
    AddressForm form;
    uint32_t address;
  } cases[] = {
      {0, AddressForm::short_form, 0x00},
      {0xFFFFFF, AddressForm::short_form, 0xFF},
      {0x1000000, AddressForm::long_form, 0x81000000},
      {0x81000000, AddressForm::long_form, 0x81000000},
  };
  for (const Case& c : cases) {
    const Bytes wire = encode_command(c.node_address, 0x33, {0x00, 1, 2, 3, 4, 5, 6, 7});
    CommandFrame frame;
    ASSERT_TRUE(decode_command(wire.data(), wire.size(), &frame)) << c.node_address;
    EXPECT_EQ(frame.form, c.form) << c.node_address;
    EXPECT_EQ(frame.address, c.address) << c.node_address;
    EXPECT_EQ(frame.payload.size(), 8u);
  }
}

TEST(NodeCodec, EncodesTheWorkedReply) {
  const Bytes payload = {0x01, 0x78, 0x56, 0x34, 0x12, 0x03, 0x00, 0x4E, 0x1B};
  const Bytes wire = {0x09, 0x6F, 0x7E, 0x80, 0xF3, 0xC3, 0xAB, 0xBB, 0xB0, 0xBD, 0x89, 0xCA, 0xCF};
  EXPECT_EQ(encode_reply(0x0A, 0x12, payload), wire);
}

TEST(NodeCodec, AnythingButAnExactValidFrameIsARecordOrIncomplete) {
  const Bytes frame = kWorkedCommands[0].wire;
  // Every proper prefix may still grow into the frame.
  for (size_t n = 0; n < frame.size(); ++n)
    EXPECT_EQ(classify_unit(frame.data(), n), UnitShape::need_more) << n;

  Bytes longer = frame;
  longer.push_back(0x00);
  Bytes bad_crc(frame.begin(), frame.end() - 1);
  bad_crc.push_back(frame.back() ^ 0x01);
  Bytes bad_mark = frame;
  bad_mark[1] ^= 0x40;
  Bytes bad_data_mark = frame;
  bad_data_mark[3] ^= 0x01;
  const Bytes record = {0x01, 0x02, 0x03, 0x04, 0x05};
  for (const Bytes* unit :
       std::vector<const Bytes*>{&longer, &bad_crc, &bad_mark, &bad_data_mark, &record}) {
    EXPECT_EQ(classify_unit(unit->data(), unit->size()), UnitShape::record) << hex_bytes(*unit);
    CommandFrame decoded;
    EXPECT_FALSE(decode_command(unit->data(), unit->size(), &decoded));
  }
}

TEST(NodeCodec, AcknowledgementCheckBytesMatchTheTableRows) {
  struct Row {
    uint8_t c, other, nine, five;
  } rows[] = {
      {0x00, 0x24, 0xDB, 0x6B}, {0x01, 0x21, 0xDE, 0x67}, {0x02, 0x3E, 0xC1, 0x63},
      {0x7F, 0xAF, 0x50, 0x6F}, {0x80, 0xA4, 0x5B, 0x6B}, {0xFE, 0x12, 0xED, 0x53},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ack_check_byte(record_class(1), r.c), r.other) << int(r.c);
    EXPECT_EQ(ack_check_byte(record_class(12), r.c), r.other) << int(r.c);
    EXPECT_EQ(ack_check_byte(record_class(9), r.c), r.nine) << int(r.c);
    EXPECT_EQ(ack_check_byte(record_class(5), r.c), r.five) << int(r.c);
  }
  for (int c = 0; c < 255; ++c)
    EXPECT_EQ(ack_check_byte(record_class(9), c),
              static_cast<uint8_t>(~ack_check_byte(record_class(7), c)))
        << c;
  EXPECT_EQ(record_class(5).extra, 4u);
  EXPECT_EQ(record_class(9).extra, 5u);
  EXPECT_EQ(record_class(0).extra, 5u);
}

TEST(NodeCodec, BitReversal) {
  EXPECT_EQ(reverse_bits(0x05), 0xA0);
  EXPECT_EQ(reverse_bits(0x09), 0x90);
  EXPECT_EQ(reverse_bits(0x01), 0x80);
  EXPECT_EQ(reverse_bits(0x3C), 0x3C);
  EXPECT_EQ(reverse_bits(0x12), 0x48);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(reverse_bits(reverse_bits(b)), b);
}

TEST(NodeCodec, RecordScanFollowsTheWorkedExample) {
  const Bytes received = {0xFF, 0x10, 0x04, 0x11, 0x22, 0x33, 0x7B};
  const ScanResult r = scan_record_ack(received.data(), received.size(), record_class(5));
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.start, 2u);
  // Without its last byte the scan would still be waiting inside a candidate.
  const ScanResult cut = scan_record_ack(received.data(), received.size() - 1, record_class(5));
  EXPECT_FALSE(cut.found);
  EXPECT_TRUE(cut.stalled);
}

TEST(NodeCodec, CommandScanSkipsJunkAndStallsOnALongFalseStart) {
  const Bytes reply =
      encode_reply(0x0A, 0x12, {0x01, 0x78, 0x56, 0x34, 0x12, 0x03, 0x00, 0x4E, 0x1B});
  Bytes stream = {0xFF, 0xFF, 0x00};
  // A whole reply echoing another code, then one with a wrong CRC.
  const Bytes other_code = encode_reply(0x21, 0x12, {0x00, 0x01});
  Bytes bad_crc = encode_reply(0x40, 0x12, {0x01});
  bad_crc.back() ^= 0x10;
  stream.insert(stream.end(), other_code.begin(), other_code.end());
  stream.insert(stream.end(), bad_crc.begin(), bad_crc.end());
  const size_t at = stream.size();
  stream.insert(stream.end(), reply.begin(), reply.end());
  ScanResult r = scan_command_reply(stream.data(), stream.size(), 0x12, 0x01);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.start, at);

  // Another node's seed fails the CRC.
  EXPECT_FALSE(scan_command_reply(reply.data(), reply.size(), 0x13, 0x01).found);

  // A start byte, a mark, 200 bytes claimed and the right echo: the scan waits past the
  // real reply. With a wrong echo the same start is dropped at once.
  Bytes long_start = {0x10, static_cast<uint8_t>(0x02 ^ frame_mask(0x11, 1)),
                      static_cast<uint8_t>(200 ^ frame_mask(0x11, 2)),
                      static_cast<uint8_t>(0x01 ^ frame_mask(0x11, 3))};
  long_start.insert(long_start.end(), reply.begin(), reply.end());
  r = scan_command_reply(long_start.data(), long_start.size(), 0x12, 0x01);
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.stalled);
  long_start[3] ^= 0x03;
  r = scan_command_reply(long_start.data(), long_start.size(), 0x12, 0x01);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.start, 4u);
}

TEST(NodeImage, StoredRecordDecodesToItsSentForm) {
  const Bytes stored = {0xA0, 0x80, 0x40, 0xC0, 0x20, 0xA0};
  std::vector<Bytes> records;
  std::string error;
  ASSERT_TRUE(decode_image(stored, &records, &error)) << error;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (Bytes{0x01, 0x02, 0x03, 0x04, 0x05}));
  EXPECT_EQ(encode_image(records), stored);
}

TEST(NodeImage, RecordRunningPastTheEndIsReported) {
  // A 5-byte record, then one that claims 9 bytes and holds 2.
  const Bytes stored = {0xA0, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x90, 0x01, 0x02};
  std::vector<Bytes> records;
  std::string error;
  EXPECT_FALSE(decode_image(stored, &records, &error));
  EXPECT_EQ(records.size(), 1u);
  EXPECT_NE(error.find("record 2"), std::string::npos) << error;
}

TEST(NodeImage, TextSource) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<Bytes> records;
    const char* error;
  } cases[] = {
      {"01 02 03 04 05\n", true, {{1, 2, 3, 4, 5}}, ""},
      {"# comment\n\n0a0B0c # tail\r\n  ff\n", true, {{0x0A, 0x0B, 0x0C}, {0xFF}}, ""},
      {"01 0\n", false, {}, "line 1: odd"},
      {"01\n02 zz\n", false, {}, "line 2: 'z'"},
      {"", true, {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> records;
    std::string error;
    EXPECT_EQ(parse_image_text(c.text, &records, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(records, c.records) << c.text;
    } else {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
  }
  std::string too_long(256 * 2, 'A');
  std::vector<Bytes> records;
  std::string error;
  EXPECT_FALSE(parse_image_text(too_long, &records, &error));
  EXPECT_TRUE(parse_image_text(too_long.substr(2), &records, &error));
  EXPECT_EQ(records.at(0).size(), 255u);
}

TEST(NodeImage, TextRoundTrip) {
  const std::vector<Bytes> records = {{0x01}, {0xDE, 0xAD, 0xBE, 0xEF, 0x00}, Bytes(200, 0x5A)};
  std::vector<Bytes> back;
  std::string error;
  ASSERT_TRUE(parse_image_text(format_image_text(records), &back, &error)) << error;
  EXPECT_EQ(back, records);
}

// The demo image is the stored form of its text source, and mkimage makes it so.
TEST(NodeImage, DemoImageMatchesItsSource) {
  namespace fs = std::filesystem;
  const fs::path demo = fs::path(BOOT_SOURCE_DIR) / "demo";
  Bytes text, stored;
  ASSERT_TRUE(read_file((demo / "demo.txt").string(), &text));
  ASSERT_TRUE(read_file((demo / "demo.img").string(), &stored));
  std::vector<Bytes> records;
  std::string error;
  ASSERT_TRUE(parse_image_text(std::string(text.begin(), text.end()), &records, &error)) << error;
  EXPECT_EQ(encode_image(records), stored);
  std::vector<size_t> lengths;
  for (const Bytes& r : records) lengths.push_back(r.size());
  EXPECT_EQ(lengths, (std::vector<size_t>{5, 9, 9, 5, 12, 9, 1, 5, 9, 17, 3, 9, 5, 40}));

  const fs::path mkimage = fs::path(BOOTNODE_EXE).parent_path() / "mkimage";
  const fs::path out =
      fs::temp_directory_path() / ("mkimage-test-" + std::to_string(getpid()) + ".img");
  ASSERT_EQ(
      std::system(
          (mkimage.string() + " " + (demo / "demo.txt").string() + " " + out.string()).c_str()),
      0);
  Bytes made;
  ASSERT_TRUE(read_file(out.string(), &made));
  fs::remove(out);
  EXPECT_EQ(made, stored);
}

}  // namespace
}  // namespace bootnode
