// The system's own error code, as the product's report_error reads it: errno on POSIX, the
// thread's last error on Windows. Fakes set it; tests expect its text.
#pragma once
#include <string>

// Sets the code report_error will find next (errno, and the last error on Windows).
void set_system_error(int code);
// What report_error prints for `code` after its label: the system's text and a line break.
std::string system_error_text(int code);
