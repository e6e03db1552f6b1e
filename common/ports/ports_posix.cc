// Serial ports on POSIX: termios behind the control-block interface, with the
// behaviour of the Windows calls the programs were designed on.
//
// - A port opens as a Windows driver presents one: raw bytes both ways and no
//   software or hardware flow control, before its state is first read (a Linux
//   device starts with the cooked defaults IXON, ICRNL, OPOST...).
// - The descriptor stays non-blocking; every wait is a poll with the time-out
//   the operation allows, so a bounded write never blocks in write(2) and a read
//   honours the read time-outs. While an operation waits, the console's input is
//   taken as it arrives (console_input_posix.h).
// - A returned write(2) has only queued its bytes: a purge of the transmit queue
//   first lets them leave the line (bounded), as a completed WriteFile has
//   handed its bytes on.
// - A line that hangs up (an unplugged USB adapter) is let go, so that its
//   device can come back under its name; the port is reopened with the same
//   settings, line control and time-outs once the device path opens again.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "common/console/console_input_posix.h"
#include "common/ports/dcbmap_posix.h"
#include "common/platform.h"
#include "common/ports/ports.h"
#include "common/ports/termios2_posix.h"

namespace kit {

namespace {

static_assert(NCCS >= kKernelNccs, "glibc keeps at least the kernel's control characters");

using SteadyClock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;
// PurgeComm flags.
constexpr std::uint32_t kPurgeTxClear = 4;
constexpr std::uint32_t kPurgeRxClear = 8;
// A hung-up line read with no time-out at all still waits this long per read.
constexpr int kHungUpPauseMs = 1000;
// The longest a purge waits for written bytes to leave the line, and the margin
// it adds to the time the queued bytes need at the line's rate.
constexpr int kDrainMaxMs = 2000;
constexpr int kDrainMarginMs = 200;
// Unix98 pseudo-terminal slaves (136 to 143) and the old BSD ones (3).
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr unsigned kBsdPtySlaveMajor = 3;

// A line-control state asked for with escape(): unknown, dropped or raised.
enum class Level : std::int8_t { Unknown = -1, Low = 0, High = 1 };

struct OpenPort {
  int fd = -1;  // the handle; a vanished port holds /dev/null in its place
  std::string name;
  int mode = O_RDWR;
  int lock_slot = -1;
  std::string lock_path;  // empty when no lock file was made
  bool pty = false;       // a pseudo-terminal slave
  bool vanished = false;  // the line hung up; the device is let go
  // The block as last accepted: the fields termios cannot hold come from here.
  DCB shadow{};
  bool configured = false;  // shadow holds a block the line accepted
  Level rts = Level::Unknown;
  Level dtr = Level::Unknown;
  COMMTIMEOUTS timeouts{};
  // The last read filled the caller's buffer, so more is likely waiting: the
  // next read tries at once instead of polling first.
  bool full = false;
};

// The lock files of the open ports, where a signal handler can reach them.
constexpr int kLockSlots = 16;
struct LockSlot {
  volatile sig_atomic_t used = 0;
  char path[PATH_MAX] = {};
};
LockSlot g_lock_slots[kLockSlots];

int register_lock_file(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kLockSlots; ++i) {
    if (g_lock_slots[i].used) continue;
    std::memcpy(g_lock_slots[i].path, path.c_str(), path.size() + 1);
    g_lock_slots[i].used = 1;
    return i;
  }
  return -1;
}

void release_lock_file(OpenPort& port) {
  if (!port.lock_path.empty()) unlink(port.lock_path.c_str());
  if (port.lock_slot >= 0) g_lock_slots[port.lock_slot].used = 0;
  port.lock_slot = -1;
  port.lock_path.clear();
}

termios to_termios(const LineSettings& line) {
  termios t{};
  t.c_iflag = line.iflag;
  t.c_oflag = line.oflag;
  t.c_cflag = line.cflag;
  t.c_lflag = line.lflag;
  t.c_line = line.line;
  std::memcpy(t.c_cc, line.cc, sizeof line.cc);
  return t;
}

void from_termios(const termios& t, LineSettings& line) {
  line.iflag = t.c_iflag;
  line.oflag = t.c_oflag;
  line.cflag = t.c_cflag;
  line.lflag = t.c_lflag;
  line.line = t.c_line;
  std::memcpy(line.cc, t.c_cc, sizeof line.cc);
}

// What the line holds before the program's first accepted set: the modes a
// driver starts with (DTR and RTS raised on open), the usual flow-control limits.
DCB initial_shadow() {
  DCB d{};
  d.DCBlength = sizeof(DCB);
  d.Flags = dcbflag::fBinary | (1u << dcbflag::kDtrControlShift) |
            (dcbflag::kRtsControlEnable << dcbflag::kRtsControlShift);
  d.XonLim = 2048;
  d.XoffLim = 512;
  return d;
}

// The line as a Windows driver presents a port: raw bytes both ways, no
// software or hardware flow control, the receiver on, modem-status lines
// ignored. The rate and the framing stay as the line has them.
void make_raw(int fd) {
  LineSettings line;
  if (!line_get(fd, line)) return;
  line.iflag &= ~static_cast<std::uint32_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                            ICRNL | IUCLC | IXON | IXOFF | IXANY | INPCK | IMAXBEL);
  line.oflag &= ~static_cast<std::uint32_t>(OPOST);
  line.lflag &= ~static_cast<std::uint32_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  line.cflag &= ~static_cast<std::uint32_t>(CRTSCTS);
  line.cflag |= CREAD | CLOCAL;
  line.cc[VMIN] = 1;
  line.cc[VTIME] = 0;
  line_set(fd, line);
}

