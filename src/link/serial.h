// Serial link with the parity bit used as a ninth data bit (mark on a frame's first byte).
#pragma once
#include <cstdint>

#include "link/link.h"

constexpr uint32_t COM_NO_BYTE = 0x80;
// Line-error flags of com_read_byte.
constexpr uint32_t CE_RXOVER = 0x0001;
constexpr uint32_t CE_OVERRUN = 0x0002;
constexpr uint32_t CE_RXPARITY = 0x0004;
constexpr uint32_t CE_FRAME = 0x0008;
constexpr uint32_t CE_BREAK = 0x0010;

constexpr uint32_t SERIAL_BAUD = 28800;
constexpr uint32_t FRAME_LEAD_US = 1000;

// Port by number (1..256) or, as an extension, by device path.
bool com_configure(uint32_t number);
bool com_configure_path(const char* path);
bool com_open();
void com_reopen();
bool com_write_byte(uint8_t byte);
bool com_write(const uint8_t* bytes, uint32_t count);
uint32_t com_read_byte(uint8_t* dst);
bool com_purge();
bool com_mark_parity();
bool com_space_parity();
bool com_reset_port(uint32_t number);

// The serial link as a Transport: the frame send sequence and one-byte reads that keep
// bytes flagged only with a parity error.
Transport& serial_transport();
