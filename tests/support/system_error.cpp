#include "support/system_error.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

void set_system_error(int code) {
  errno = code;
  SetLastError(static_cast<DWORD>(code));
}

std::string system_error_text(int code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<LPSTR>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return "Unknown error " + std::to_string(code) + "\n";
  std::string result(text, length);
  LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  for (size_t at; (at = result.find("\r\n")) != std::string::npos;) result.erase(at, 1);
  return result + "\n";
}
#else
void set_system_error(int code) {
  errno = code;
}

std::string system_error_text(int code) {
  return std::string(std::strerror(code)) + "\n";
}
#endif
