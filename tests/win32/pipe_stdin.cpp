// pipe_stdin PROGRAM [ARGS...]: runs PROGRAM with a Windows pipe as its standard input and
// copies our own standard input into that pipe byte by byte; exits with PROGRAM's status.
//
// End-to-end runs under Wine hand boot.exe a Unix pipe, which Wine cannot peek, so a byte
// written there would never count as a key press. Through this relay boot.exe sees what a
// Windows pipeline gives it: a real pipe whose waiting bytes PeekNamedPipe reports.
#include <windows.h>

#include <string>

namespace {

// One argument in the quoting CommandLineToArgvW and the C runtime undo.
std::string quoted(const char* arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (const char* p = arg; *p != '\0'; ++p) {
    if (*p == '\\') {
      ++backslashes;
      continue;
    }
    out.append(*p == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += *p;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

DWORD WINAPI relay(void* pipe) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char byte;
  DWORD count = 0;
  while (ReadFile(in, &byte, 1, &count, nullptr) && count == 1) {
    if (!WriteFile(static_cast<HANDLE>(pipe), &byte, 1, &count, nullptr)) break;
  }
  // The write end stays open: the end of our input is no end of the child's keyboard.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string command;
  for (int i = 1; i < argc; ++i) {
    // Appended piece by piece: " " + quoted(...) trips GCC 12's false -Wrestrict at -O2.
    if (i > 1) command += ' ';
    command += quoted(argv[i]);
  }

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return 3;
  SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = read_end;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &child))
    return 4;
  CloseHandle(read_end);
  CreateThread(nullptr, 0, relay, write_end, 0, nullptr);

  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(child.hProcess, &status);
  // The relay may be blocked in its read: leave without waiting for it.
  ExitProcess(status);
}
