#include "app/options.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Password = std::array<uint8_t, 7>;
constexpr Password DEFAULT_PASSWORD = {0x3B, 0x38, 0x36, 0x36, 0x88, 0x32, 0x35};

// The fields of Options as values, for comparing a whole parse result at once.
struct Expected {
  std::string port = "1";
  uint32_t node = 0;
  Password password = DEFAULT_PASSWORD;
  uint32_t family = 0;
  bool verbose = false;
  std::optional<std::string> boot_path;
};

void expect_options(const Expected& e, const std::string& label) {
  SCOPED_TRACE(label);
  ASSERT_NE(options.port_spec, nullptr);
  EXPECT_EQ(std::string(options.port_spec), e.port);
  EXPECT_EQ(options.node_address, e.node);
  Password got;
  std::memcpy(got.data(), options.password, got.size());
  EXPECT_EQ(got, e.password);
  EXPECT_EQ(options.family, e.family);
  EXPECT_EQ(options.verbose, e.verbose);
  if (e.boot_path) {
    ASSERT_NE(options.boot_path, nullptr);
    EXPECT_EQ(std::string(options.boot_path), *e.boot_path);
  } else {
    EXPECT_EQ(options.boot_path, nullptr);
  }
}

Expected with(void (*edit)(Expected&)) {
  Expected e;
  edit(e);
  return e;
}

