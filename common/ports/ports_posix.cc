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
// - XON/XOFF output flow control (fOutX) on a port opened for reading only is
//   done by the port itself, not by the kernel's IXON: its only effect a user
//   can see there is that the XON and XOFF characters never reach the
//   program, and IXON takes the tty off its raw fast path (`cat` on such a
//   line runs at about half speed). So the line keeps IXON off, each read drops
//   the two characters from its batch (flowchars.h), and get_state reports the
//   block as it was set. (The Windows driver does the same on its own.)
// - A pseudo-terminal wakes a writer waiting for room (a poll for POLLOUT)
//   when its far end reads, but before the kernel's worker has moved the held
//   bytes on and so made the room: after a single read of the far end the
//   room is there and nobody is woken (probed: 35 waits in 100). A far end
//   that goes on reading wakes the writer at its next read; a bounded write
//   tries once more at its deadline; the capture loop's wait on the echo port
//   ends with its read at the latest. A serial driver wakes the writer when
//   its transmit buffer drains, as expected.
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
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "common/console/console_input_posix.h"
#include "common/os/mono.h"
#include "common/platform.h"
#include "common/ports/dcbmap_posix.h"
#include "common/ports/flowchars.h"
#include "common/ports/lockfile_posix.h"
#include "common/ports/policy.h"
#include "common/ports/ports.h"
#include "common/ports/refusal_posix.h"
#include "common/ports/termios2_posix.h"

