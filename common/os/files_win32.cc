// Log files on Windows.
//
// The plain edition and the generator: CreateFileA (GENERIC_WRITE, share 0,
// OPEN_ALWAYS), the file pointer moved to the end so that an existing file is
// continued and never emptied, synchronous WriteFile, CloseHandle.
//
// The echo edition: overlapped appends. One OVERLAPPED record for the run with
// Offset = OffsetHigh = 0xFFFFFFFF (every write appends at the current end) and
// a manual-reset event; WriteFile returns ERROR_IO_PENDING (under Wine always),
// GetOverlappedResult with wait TRUE, WaitForSingleObject for the bounded
// drain. The record is only ever waited on after a write was started on it: a
// WriteFile that fails at once (on an invalid handle, for instance) leaves
// Internal at STATUS_PENDING under Wine, so a wait on that record would hang.
// A log file that could not be opened is never written to; the append reports
// the open's own error code at once.
#include <windows.h>

#include <memory>

#include "common/os/mono.h"
#include "common/platform.h"

namespace kit {

namespace {

// A WriteFile takes a 32-bit count: longer blocks go in pieces.
constexpr DWORD kMaxPiece = 1u << 30;

HANDLE handle_of(FileHandle f) {
  return reinterpret_cast<HANDLE>(f);
}

FileHandle file_of(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(h);
}

int last_error() {
  return static_cast<int>(GetLastError());
}

class Win32Files final : public Files {
 public:
  FileHandle open_log(const std::string& path, int& os_error) override {
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      os_error = last_error();
      return kInvalidFile;
    }
    // OPEN_ALWAYS keeps an existing file: continue it at its end.
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) {
      os_error = last_error();
      CloseHandle(h);
      return kInvalidFile;
    }
    os_error = 0;
    return file_of(h);
  }

  int write(FileHandle file, const std::uint8_t* data, std::size_t len) override {
    if (file == kInvalidFile) return ERROR_INVALID_HANDLE;
    std::size_t done = 0;
    while (done < len) {
      const DWORD piece = len - done > kMaxPiece ? kMaxPiece : static_cast<DWORD>(len - done);
      DWORD n = 0;
      if (!WriteFile(handle_of(file), data + done, piece, &n, nullptr)) {
        const int err = last_error();
        // A full disk is the disk-write error, as a short write is.
        return err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL ? kShortWrite : err;
      }
      // A synchronous write to a file stores everything, or stops short only
      // when the disk is full (Wine: TRUE with the part that fitted, then 112).
      if (n < piece) return kShortWrite;
      done += n;
    }
    return 0;
  }

  int close(FileHandle file) override {
    if (file == kInvalidFile) return ERROR_INVALID_HANDLE;
    return CloseHandle(handle_of(file)) ? 0 : last_error();
  }
};

class Win32AsyncFiles final : public AsyncFiles {
 public:
  void prepare() override {
    ZeroMemory(&overlap_, sizeof overlap_);
    overlap_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    overlap_.Offset = 0xFFFFFFFFu;
    overlap_.OffsetHigh = 0xFFFFFFFFu;
    in_flight_ = false;
  }

  FileHandle open(const std::string& path, int& os_error) override {
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      os_error = last_error();
      open_error_ = os_error;
      return kInvalidFile;
    }
    os_error = 0;
    return file_of(h);
  }

  bool wait_result(int& os_error) override {
    while (in_flight_) {
      DWORD n = 0;
      if (!GetOverlappedResult(file_, &overlap_, &n, TRUE)) {
        os_error = last_error();
        in_flight_ = false;
        return false;
      }
      if (!completed(n, os_error)) return false;
    }
    return true;
  }

  bool start_append(FileHandle file, const std::uint8_t* data, std::uint32_t len,
                    int& os_error) override {
    if (file == kInvalidFile) {
      os_error = open_error_ != 0 ? open_error_ : ERROR_INVALID_HANDLE;
      return false;
    }
    file_ = handle_of(file);
    data_ = data;
    left_ = len;
    return start(os_error);
  }

  bool wait_done(std::uint32_t ms) override {
    const std::int64_t end = mono_ms() + ms;
    while (in_flight_) {
      const std::int64_t now = mono_ms();
      const DWORD left = now >= end ? 0 : static_cast<DWORD>(end - now);
      const DWORD r = WaitForSingleObject(overlap_.hEvent, left);
      if (r == WAIT_TIMEOUT) return false;
      DWORD n = 0;
      int ignored = 0;
      if (r != WAIT_OBJECT_0 || !GetOverlappedResult(file_, &overlap_, &n, FALSE)) {
        // The outcome of the final write is not examined: the wait ends.
        in_flight_ = false;
        return true;
      }
      if (!completed(n, ignored)) return true;
    }
    return true;
  }

  void close(FileHandle file) override {
    if (file != kInvalidFile) CloseHandle(handle_of(file));
  }

  void close_event() override {
    if (overlap_.hEvent != nullptr) CloseHandle(overlap_.hEvent);
    overlap_.hEvent = nullptr;
  }

 private:
  // Starts the write of what is left of the append.
  bool start(int& os_error) {
    asked_ = left_;
    if (WriteFile(file_, data_, left_, nullptr, &overlap_) || GetLastError() == ERROR_IO_PENDING) {
      in_flight_ = true;
      return true;
    }
    os_error = last_error();
    in_flight_ = false;
    return false;
  }

  // A write has completed with n bytes. A short completion is continued with
  // the rest; only one that stored nothing is an error (a full disk). False
  // when the append has failed.
  bool completed(DWORD n, int& os_error) {
    in_flight_ = false;
    if (n >= asked_) return true;
    if (n == 0) {
      os_error = ERROR_DISK_FULL;
      return false;
    }
    data_ += n;
    left_ = asked_ - n;
    return start(os_error);
  }

  OVERLAPPED overlap_{};
  HANDLE file_ = INVALID_HANDLE_VALUE;
  const std::uint8_t* data_ = nullptr;
  DWORD left_ = 0;
  DWORD asked_ = 0;
  bool in_flight_ = false;
  int open_error_ = 0;
};

}  // namespace

std::unique_ptr<Files> make_files() {
  return std::make_unique<Win32Files>();
}
std::unique_ptr<AsyncFiles> make_async_files() {
  return std::make_unique<Win32AsyncFiles>();
}

}  // namespace kit
