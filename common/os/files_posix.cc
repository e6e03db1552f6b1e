#include <aio.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/os/mono.h"
#include "common/platform.h"

namespace kit {

namespace {

// Opens a log file for appending, creating it when missing and keeping what an
// existing one holds; an exclusive lock keeps other programs of the kit (and
// tools that honour locks) from writing into it while it is open here.
int open_locked_append(const std::string& path, int& os_error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    os_error = errno;
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    os_error = (errno == EWOULDBLOCK) ? EBUSY : errno;
    ::close(fd);
    return -1;
  }
  os_error = 0;
  return fd;
}

class PosixFiles final : public Files {
 public:
  FileHandle open_log(const std::string& path, int& os_error) override {
    const int fd = open_locked_append(path, os_error);
    return fd < 0 ? kInvalidFile : fd;
  }

  int write(FileHandle file, const std::uint8_t* data, std::size_t len) override {
    std::size_t done = 0;
    while (done < len) {
      const ssize_t n = ::write(static_cast<int>(file), data + done, len - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return kShortWrite;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }

  int close(FileHandle file) override {
    if (file < 0) return EBADF;
    flock(static_cast<int>(file), LOCK_UN);
    if (::close(static_cast<int>(file)) != 0 && errno != EINTR) return errno;
    return 0;
  }
};

// POSIX AIO stands in for the overlapped appends: one aiocb for the whole run,
// on O_APPEND descriptors, so that appends reach the file in the order started.
// glibc runs each aio_write as one write on a helper thread, and the kernel
// caps one write at 0x7ffff000 bytes; a write also stores only part when the
// disk fills in its middle. Such a part is continued here with the rest (the
// same buffer, which stays untouched until the outcome is collected), so an
// append completes whole or fails with the code of the write that stored
// nothing more.
class PosixAsyncFiles final : public AsyncFiles {
 public:
  void prepare() override {
    std::memset(&cb_, 0, sizeof cb_);
    state_ = State::Idle;
  }

  FileHandle open(const std::string& path, int& os_error) override {
    const int fd = open_locked_append(path, os_error);
    if (fd < 0) {
      // Also told at an append to the invalid handle, as the system's own code.
      open_error_ = os_error;
      return kInvalidFile;
    }
    return fd;
  }

  bool wait_result(int& os_error) override {
    if (state_ == State::InFlight) complete_by(nullptr);
    if (state_ == State::Idle) return true;
    state_ = State::Idle;
    if (error_ != 0) {
      os_error = error_;
      return false;
    }
    return true;
  }

  bool start_append(FileHandle file, const std::uint8_t* data, std::uint32_t len,
                    int& os_error) override {
    if (file < 0) {
      os_error = open_error_ != 0 ? open_error_ : EBADF;
      return false;
    }
    fd_ = static_cast<int>(file);
    data_ = data;
    len_ = len;
    stored_ = 0;
    error_ = 0;
    if (!submit_rest()) {
      os_error = errno;
      state_ = State::Idle;
      return false;
    }
    state_ = State::InFlight;
    return true;
  }

  bool wait_done(std::uint32_t ms) override {
    if (state_ != State::InFlight) return true;
    const long long deadline = mono_ns() + static_cast<long long>(ms) * 1000000LL;
    return complete_by(&deadline);
  }

  void close(FileHandle file) override {
    if (file < 0) return;
    flock(static_cast<int>(file), LOCK_UN);
    ::close(static_cast<int>(file));
  }

  void close_event() override {}

 private:
  enum class State { Idle, InFlight, Done };

  // Starts the write of what is not stored yet.
  bool submit_rest() {
    std::memset(&cb_, 0, sizeof cb_);
    cb_.aio_fildes = fd_;
    // aio_write does not take a null buffer for an empty write.
    static const std::uint8_t kNothing = 0;
    cb_.aio_buf = const_cast<std::uint8_t*>(len_ ? data_ + stored_ : &kNothing);
    cb_.aio_nbytes = len_ - stored_;
    cb_.aio_sigevent.sigev_notify = SIGEV_NONE;
    return aio_write(&cb_) == 0;
  }

  // Waits for the write in flight and continues with the rest until the
  // append is complete (State::Done, outcome in error_) or the deadline (ns on
  // the monotonic clock; none when null) has passed. True when complete.
  bool complete_by(const long long* deadline) {
    while (state_ == State::InFlight) {
      if (aio_error(&cb_) == EINPROGRESS) {
        const aiocb* list[1] = {&cb_};
        if (deadline == nullptr) {
          aio_suspend(list, 1, nullptr);  // EINTR: look again
          continue;
        }
        const long long left = *deadline - mono_ns();
        if (left <= 0) return false;
        timespec wait{static_cast<time_t>(left / 1000000000LL),
                      static_cast<long>(left % 1000000000LL)};
        aio_suspend(list, 1, &wait);
        continue;
      }
      const int err = aio_error(&cb_);
      const ssize_t n = aio_return(&cb_);
      if (err != 0 || n < 0) {
        done(err != 0 ? err : EIO);
      } else if (static_cast<std::uint64_t>(n) >= len_ - stored_) {
        done(0);
      } else if (n == 0) {
        // A write that stores nothing and names no error: no room is left.
        done(ENOSPC);
      } else {
        stored_ += static_cast<std::uint32_t>(n);
        if (!submit_rest()) done(errno);
      }
    }
    return true;
  }

  void done(int error) {
    error_ = error;
    state_ = State::Done;
  }

  aiocb cb_{};
  State state_ = State::Idle;
  int fd_ = -1;
  const std::uint8_t* data_ = nullptr;
  std::uint32_t len_ = 0;
  std::uint32_t stored_ = 0;  // bytes of the append already in the file
  int error_ = 0;             // outcome of the completed append
  int open_error_ = 0;
};

}  // namespace

std::unique_ptr<Files> make_files() {
  return std::make_unique<PosixFiles>();
}
std::unique_ptr<AsyncFiles> make_async_files() {
  return std::make_unique<PosixAsyncFiles>();
}

}  // namespace kit
