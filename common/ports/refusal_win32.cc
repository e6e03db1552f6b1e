#include "common/ports/refusal_win32.h"

#include <windows.h>

namespace kit {

namespace {

// The system's text for an error code, in one line without its closing dot
// and line end; the number alone when the system has no text for it.
std::string system_message(DWORD error) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string message = n > 0 && text ? std::string(text, n) : std::string();
  if (text) LocalFree(text);
  for (char& c : message) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
  if (message.empty()) return "error " + std::to_string(error);
  return message + " (error " + std::to_string(error) + ")";
}

}  // namespace

std::string refusal_reason(const std::string& name, std::uint32_t error) {
  if (error == 0) return {};
  std::string out = "Reason: " + name + ": " + system_message(error);
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      // A COM port opens for one program at a time: access denied is what
      // Windows answers when another program has it open.
      return out + "; another program has the port open: end it first";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return out + "; check the ini file's port name (COM3, \\\\.\\COM12) and the cable";
    default:
      return out;
  }
}

}  // namespace kit