// Owns writable argument strings and the argv array that points into them.
class Args {
 public:
  explicit Args(const std::vector<std::string>& args) : storage_(args) {
    storage_.insert(storage_.begin(), "boot");
    for (auto& s : storage_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return argv_.data(); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> argv_;
};

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { options_reset(); }
  void TearDown() override { options_reset(); }
};

struct ArgsCase {
  std::vector<std::string> args;
  bool accepted;
  Expected result;  // after the parse, also after a refused one
};

const std::vector<ArgsCase>& args_cases() {
  static const std::vector<ArgsCase> cases = {
      {{}, true, {}},
      {{"-3"}, true, with([](Expected& e) { e.port = "3"; })},
      {{"-3abc"}, true, with([](Expected& e) { e.port = "3abc"; })},
      {{"-192.168.1.20:5000"}, true, with([](Expected& e) { e.port = "192.168.1.20:5000"; })},
      {{"-127.0.0.1:1t"}, true, with([](Expected& e) { e.port = "127.0.0.1:1t"; })},
#ifdef _WIN32
      // Device paths are a POSIX extension: Windows ports go by number.
      {{"-/dev/ttyUSB0"}, false, {}},
      {{"-5", "-//./COM7"}, false, with([](Expected& e) { e.port = "5"; })},
#else
      {{"-/dev/ttyUSB0"}, true, with([](Expected& e) { e.port = "/dev/ttyUSB0"; })},
#endif
      {{"-2", "-7"}, true, with([](Expected& e) { e.port = "7"; })},
      {{"-n0x10"}, true, with([](Expected& e) { e.node = 16; })},
      {{"-n16"}, true, with([](Expected& e) { e.node = 16; })},
      {{"-n010"}, true, with([](Expected& e) { e.node = 8; })},
      {{"-nabc"}, true, {}},
      {{"-n7", "-n"}, true, {}},
      {{"-n-256"}, true, with([](Expected& e) { e.node = 0xFFFFFF00; })},
      {{"-n0xFFFFFF00"}, true, with([](Expected& e) { e.node = 0xFFFFFF00; })},
      {{"-n99999999999"}, true, with([](Expected& e) { e.node = 0xFFFFFFFF; })},
      {{"-f0x10"}, true, with([](Expected& e) { e.family = 16; })},
      {{"-f010"}, true, with([](Expected& e) { e.family = 8; })},
      {{"-f5", "-fzz"}, true, {}},
      {{"-f5", "-f0"}, true, {}},
      {{"-p"}, true, with([](Expected& e) { e.password = {}; })},
      {{"-p0102030405060708"}, true, with([](Expected& e) { e.password = {1, 2, 3, 4, 5, 6, 7}; })},
      {{"-p0A"}, true, with([](Expected& e) { e.password = {0x0A, 0, 0, 0, 0, 0, 0}; })},
      {{"-v"}, true, with([](Expected& e) { e.verbose = true; })},
      {{"-verbose"}, true, with([](Expected& e) { e.verbose = true; })},
      {{"-vx"}, true, with([](Expected& e) { e.verbose = true; })},
      {{"a.bin", "b.bin"}, true, with([](Expected& e) { e.boot_path = "b.bin"; })},
      {{""}, true, with([](Expected& e) { e.boot_path = ""; })},
      {{"-5", "-n3", "-f0x20", "-p11", "-v", "image.hex"}, true, with([](Expected& e) {
         e.port = "5";
         e.node = 3;
         e.family = 0x20;
         e.password = {0x11, 0, 0, 0, 0, 0, 0};
         e.verbose = true;
         e.boot_path = "image.hex";
       })},
      // Bad options: "-" alone, "-" and no digit, any other letter, upper case.
      {{"-"}, false, {}},
      {{"-:5000"}, false, {}},
      {{"-.5"}, false, {}},
      {{"-X"}, false, {}},
      {{"-a"}, false, {}},
      {{"-N5"}, false, {}},
      {{"-F5"}, false, {}},
      {{"-P01"}, false, {}},
      {{"-V"}, false, {}},
      {{"--v"}, false, {}},
      // The options before a bad one stay applied, the ones after it are not.
      {{"-5", "-v", "-X", "-7", "x.bin"}, false, with([](Expected& e) {
         e.port = "5";
         e.verbose = true;
       })},
  };
  return cases;
}

TEST_F(OptionsTest, ArgumentsTable) {
  for (const auto& c : args_cases()) {
    std::string label = "args:";
    for (const auto& a : c.args) label += " [" + a + "]";
    options_reset();
    Args args(c.args);
    EXPECT_EQ(opt_parse_args(args.argc(), args.argv()), c.accepted) << label;
    expect_options(c.result, label);
  }
}

TEST_F(OptionsTest, PortAndBootPathReferToTheArgumentItself) {
  Args args({"-4", "file.bin"});
  ASSERT_TRUE(opt_parse_args(args.argc(), args.argv()));
  EXPECT_EQ(options.port_spec, args.argv()[1] + 1);
  EXPECT_EQ(options.boot_path, args.argv()[2]);
}

struct TextCase {
  std::string text;
  bool accepted;
  Expected result;
};

const std::vector<TextCase>& text_cases() {
  static const std::vector<TextCase> cases = {
      {"", true, {}},
      {"     ", true, {}},
      {"-2 -v", true, with([](Expected& e) {
         e.port = "2";
         e.verbose = true;
       })},
      {"   -2     -v   ", true, with([](Expected& e) {
         e.port = "2";
         e.verbose = true;
       })},
      // Only the space separates: a tab joins "-n5" and "-v" into one token.
      {"-n5\t-v", true, with([](Expected& e) { e.node = 5; })},
      {"-n5\r\n", true, with([](Expected& e) { e.node = 5; })},
      {"boot.bin\n", true, with([](Expected& e) { e.boot_path = "boot.bin\n"; })},
      {"-p01 02", true, with([](Expected& e) {
         e.password = {1, 0, 0, 0, 0, 0, 0};
         e.boot_path = "02";
       })},
      {"-f0x40 -n0x1234 -192.168.0.9:7000t", true, with([](Expected& e) {
         e.family = 0x40;
         e.node = 0x1234;
         e.port = "192.168.0.9:7000t";
       })},
      {"-v -X -3", false, with([](Expected& e) { e.verbose = true; })},
      {"-", false, {}},
      {"\t-v", true, with([](Expected& e) { e.boot_path = "\t-v"; })},
  };
  return cases;
}

TEST_F(OptionsTest, BuiltInTextTable) {
  for (const auto& c : text_cases()) {
    options_reset();
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    const std::string label = "text: \"" + c.text + "\"";
    EXPECT_EQ(opt_parse_text(text.data()), c.accepted) << label;
    expect_options(c.result, label);
  }
}

TEST_F(OptionsTest, BuiltInTextIsCutInPlaceAndReferredTo) {
  char text[] = "  -9  img.bin ";
  ASSERT_TRUE(opt_parse_text(text));
  EXPECT_EQ(options.port_spec, text + 3);
  EXPECT_EQ(options.boot_path, text + 6);
}

TEST_F(OptionsTest, CommandLineWinsOverBuiltInText) {
  char text[] = "-2 -v -f0x30";
  ASSERT_TRUE(opt_parse_text(text));
  Args args({"-5", "-f0"});
  ASSERT_TRUE(opt_parse_args(args.argc(), args.argv()));
  expect_options(with([](Expected& e) {
                   e.port = "5";
                   e.verbose = true;
                 }),
                 "built-in then command line");
}

TEST_F(OptionsTest, ResetRestoresEveryDefault) {
  Args args({"-9", "-n1", "-p00", "-f1", "-v", "x"});
  ASSERT_TRUE(opt_parse_args(args.argc(), args.argv()));
  options_reset();
  expect_options({}, "after reset");
}

TEST(UsageText, IsExact) {
  EXPECT_STREQ(USAGE_TEXT,
               "Invoke:\nboot <-COMNUM> <-nNADDR> <-pPSW> <-fFAMILY> <-verbose> <bootfile>\n");
}

// Password text after "-p": two characters per byte read with "%2x"; the first byte
// position with nothing but white space left zeroes that byte and all after it.
struct PasswordCase {
  const char* text;
  Password bytes;
};

const PasswordCase PASSWORD_CASES[] = {
    {"", {}},
    {"0A", {0x0A}},
    {"ff", {0xFF}},
    {"FfEe", {0xFF, 0xEE}},
    {"0102030405060708", {1, 2, 3, 4, 5, 6, 7}},
    {"01020304050607", {1, 2, 3, 4, 5, 6, 7}},
    {"1122334", {0x11, 0x22, 0x33, 0x04}},  // a final single character is that digit
    {"11  ", {0x11}},                       // white space only from byte 1 on
    {"\t \n", {}},
    {"11 2", {0x11, 0x02}},  // "%2x" skips the space, then reads "2"
    {"1 23", {0x01, 0x23}},  // the space ends the first pair early
    {" 123", {0x12, 0x23}},  // leading space skipped: the pair reads "12"
    {"1\t", {0x01}},
    {"3B38363688323599", {0x3B, 0x38, 0x36, 0x36, 0x88, 0x32, 0x35}},
    {"0z11", {0x00, 0x11}},  // "z" ends the first pair after its 0
};

TEST_F(OptionsTest, PasswordTable) {
  for (const auto& c : PASSWORD_CASES) {
    options_reset();
    std::string arg = std::string("-p") + c.text;
    Args args({arg});
    ASSERT_TRUE(opt_parse_args(args.argc(), args.argv())) << arg;
    Password got;
    std::memcpy(got.data(), options.password, got.size());
    EXPECT_EQ(got, c.bytes) << "password text \"" << c.text << "\"";
  }
}

// A pair that starts with no hexadecimal digit has no defined value; it must still be
// accepted and must not disturb the bytes around it.
TEST_F(OptionsTest, PasswordPairWithoutDigitIsAccepted) {
  Args args({"-p11zz33"});
  ASSERT_TRUE(opt_parse_args(args.argc(), args.argv()));
  EXPECT_EQ(options.password[0], 0x11);
  EXPECT_EQ(options.password[2], 0x33);
  EXPECT_EQ(options.password[3], 0x00);
}

}  // namespace
