// The two log writers over the Windows files seam and real files (under Wine
// in the cross-build's CTest): the cases of writers_cases.h, with overlapped
// appends for the echo edition and synchronous writes for the plain edition.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "common/testing/win32_test_folder.h"
#include "logger/writers_cases.h"

namespace kit {
namespace {

// The temporary folder, with folders of its own inside, removed first.
class Win32Folder : public testing::Win32TempFolder {
 public:
  Win32Folder() = default;
  Win32Folder(const Win32Folder&) = delete;
  Win32Folder& operator=(const Win32Folder&) = delete;
  ~Win32Folder() {
    for (const std::string& d : folders_) RemoveDirectoryA((path() + d).c_str());
  }
  void mkdir(const std::string& name) {
    CreateDirectoryA((path() + name).c_str(), nullptr);
    folders_.push_back(name);
  }

 private:
  std::vector<std::string> folders_;
};

// The Windows side of the writer cases.
struct Win32System {
  using Folder = Win32Folder;
  static std::string missing() { return "missing\\a.log"; }
  static constexpr int kMissingCode = ERROR_PATH_NOT_FOUND;
  static constexpr const char* kMissingLine = "EInOutError : Invalid filename";
  static constexpr int kFolderCode = ERROR_ACCESS_DENIED;
  static constexpr const char* kFolderLine = "EInOutError : Access denied";
  // Another program holding the file without sharing.
  class Holder {
   public:
    explicit Holder(const std::string& path)
        : h_(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)) {}
    ~Holder() {
      if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

   private:
    HANDLE h_;
  };
  static constexpr int kHeldCode = ERROR_SHARING_VIOLATION;
  static constexpr const char* kHeldLine = "EInOutError : Access denied";
  // Windows has no full disk to hand; under Wine, Z: is the root of the host's
  // file system and Z:\dev\full takes no byte. The unit tests run one at a
  // time in one process here, so no other test holds it meanwhile.
  static bool full_disk(const Folder&, std::string& rootdir, std::string& name) {
    rootdir = "Z:\\dev\\";
    name = "full";
    const HANDLE h =
        CreateFileA((rootdir + name).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  }
  // Wine refuses an overlapped WriteFile to the full device at once (FALSE
  // with 112, not ERROR_IO_PENDING), so the flush that starts it reports it.
  static constexpr bool kFullRefusedAtOnce = true;
  static std::string full_report() {
    return "WriteFile Error=" + std::to_string(ERROR_DISK_FULL) + "\r\n";
  }
  static constexpr const char* kFullLine = "EInOutError : Disk Full";
  static long long file_size(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, EchoWriters, Win32System);
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, PlainWriters, Win32System);

}  // namespace kit
