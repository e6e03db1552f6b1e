// A temporary folder for the Windows tests over real files.
#pragma once

#include <windows.h>

#include <string>

namespace kit::testing {

// Creates a fresh folder under the system temp path on construction and deletes its files and the
// folder on destruction. The process id, tick count and a counter that rises on each failed
// CreateDirectoryA keep the name unique.
class Win32TempFolder {
 public:
  Win32TempFolder() {
    char base[MAX_PATH + 1] = {};
    GetTempPathA(sizeof base, base);
    for (unsigned i = 0;; ++i) {
      path_ = std::string(base) + "kit-win-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(GetTickCount64()) + "-" + std::to_string(i);
      if (CreateDirectoryA(path_.c_str(), nullptr)) break;
    }
    // The trailing backslash lets the members and callers join a file name directly.
    path_ += "\\";
  }
  ~Win32TempFolder() {
    WIN32_FIND_DATAA found;
    // The pattern also matches "." and ".."; DeleteFileA fails on those and the loop moves on.
    const HANDLE h = FindFirstFileA((path_ + "*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileA((path_ + found.cFileName).c_str());
      } while (FindNextFileA(h, &found));
      FindClose(h);
    }
    RemoveDirectoryA(path_.c_str());
  }
  // The folder, ending with its backslash.
  const std::string& path() const { return path_; }

  // Reads 64 KiB blocks until ReadFile returns zero bytes; an unopenable file yields "<missing>",
  // so tests can compare against it.
  std::string read(const std::string& name) const {
    const HANDLE h =
        CreateFileA((path_ + name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(h);
    return out;
  }

  // CREATE_ALWAYS replaces any earlier content.
  void write(const std::string& name, const std::string& content) const {
    const HANDLE h =
        CreateFileA((path_ + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
    CloseHandle(h);
  }

  // True for any existing entry, including a folder.
  bool exists(const std::string& name) const {
    return GetFileAttributesA((path_ + name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

 private:
  std::string path_;
};

}  // namespace kit::testing
