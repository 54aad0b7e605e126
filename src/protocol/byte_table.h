// Expands a constexpr function of the byte value into an array initialiser, so the
// protocol's lookup tables are computed from their rules at compile time.
#pragma once

// F names a constexpr function and r is a literal row base: neither can be an expression
// that parentheses would protect.
// NOLINTBEGIN(bugprone-macro-parentheses)

#define BYTE_TABLE_ROW(F, r)                                                                      \
  F(r + 0x0), F(r + 0x1), F(r + 0x2), F(r + 0x3), F(r + 0x4), F(r + 0x5), F(r + 0x6), F(r + 0x7), \
      F(r + 0x8), F(r + 0x9), F(r + 0xA), F(r + 0xB), F(r + 0xC), F(r + 0xD), F(r + 0xE),         \
      F(r + 0xF)

// Entries 0x00 to 0xFE.
#define BYTE_TABLE_255(F)                                                                          \
  BYTE_TABLE_ROW(F, 0x00), BYTE_TABLE_ROW(F, 0x10), BYTE_TABLE_ROW(F, 0x20),                       \
      BYTE_TABLE_ROW(F, 0x30), BYTE_TABLE_ROW(F, 0x40), BYTE_TABLE_ROW(F, 0x50),                   \
      BYTE_TABLE_ROW(F, 0x60), BYTE_TABLE_ROW(F, 0x70), BYTE_TABLE_ROW(F, 0x80),                   \
      BYTE_TABLE_ROW(F, 0x90), BYTE_TABLE_ROW(F, 0xA0), BYTE_TABLE_ROW(F, 0xB0),                   \
      BYTE_TABLE_ROW(F, 0xC0), BYTE_TABLE_ROW(F, 0xD0), BYTE_TABLE_ROW(F, 0xE0), F(0xF0), F(0xF1), \
      F(0xF2), F(0xF3), F(0xF4), F(0xF5), F(0xF6), F(0xF7), F(0xF8), F(0xF9), F(0xFA), F(0xFB),    \
      F(0xFC), F(0xFD), F(0xFE)

// Entries 0x00 to 0xFF.
#define BYTE_TABLE_256(F) BYTE_TABLE_255(F), F(0xFF)
// NOLINTEND(bugprone-macro-parentheses)