// Applies a block to the line; true when the line reads back what was asked.
bool apply_block(int fd, const DCB& dcb) {
  LineSettings line;
  if (!line_get(fd, line)) return false;
  termios wanted = to_termios(line);
  dcb_to_termios(dcb, wanted);
  from_termios(wanted, line);
  line.ispeed = dcb.BaudRate;
  line.ospeed = dcb.BaudRate;
  // The call's own result says little (a pseudo-terminal answers EINVAL or 0
  // for the same refusal): what the line reads back decides.
  line_set(fd, line);
  LineSettings got;
  if (!line_get(fd, got)) return false;
  return line_took(wanted, dcb.BaudRate, to_termios(got), got.ospeed);
}

bool modem_line(int fd, int bit, bool raise) {
  return ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

bool is_pty_slave(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  const unsigned m = major(st.st_rdev);
  return (m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast) || m == kBsdPtySlaveMajor;
}

// Milliseconds left until deadline, at least 0.
int remaining_ms(SteadyClock::time_point deadline) {
  if (deadline == SteadyClock::time_point::max()) return -1;
  // Rounded up, so that a wait is never shorter than the time-out.
  const auto left = std::chrono::ceil<Ms>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Time the read waits for its first byte, from the Windows read time-outs:
// -1 without bound, 0 for "return at once".
long long first_byte_wait_ms(const COMMTIMEOUTS& to, std::uint32_t len) {
  if (to.ReadIntervalTimeout == kMaxDword && to.ReadTotalTimeoutMultiplier == 0 &&
      to.ReadTotalTimeoutConstant == 0) {
    return 0;
  }
  if (to.ReadIntervalTimeout == kMaxDword && to.ReadTotalTimeoutMultiplier == kMaxDword) {
    return to.ReadTotalTimeoutConstant;
  }
  if (to.ReadTotalTimeoutMultiplier == 0 && to.ReadTotalTimeoutConstant == 0) return -1;
  return static_cast<long long>(to.ReadTotalTimeoutMultiplier) * len + to.ReadTotalTimeoutConstant;
}

// What a wait on a port ended with, besides the port's poll events.
constexpr int kWaitTimedOut = 0;
constexpr int kWaitFailed = -1;
constexpr int kWaitInterrupted = -2;

// Waits until fd (-1: none) shows one of events, or until deadline (max: no
// bound), taking the console's input as it arrives meanwhile. Returns the
// port's poll events, kWaitTimedOut at the deadline, kWaitInterrupted when a
// signal or a caught interrupt should end the wait now, kWaitFailed when the
// poll fails. A signal the console handles without an interrupt (a resize, a
// suspension) does not end the wait.
int wait_port(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    ConsoleInput* keys = console_input();
    const int key_fd = keys ? keys->input_fd() : -1;
    pollfd p[2] = {{fd, events, 0}, {key_fd, POLLIN, 0}};
    const int r = poll(p, key_fd >= 0 ? 2 : 1, remaining_ms(deadline));
    if (r < 0) {
      if (errno != EINTR) return kWaitFailed;
      if (!keys || keys->interrupt_caught()) return kWaitInterrupted;
      continue;
    }
    if (r == 0) return kWaitTimedOut;
    if (key_fd >= 0 && p[1].revents != 0 && keys->take_input()) return kWaitInterrupted;
    if (fd >= 0 && p[0].revents != 0) return p[0].revents;
  }
}

std::string lock_folder() {
  for (const char* dir : {"/run/lock", "/var/lock"}) {
    if (access(dir, W_OK) == 0) return dir;
  }
  return {};
}

// True when the lock file names a process that still runs.
bool lock_is_live(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0 || pid > INT_MAX) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// Takes the UUCP lock file of the device: "LCK.." and the device's name, the
// PID as ten right-aligned digits and a newline. A stale lock is taken over.
// Returns false when a running process holds it; path stays empty when there
// is no lock folder to write to.
bool take_lock_file(const std::string& device, std::string& path) {
  path.clear();
  const std::string dir = lock_folder();
  if (dir.empty()) return true;
  const std::size_t slash = device.rfind('/');
  const std::string base = slash == std::string::npos ? device : device.substr(slash + 1);
  const std::string lock = dir + "/LCK.." + base;
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));

  // Written under a name of our own and linked into place, so that no other
  // process ever reads a half-written lock.
  const std::string temp = dir + "/LTMP." + std::to_string(getpid()) + "." + base;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return true;  // the folder does not take files after all
  const bool written = ::write(fd, text, 11) == 11;
  ::close(fd);
  if (!written) {
    unlink(temp.c_str());
    return true;
  }
  bool taken = false;
  for (int attempt = 0; attempt < 3 && !taken; ++attempt) {
    if (link(temp.c_str(), lock.c_str()) == 0) {
      taken = true;
    } else if (errno != EEXIST) {
      break;
    } else if (lock_is_live(lock)) {
      unlink(temp.c_str());
      return false;
    } else {
      unlink(lock.c_str());
    }
  }
  unlink(temp.c_str());
  if (taken) path = lock;
  return taken || !lock_is_live(lock);
}