namespace kit {

namespace {

static_assert(NCCS >= kKernelNccs, "glibc keeps at least the kernel's control characters");

// Deadlines are nanoseconds on the monotonic clock; this one never comes.
constexpr std::int64_t kNoDeadline = INT64_MAX;
// PurgeComm flags.
constexpr std::uint32_t kPurgeTxClear = 4;
constexpr std::uint32_t kPurgeRxClear = 8;
// Unix98 pseudo-terminal slaves (136 to 143) and the old BSD ones (3).
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr unsigned kBsdPtySlaveMajor = 3;

struct OpenPort {
  int fd = -1;  // the handle; a vanished port holds /dev/null in its place
  std::string name;
  int mode = O_RDWR;
  LockFile lock;
  bool pty = false;       // a pseudo-terminal slave
  bool vanished = false;  // the line hung up; the device is let go
  // What the program set, for a reopen. recall.state is also the shadow: the
  // block as last accepted (before that, as a driver starts), where the fields
  // termios cannot hold come from. recall.timeouts are the read's time-outs.
  PortRecall recall;
  // The last read filled the caller's buffer, so more is likely waiting: the
  // next read tries at once instead of polling first.
  bool full = false;
  // fOutX is done by the reads (a port opened for reading only): the line
  // has IXON off, and these two characters are dropped from every batch.
  bool soft_xon = false;
  std::uint8_t xon = 0;
  std::uint8_t xoff = 0;
};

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

// Whether the port does the block's XON/XOFF output flow control itself: a
// port opened for reading only never sends, so a received XOFF would hold
// nothing; the kernel's IXON would only drop the two characters, which the
// reads do for less.
bool soft_xon(int mode, const DCB& dcb) {
  return mode == O_RDONLY && (dcb.Flags & dcbflag::fOutX);
}

// Applies a block to the line; true when the line reads back what was asked.
// On a port that does fOutX itself (soft_xon) the line gets the block without it.
bool apply_block(int fd, int mode, DCB dcb) {
  if (soft_xon(mode, dcb)) dcb.Flags &= ~dcbflag::fOutX;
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

// RTS or DTR raised or dropped, as EscapeCommFunction does.
bool set_line_control(int fd, Escape function) {
  int bit = (function == Escape::SetRts || function == Escape::ClrRts) ? TIOCM_RTS : TIOCM_DTR;
  const bool raise = function == Escape::SetRts || function == Escape::SetDtr;
  return ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

bool is_pty_slave(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  const unsigned m = major(st.st_rdev);
  return (m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast) || m == kBsdPtySlaveMajor;
}

// Milliseconds left until deadline, at least 0; -1 for no deadline.
int remaining_ms(std::int64_t deadline) {
  if (deadline == kNoDeadline) return -1;
  // Rounded up, so that a wait is never shorter than the time-out.
  const std::int64_t left = (deadline - mono_ns() + 999999) / 1000000;
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

std::int64_t deadline_after_ms(long long ms) {
  return ms < 0 ? kNoDeadline : mono_ns() + ms * 1000000;
}

// What a wait on a port ended with, besides the port's poll events.
constexpr int kWaitTimedOut = 0;
constexpr int kWaitFailed = -1;
constexpr int kWaitInterrupted = -2;

// Waits until fd (-1: none) shows one of events, or until deadline
// (kNoDeadline: no bound), taking the console's input as it arrives meanwhile. Returns the
// port's poll events, kWaitTimedOut at the deadline, kWaitInterrupted when a
// signal or a caught interrupt should end the wait now, kWaitFailed when the
// poll fails. A signal the console handles without an interrupt (a resize, a
// suspension) does not end the wait.
//
// A second descriptor (other, -1: none) may be waited on in the same poll, for
// other_events: when it shows them, the wait ends with kWaitOther (its events
// in *other_revents); the first port's events come first when both show.
constexpr int kWaitOther = -3;
int wait_port(int fd, short events, std::int64_t deadline, int other = -1, short other_events = 0,
              short* other_revents = nullptr) {
  for (;;) {
    ConsoleInput* keys = console_input();
    const int key_fd = keys ? keys->input_fd() : -1;
    // The console's input last, so that it is left out when there is none.
    pollfd p[3] = {{fd, events, 0}, {other, other_events, 0}, {key_fd, POLLIN, 0}};
    const nfds_t count = key_fd >= 0 ? 3 : (other >= 0 ? 2 : 1);
    const int r = poll(p, count, remaining_ms(deadline));
    if (r < 0) {
      if (errno != EINTR) return kWaitFailed;
      if (!keys || keys->interrupt_caught()) return kWaitInterrupted;
      continue;
    }
    if (r == 0) return kWaitTimedOut;
    if (key_fd >= 0 && p[2].revents != 0 && keys->take_input()) return kWaitInterrupted;
    if (fd >= 0 && p[0].revents != 0) return p[0].revents;
    if (other >= 0 && p[1].revents != 0) {
      if (other_revents) *other_revents = p[1].revents;
      return kWaitOther;
    }
  }
}

// Time of one byte at the line's rate and framing.
long long byte_time_us(const LineSettings& line) {
  std::uint8_t bits = 8;
  switch (line.cflag & CSIZE) {
    case CS5:
      bits = 5;
      break;
    case CS6:
      bits = 6;
      break;
    case CS7:
      bits = 7;
      break;
    default:
      break;
  }
  return kit::byte_time_us(line.ospeed, bits, (line.cflag & PARENB) ? 1 : 0,
                           (line.cflag & CSTOPB) ? 2 : 0);
}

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
// as a completed WriteFile has handed them on, within the drain plan.
// tcdrain() would wait without bound.
void drain(int fd) {
  int unsent = bytes_unsent(fd);
  if (unsent <= 0) return;
  LineSettings line;
  const long long per_byte_us = line_get(fd, line) ? byte_time_us(line) : 0;
  const DrainPlan plan = drain_plan(unsent, per_byte_us);
  const std::int64_t start = mono_ns();
  const std::int64_t deadline = start + plan.bound_ms * 1000000;
  std::int64_t progress = start;
  for (std::int64_t now = start;
       unsent > 0 && now < deadline && now - progress < plan.stall_us * 1000; now = mono_ns()) {
    const std::int64_t next =
        std::min<std::int64_t>(deadline, now + drain_step_us(unsent, per_byte_us) * 1000);
    if (wait_port(-1, 0, next) == kWaitInterrupted) return;
    const int now_unsent = bytes_unsent(fd);
    if (now_unsent < unsent) progress = mono_ns();
    unsent = now_unsent;
  }
}

class PosixPorts final : public Ports {
 public:
  // Ports still open at the end (an ending that closes nothing) are left to
  // the system, which closes them when the process ends; only their lock
  // files, which the system would leave behind, are removed.
  ~PosixPorts() override {
    for (auto& entry : ports_) release_device_lock(entry.second.lock);
  }

  PortHandle open(const std::string& name, Access access) override {
    int mode = O_RDWR;
    if (access == Access::Read) mode = O_RDONLY;
    if (access == Access::Write) mode = O_WRONLY;
    refusal_ = {};
    const int fd = open_device(name, mode, &refusal_);
    if (fd < 0) return kInvalidPort;
    OpenPort port;
    port.fd = fd;
    port.name = name;
    port.mode = mode;
    if (!take_device_lock(port.name, port.lock)) {
      ::close(fd);
      refusal_ = {OpenRefusal::Step::LockFile, EEXIST, name};
      return kInvalidPort;
    }
    claim(fd);
    port.pty = is_pty_slave(fd);
    port.recall.state = initial_shadow();
    ports_[fd] = port;
    return fd;
  }

  std::string open_refusal() override { return refusal_reason(refusal_); }

  bool get_state(PortHandle handle, DCB& dcb) override {
    OpenPort* port = find_live(handle);
    LineSettings line;
    if (!port || !line_get(port->fd, line)) return false;
    termios_to_dcb(to_termios(line), line.ospeed, port->recall.state, dcb);
    if (port->soft_xon) dcb.Flags |= dcbflag::fOutX;  // done by the reads
    return true;
  }

  bool set_state(PortHandle handle, const DCB& dcb) override {
    OpenPort* port = find_live(handle);
    if (!port || !dcb_expressible(dcb)) return false;
    if (!apply_block(port->fd, port->mode, dcb)) return false;
    port->recall.state = dcb;
    port->recall.state_set = true;
    set_soft_xon(*port);
    return true;
  }

  bool escape(PortHandle handle, Escape function) override {
    OpenPort* port = find(handle);
    // Kept for a reopen, whatever the line says now.
    if (!port || !port->recall.remember(function)) return false;
    if (port->vanished && !revive(*port)) return false;
    return set_line_control(port->fd, function);
  }

  bool set_timeouts(PortHandle handle, const COMMTIMEOUTS& timeouts) override {
    OpenPort* port = find(handle);
    if (!port) return false;
    port->recall.timeouts = timeouts;
    port->recall.timeouts_set = true;
    return true;
  }

  bool get_timeouts(PortHandle handle, COMMTIMEOUTS& timeouts) override {
    OpenPort* port = find(handle);
    if (!port) return false;
    timeouts = port->recall.timeouts;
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
    bool writable = false;
    return read_or_writable(handle, buf, len, got, kInvalidPort, writable);
  }

  // The read, with the echo port's room watched in the same poll: one poll
  // over the input port, the output port (POLLOUT) and the console's input.
  bool read_or_writable(PortHandle handle, std::uint8_t* buf, std::uint32_t len, std::uint32_t& got,
                        PortHandle out_handle, bool& writable) override {
    got = 0;
    writable = false;
    OpenPort* port = find(handle);
    if (!port) return false;
    if (len == 0) return true;
    // A vanished output port holds /dev/null, always writable: not watched.
    const OpenPort* out = out_handle == handle ? nullptr : find(out_handle);
    const int out_fd = out && !out->vanished ? out->fd : -1;
    const long long wait = first_byte_wait_ms(port->recall.timeouts, len);
    const std::int64_t start = mono_ns();
    const std::int64_t deadline = deadline_after_ms(wait);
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
            if (port->soft_xon) got = drop_flow_chars(buf, got, port->xon, port->xoff);
            if (got > 0) return true;
            // Only flow-control characters: the wait for a first byte goes on.
            try_read = port->full;
            continue;
          }
          if (n == 0 || hang_up_error(errno)) break;  // the line has hung up
          if (errno == EINTR) return true;
          if (errno != EAGAIN) return false;
        }
        const bool tried = try_read;
        try_read = true;
        if (tried && remaining_ms(deadline) == 0) return true;
        short out_events = 0;
        const int r = wait_port(port->fd, POLLIN, deadline, out_fd, POLLOUT, &out_events);
        if (r == kWaitOther) {
          // Room on the output port ends the wait; an error there is left to
          // the next write, which lets the port go.
          writable = true;
          return true;
        }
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
    wait_port(-1, 0, start + vanished_pause_ms(wait) * 1000000);
    return false;
  }

  bool write(PortHandle handle, const std::uint8_t* buf, std::uint32_t len, std::uint32_t& written,
             std::uint32_t max_wait_ms) override {
    written = 0;
    OpenPort* port = find_live(handle);
    if (!port) return false;
    const std::int64_t deadline =
        deadline_after_ms(max_wait_ms == kWaitForever ? -1 : static_cast<long long>(max_wait_ms));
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
    release_device_lock(port->lock);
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

  // Whether the reads drop the flow-control characters, from the block last accepted.
  static void set_soft_xon(OpenPort& port) {
    port.soft_xon = soft_xon(port.mode, port.recall.state);
    port.xon = static_cast<std::uint8_t>(port.recall.state.XonChar);
    port.xoff = static_cast<std::uint8_t>(port.recall.state.XoffChar);
  }

  // Opens the device for non-blocking use and locks it; -1 when it is not
  // there, not a terminal or held by another program. flock keeps out every
  // program that locks the device too.
  // failed (when given) says which step refused the device and why.
  static int open_device(const std::string& name, int mode, OpenRefusal* failed = nullptr) {
    const int fd = ::open(name.c_str(), mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (failed) *failed = {OpenRefusal::Step::Open, errno, name};
      return -1;
    }
    const bool tty = isatty(fd);
    if (!tty || flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (failed)
        *failed = {tty ? OpenRefusal::Step::Flock : OpenRefusal::Step::NotTty, errno, name};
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
    release_device_lock(port.lock);
    port.vanished = true;
  }

  // Reopens a vanished port when its device path opens again, with the
  // settings, line control and time-outs it had; nothing is reported.
  bool revive(OpenPort& port) {
    const int fd = open_device(port.name, port.mode);
    if (fd < 0) return false;
    if (!take_device_lock(port.name, port.lock)) {
      ::close(fd);
      return false;
    }
    claim(fd);
    // result not examined: the port is back either way; a setting it no longer
    // takes shows in the next report or read, as on a fresh open.
    for (const RecallStep& step : recall_steps(port.recall)) {
      switch (step.kind) {
        case RecallStep::Kind::SetState:
          apply_block(fd, port.mode, port.recall.state);
          break;
        case RecallStep::Kind::Escape:
          set_line_control(fd, step.escape);
          break;
        case RecallStep::Kind::SetTimeouts:
          break;  // kept in the recall itself: the reads take them from there
      }
    }
    port.pty = is_pty_slave(fd);
    const bool moved = dup3(fd, port.fd, O_CLOEXEC) == port.fd;
    ::close(fd);
    if (!moved) {
      release_device_lock(port.lock);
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
  OpenRefusal refusal_;  // why the last open failed
};

}  // namespace

std::unique_ptr<Ports> make_ports() {
  return std::make_unique<PosixPorts>();
}

}  // namespace kit
