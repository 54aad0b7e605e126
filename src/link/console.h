// Console and timing services: microsecond clock, busy-wait, key press, error reports.
#pragma once
#include <cstdint>

// Microseconds since the previous call (since the clock's origin on the first), low 32 bits.
uint32_t elapsed_us();

// Busy-waits at least `us` microseconds; never sleeps, so the serial timing stays tight.
void delay_us(uint32_t us);

// True while a key press (a byte) waits on the console input; the byte is never read. In the
// background nothing typed at our terminal is meant for us: never a key there.
bool key_pressed();

// Prints the message (then a space, unless the message is empty) and the system's text
// for errno; prints nothing when errno equals the code it handled last.
void report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Puts a terminal on stdin into non-canonical, no-echo input for the run and restores it
// at every exit, signals included. Does nothing when stdin is no terminal, or a terminal
// whose foreground is another process group (a background run).
void console_begin();

// Tests: read key presses from `fd` instead of stdin (a pipe stands in for the keyboard),
// and forget the clock and error-code state.
void console_set_key_fd(int fd);
void console_reset();