// Time of one byte on the line, in microseconds: start bit, data bits, parity,
// stop bits at the line's rate.
long long byte_time_us(const LineSettings& line) {
  if (line.ospeed == 0) return 0;
  int bits = 2;  // start and one stop bit
  switch (line.cflag & CSIZE) {
    case CS5:
      bits += 5;
      break;
    case CS6:
      bits += 6;
      break;
    case CS7:
      bits += 7;
      break;
    default:
      bits += 8;
      break;
  }
  if (line.cflag & PARENB) ++bits;
  if (line.cflag & CSTOPB) ++bits;
  return bits * 1000000LL / line.ospeed;
}

// The most a UART's transmit FIFO holds, counted while the driver says its
// transmitter is not empty yet.
constexpr int kFifoBytes = 64;

// Bytes written but not yet sent: the driver's queue, and the transmitter's
// FIFO and shift register where the driver tells their state.
int bytes_unsent(int fd) {
  int queued = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) != 0) return 0;
  if (queued > 0) return queued + kFifoBytes;
  unsigned int lsr = 0;
  if (ioctl(fd, TIOCSERGETLSR, &lsr) == 0 && !(lsr & TIOCSER_TEMT)) return kFifoBytes;
  return 0;
}

// Lets the written bytes leave the line before the transmit queue is cleared,
// as a completed WriteFile has handed them on: waits until nothing is queued,
// at most the time the queued bytes need at the line's rate plus a margin
// (never over kDrainMaxMs), and gives up earlier when nothing has left for a
// while (the far end holds the line back). tcdrain() would wait without bound.
void drain(int fd) {
  int unsent = bytes_unsent(fd);
  if (unsent <= 0) return;
  LineSettings line;
  const long long per_byte_us = line_get(fd, line) ? byte_time_us(line) : 0;
  const auto start = SteadyClock::now();
  const long long need_ms = unsent * per_byte_us / 1000 + kDrainMarginMs;
  const auto deadline = start + Ms(std::min<long long>(need_ms, kDrainMaxMs));
  // No progress for this long: the line is held back.
  const auto stall = std::chrono::microseconds(kDrainMarginMs * 1000LL + kFifoBytes * per_byte_us);
  auto progress = start;
  while (unsent > 0 && SteadyClock::now() < deadline && SteadyClock::now() - progress < stall) {
    const long long step_us = std::clamp<long long>(unsent * per_byte_us / 2, 1000, 20000);
    const auto next = std::min(deadline, SteadyClock::now() + std::chrono::microseconds(step_us));
    if (wait_port(-1, 0, next) == kWaitInterrupted) return;
    const int now_unsent = bytes_unsent(fd);
    if (now_unsent < unsent) progress = SteadyClock::now();
    unsent = now_unsent;
  }
}

