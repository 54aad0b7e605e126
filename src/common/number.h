#pragma once
#include <cstdint>

// Unsigned 32-bit conversion with automatic base (0x hex, 0 octal, else decimal): leading
// white space, an optional sign (minus negates modulo 2^32), stops at the first character
// that does not fit, 0 without digits, the largest value on overflow. Never fails.
uint32_t text_to_u32(const char* text);
