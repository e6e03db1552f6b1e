// The program's own path on Windows: GetModuleFileNameA, cut to 255 bytes. The
// frame then searches it for the last backslash and the last dot, with none of
// the POSIX adjustments.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "common/platform.h"

namespace kit {

namespace {

constexpr std::size_t kShortText = 255;

std::string module_path() {
  // Large enough for any path the system gives, so that the cut is ours.
  std::vector<char> buf(32768);
  const DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  std::string path(buf.data(), n < buf.size() ? n : buf.size());
  if (path.size() > kShortText) path.resize(kShortText);
  return path;
}

class Win32Process final : public Process {
 public:
  Win32Process() : path_(module_path()) {}
  std::string own_path() override { return path_; }
  bool posix_paths() override { return false; }
  // The console's process list holds this process alone: nobody started it
  // from a console (cmd would be in the list). Under Wine a program run by
  // `wine X.exe` from a terminal gets a console of its own too (list of 1,
  // measured), as with a double click; `wine cmd /c X.exe` gives 3, and with
  // standard input not a console the call fails (0).
  bool console_of_its_own() override {
    DWORD list[2];
    return GetConsoleProcessList(list, 2) == 1;
  }

 private:
  std::string path_;
};

}  // namespace

// The path the program was started by plays no part: the system's own answer
// is the executable's path. A bare name typed in a station folder runs the
// station's own .exe, since Windows searches the current folder first, so the
// station is found without a rule of our own.
std::unique_ptr<Process> make_process(const char*) {
  return std::make_unique<Win32Process>();
}

}  // namespace kit