class PosixPorts final : public Ports {
 public:
  // Ports still open at the end (an ending that closes nothing) are left to
  // the system, which closes them when the process ends; only their lock
  // files, which the system would leave behind, are removed.
  ~PosixPorts() override {
    for (auto& entry : ports_) release_lock_file(entry.second);
  }

  PortHandle open(const std::string& name, Access access) override {
    int mode = O_RDWR;
    if (access == Access::Read) mode = O_RDONLY;
    if (access == Access::Write) mode = O_WRONLY;
    const int fd = open_device(name, mode);
    if (fd < 0) return kInvalidPort;
    OpenPort port;
    port.fd = fd;
    port.name = name;
    port.mode = mode;
    if (!lock_device(port)) {
      ::close(fd);
      return kInvalidPort;
    }
    claim(fd);
    port.pty = is_pty_slave(fd);
    port.shadow = initial_shadow();
    ports_[fd] = port;
    return fd;
  }

  bool get_state(PortHandle handle, DCB& dcb) override {
    OpenPort* port = find_live(handle);
    LineSettings line;
    if (!port || !line_get(port->fd, line)) return false;
    termios_to_dcb(to_termios(line), line.ospeed, port->shadow, dcb);
    return true;
  }

  bool set_state(PortHandle handle, const DCB& dcb) override {
    OpenPort* port = find_live(handle);
    if (!port || !dcb_expressible(dcb)) return false;
    if (!apply_block(port->fd, dcb)) return false;
    port->shadow = dcb;
    port->configured = true;
    return true;
  }

  bool escape(PortHandle handle, Escape function) override {
    OpenPort* port = find(handle);
    if (!port) return false;
    switch (function) {
      case Escape::SetRts:
      case Escape::ClrRts:
        port->rts = function == Escape::SetRts ? Level::High : Level::Low;
        break;
      case Escape::SetDtr:
      case Escape::ClrDtr:
        port->dtr = function == Escape::SetDtr ? Level::High : Level::Low;
        break;
      default:
        return false;
    }
    // Kept for a reopen, whatever the line says now.
    if (port->vanished && !revive(*port)) return false;
    if (function == Escape::SetRts || function == Escape::ClrRts) {
      return modem_line(port->fd, TIOCM_RTS, port->rts == Level::High);
    }
    return modem_line(port->fd, TIOCM_DTR, port->dtr == Level::High);
  }

