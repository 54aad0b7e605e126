#include "common/number.h"

#include <gtest/gtest.h>

namespace {

struct NumberCase {
  const char* text;
  uint32_t value;
};

// What the option parser relies on: automatic base, sign, saturation, stop at junk.
const NumberCase NUMBER_CASES[] = {
    {"", 0},
    {"abc", 0},
    {"16", 16},
    {"0x10", 16},
    {"0X10", 16},
    {"0xfF", 255},
    {"010", 8},
    {"08", 0},  // 8 is no octal digit: only the 0 is read
    {"0x", 0},  // no hexadecimal digit: the 0 alone
    {"0xg1", 0},
    {"0", 0},
    {"12abc", 12},
    {"42\n", 42},  // a line end from the built-in text stops the conversion
    {"0x1t", 1},
    {"  42", 42},
    {"\t\n\v\f\r 7", 7},
    {"+42", 42},
    {"- 5", 0},  // no white space between sign and digits
    {"-0", 0},
    {"-1", 0xFFFFFFFF},
    {"-256", 0xFFFFFF00},
    {"0xFFFFFF00", 0xFFFFFF00},
    {"-0x100", 0xFFFFFF00},
    {"-4294967295", 1},
    {"4294967295", 0xFFFFFFFF},
    {"4294967296", 0xFFFFFFFF},
    {"99999999999999999999999", 0xFFFFFFFF},
    {"-4294967296", 0xFFFFFFFF},  // saturated before the sign applies
    {"0xFFFFFFFFF", 0xFFFFFFFF},
    {"037777777777", 0xFFFFFFFF},
    {"040000000000", 0xFFFFFFFF},
    {"017777777777", 0x7FFFFFFF},
};

TEST(TextToU32, ConvertsLikeAnUnsigned32BitStrtoul) {
  for (const auto& c : NUMBER_CASES) {
    EXPECT_EQ(text_to_u32(c.text), c.value) << "text \"" << c.text << "\"";
  }
}

TEST(TextToU32, NoTextIsZero) {
  EXPECT_EQ(text_to_u32(nullptr), 0u);
}

}  // namespace