  bool set_timeouts(PortHandle handle, const COMMTIMEOUTS& timeouts) override {
    OpenPort* port = find(handle);
    if (!port) return false;
    port->timeouts = timeouts;
    return true;
  }

  bool get_timeouts(PortHandle handle, COMMTIMEOUTS& timeouts) override {
    OpenPort* port = find(handle);
    if (!port) return false;
    timeouts = port->timeouts;
    return true;
  }

  bool purge(PortHandle handle, std::uint32_t flags) override {
    OpenPort* port = find_live(handle);
    if (!port) return false;
    bool tx = flags & kPurgeTxClear;
    const bool rx = flags & kPurgeRxClear;
    if (tx) drain(port->fd);
    // On a pseudo-terminal the slave's output goes straight into the far end's
    // input, and TCOFLUSH on the slave discards what the far end has not read
    // yet: bytes that have left the line. There is no transmit queue to clear.
    if (port->pty) tx = false;
    if (!tx && !rx) return true;
    return tcflush(port->fd, tx && rx ? TCIOFLUSH : (tx ? TCOFLUSH : TCIFLUSH)) == 0;
  }

  bool read(PortHandle handle, std::uint8_t* buf, std::uint32_t len, std::uint32_t& got) override {
    got = 0;
    OpenPort* port = find(handle);
    if (!port) return false;
    if (len == 0) return true;
    const long long wait = first_byte_wait_ms(port->timeouts, len);
    const auto start = SteadyClock::now();
    const auto deadline = wait < 0 ? SteadyClock::time_point::max() : start + Ms(wait);
    if (!port->vanished || revive(*port)) {
      // After a read that filled the buffer the bytes are taken without a poll;
      // after a short one the line has been emptied, and a read would only fail
      // with EAGAIN, so the poll comes first.
      bool try_read = port->full;
      for (;;) {
        if (try_read) {
          const ssize_t n = ::read(port->fd, buf, len);
          if (n > 0) {
            got = static_cast<std::uint32_t>(n);
            port->full = got == len;
            return true;
          }
          if (n == 0 || hang_up_error(errno)) break;  // the line has hung up
          if (errno == EINTR) return true;
          if (errno != EAGAIN) return false;
        }
        const bool tried = try_read;
        try_read = true;
        if (tried && remaining_ms(deadline) == 0) return true;
        const int r = wait_port(port->fd, POLLIN, deadline);
        if (r == kWaitInterrupted) return true;  // let the caller look at it now
        if (r == kWaitFailed) return false;
        if (r == kWaitTimedOut) return true;
        if (r & POLLNVAL) return false;
        if ((r & (POLLHUP | POLLERR)) && !(r & POLLIN)) break;
      }
      hang_up(*port);
    }
    // A line that has gone away answers every read at once: wait out the
    // time-out instead, so that a loop of reads does not spin.
    wait_port(-1, 0, wait < 0 ? start + Ms(kHungUpPauseMs) : deadline);
    return false;
  }

  bool write(PortHandle handle, const std::uint8_t* buf, std::uint32_t len, std::uint32_t& written,
             std::uint32_t max_wait_ms) override {
    written = 0;
    OpenPort* port = find_live(handle);
    if (!port) return false;
    const auto deadline = max_wait_ms == kWaitForever ? SteadyClock::time_point::max()
                                                      : SteadyClock::now() + Ms(max_wait_ms);
    while (written < len) {
      const ssize_t n = ::write(port->fd, buf + written, len - written);
      if (n > 0) {
        written += static_cast<std::uint32_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        if (hang_up_error(errno)) hang_up(*port);
        return false;
      }
      if (remaining_ms(deadline) == 0) return true;  // time is up: the count tells what was taken
      const int r = wait_port(port->fd, POLLOUT, deadline);
      if (r == kWaitFailed) return false;
      if (r == kWaitInterrupted) return true;
      if (r > 0 && (r & POLLNVAL)) return false;
      // On POLLHUP/POLLERR the next write gives the error.
    }
    return true;
  }

  bool close(PortHandle handle) override {
    OpenPort* port = find(handle);
    if (!port) return false;
    release_lock_file(*port);
    if (!port->vanished) {
      flock(port->fd, LOCK_UN);
      ioctl(port->fd, TIOCNXCL);
    }
    const bool closed = ::close(port->fd) == 0;
    ports_.erase(handle);
    return closed;
  }

 private:
  static bool hang_up_error(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

  // Takes the lock file of the device the port's name leads to now. One
  // device under two names must collide: the lock goes by the resolved path.
  static bool lock_device(OpenPort& port) {
    char resolved[PATH_MAX];
    const std::string device = realpath(port.name.c_str(), resolved) ? resolved : port.name;
    if (!take_lock_file(device, port.lock_path)) return false;
    if (!port.lock_path.empty()) port.lock_slot = register_lock_file(port.lock_path);
    return true;
  }

  // Opens the device for non-blocking use and locks it; -1 when it is not
  // there, not a terminal or held by another program. flock keeps out every
  // program that locks the device too.
  static int open_device(const std::string& name, int mode) {
    const int fd = ::open(name.c_str(), mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The device is this program's: TIOCEXCL keeps out other opens (except
  // root's), and the line is made raw, without flow control, before anything
  // reads its state.
  static void claim(int fd) {
    ioctl(fd, TIOCEXCL);
    make_raw(fd);
  }

  // The line has hung up: the device is let go, with its lock file (a held
  // descriptor would keep an unplugged USB adapter's name taken, so that it
  // came back under another), and /dev/null keeps the handle's descriptor
  // number until the device is back.
  void hang_up(OpenPort& port) {
    port.full = false;
    if (port.vanished) return;
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return;  // keep the dead descriptor: reads still wait out their time-out
    dup3(null_fd, port.fd, O_CLOEXEC);
    ::close(null_fd);
    release_lock_file(port);
    port.vanished = true;
  }

  // Reopens a vanished port when its device path opens again, with the
  // settings, line control and time-outs it had; nothing is reported.
  bool revive(OpenPort& port) {
    const int fd = open_device(port.name, port.mode);
    if (fd < 0) return false;
    if (!lock_device(port)) {
      ::close(fd);
      return false;
    }
    claim(fd);
    if (port.configured) apply_block(fd, port.shadow);
    if (port.rts != Level::Unknown) modem_line(fd, TIOCM_RTS, port.rts == Level::High);
    if (port.dtr != Level::Unknown) modem_line(fd, TIOCM_DTR, port.dtr == Level::High);
    port.pty = is_pty_slave(fd);
    const bool moved = dup3(fd, port.fd, O_CLOEXEC) == port.fd;
    ::close(fd);
    if (!moved) {
      release_lock_file(port);
      return false;
    }
    port.vanished = false;
    port.full = false;
    return true;
  }

  OpenPort* find(PortHandle handle) {
    const auto it = ports_.find(handle);
    return it == ports_.end() ? nullptr : &it->second;
  }

  // The port, reopened first if it has vanished; nullptr when it is not there.
  OpenPort* find_live(PortHandle handle) {
    OpenPort* port = find(handle);
    if (port && port->vanished && !revive(*port)) return nullptr;
    return port;
  }

  std::map<PortHandle, OpenPort> ports_;
};

}  // namespace

void remove_port_lock_files() {
  for (LockSlot& slot : g_lock_slots) {
    if (slot.used) unlink(slot.path);
  }
}

std::unique_ptr<Ports> make_ports() {
  return std::make_unique<PosixPorts>();
}

}  // namespace kit
