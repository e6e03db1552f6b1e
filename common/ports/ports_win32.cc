// Serial ports on Windows: the serial interface itself, nearly a pass-through.
//
// - open: CreateFileA(name, access, share 0, OPEN_EXISTING, flags 0); the name
//   passes as given ("COM5", "\\.\COM12").
// - get/set state: the system's DCB, mapped field by field from the kit's
//   record. set_state first reads the port's own block and writes only the
//   fields the programs set (BaudRate, the flag bits 0 to 14, ByteSize, Parity,
//   StopBits); every other field comes from the port.
// - read: the blocking read of the first byte under the installed time-outs,
//   then, without waiting, what ClearCommError says is queued, so the loops see
//   the batches they see on Linux.
// - write: bounded by the write time-out fields of COMMTIMEOUTS. The port is
//   opened without FILE_FLAG_OVERLAPPED, so an overlapped write with a wait is
//   not available; instead the write fields are set to the bound before the
//   write whenever the bound changes (0 = "at once" becomes 1 ms, the smallest
//   bound the fields hold; kWaitForever = both fields 0, no time-out). A timed
//   out WriteFile returns with the count of what the port took. The read fields
//   are never touched by this, and get_timeouts gives the write fields as the
//   program last set them, so the time-out report shows the program's values.
// - a port that vanishes (a USB adapter unplugged): its reads fail; the read
//   then pauses (vanished_pause_ms) and returns 0, so no loop spins, and each
//   later call tries to open the name again; when it opens, the port gets back
//   what the program set (recall_steps), a line control or time-outs asked for
//   while it was away included.
// - the closing purge lets written bytes leave first, within the drain plan.
// - read_or_writable: without overlapped I/O there is no one wait over two
//   ports, so the read waits in slices (its read time-out made short, at most
//   the configured wait in all), and between slices the output port's
//   transmit queue is looked at: ClearCommError's cbOutQue at 0 means the
//   driver has handed on everything it was given, so a write that does not
//   wait would be taken. The first slice is always waited (a write that has
//   just timed out leaves the queue empty too, and an at-once answer would make
//   the loop spin), and the slice doubles after each write that the port took
//   nothing of (next_writable_slice). Under Wine on a pseudo-terminal cbOutQue
//   is always 0 (and the call is refused on a write-only handle): the port
//   then shows room after every slice, and the slice's growth bounds the
//   wake-ups.
// - XON/XOFF output flow control (fOutX) on a port opened for reading only:
//   the driver drops the XON and XOFF characters from what it receives itself;
//   nothing is done here.
// The decisions themselves are platform-free (policy.h), shared with POSIX.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "common/os/mono.h"
#include "common/platform.h"
#include "common/ports/policy.h"
#include "common/ports/ports.h"
#include "common/ports/refusal_win32.h"

namespace kit {

namespace {

constexpr DWORD kTimeoutCount = 1;  // ms: the bound of a write that must not wait

// The kit's record from the system's block, every field.
void from_native(const ::DCB& n, kit::DCB& d) {
  d.DCBlength = n.DCBlength;
  d.BaudRate = n.BaudRate;
  d.Flags = (n.fBinary ? dcbflag::fBinary : 0) | (n.fParity ? dcbflag::fParity : 0) |
            (n.fOutxCtsFlow ? dcbflag::fOutxCtsFlow : 0) |
            (n.fOutxDsrFlow ? dcbflag::fOutxDsrFlow : 0) |
            (static_cast<std::uint32_t>(n.fDtrControl) << dcbflag::kDtrControlShift) |
            (n.fDsrSensitivity ? dcbflag::fDsrSensitivity : 0) |
            (n.fTXContinueOnXoff ? dcbflag::fTXContinueOnXoff : 0) |
            (n.fOutX ? dcbflag::fOutX : 0) | (n.fInX ? dcbflag::fInX : 0) |
            (n.fErrorChar ? dcbflag::fErrorChar : 0) | (n.fNull ? dcbflag::fNull : 0) |
            (static_cast<std::uint32_t>(n.fRtsControl) << dcbflag::kRtsControlShift) |
            (n.fAbortOnError ? dcbflag::fAbortOnError : 0) |
            (static_cast<std::uint32_t>(n.fDummy2) << 15);
  d.wReserved = n.wReserved;
  d.XonLim = n.XonLim;
  d.XoffLim = n.XoffLim;
  d.ByteSize = n.ByteSize;
  d.Parity = n.Parity;
  d.StopBits = n.StopBits;
  d.XonChar = n.XonChar;
  d.XoffChar = n.XoffChar;
  d.ErrorChar = n.ErrorChar;
  d.EofChar = n.EofChar;
  d.EvtChar = n.EvtChar;
  d.wReserved1 = n.wReserved1;
}

// The fields the programs write, from the kit's record into the port's block.
void to_native(const kit::DCB& d, ::DCB& n) {
  const std::uint32_t f = d.Flags;
  n.BaudRate = d.BaudRate;
  n.fBinary = (f & dcbflag::fBinary) != 0;
  n.fParity = (f & dcbflag::fParity) != 0;
  n.fOutxCtsFlow = (f & dcbflag::fOutxCtsFlow) != 0;
  n.fOutxDsrFlow = (f & dcbflag::fOutxDsrFlow) != 0;
  n.fDtrControl = (f & dcbflag::fDtrControlMask) >> dcbflag::kDtrControlShift;
  n.fDsrSensitivity = (f & dcbflag::fDsrSensitivity) != 0;
  n.fTXContinueOnXoff = (f & dcbflag::fTXContinueOnXoff) != 0;
  n.fOutX = (f & dcbflag::fOutX) != 0;
  n.fInX = (f & dcbflag::fInX) != 0;
  n.fErrorChar = (f & dcbflag::fErrorChar) != 0;
  n.fNull = (f & dcbflag::fNull) != 0;
  n.fRtsControl = (f & dcbflag::fRtsControlMask) >> dcbflag::kRtsControlShift;
  n.fAbortOnError = (f & dcbflag::fAbortOnError) != 0;
  n.ByteSize = d.ByteSize;
  n.Parity = d.Parity;
  n.StopBits = d.StopBits;
}

::COMMTIMEOUTS to_native(const kit::COMMTIMEOUTS& t) {
  ::COMMTIMEOUTS n{};
  n.ReadIntervalTimeout = t.ReadIntervalTimeout;
  n.ReadTotalTimeoutMultiplier = t.ReadTotalTimeoutMultiplier;
  n.ReadTotalTimeoutConstant = t.ReadTotalTimeoutConstant;
  n.WriteTotalTimeoutMultiplier = t.WriteTotalTimeoutMultiplier;
  n.WriteTotalTimeoutConstant = t.WriteTotalTimeoutConstant;
  return n;
}

kit::COMMTIMEOUTS from_native(const ::COMMTIMEOUTS& n) {
  kit::COMMTIMEOUTS t;
  t.ReadIntervalTimeout = n.ReadIntervalTimeout;
  t.ReadTotalTimeoutMultiplier = n.ReadTotalTimeoutMultiplier;
  t.ReadTotalTimeoutConstant = n.ReadTotalTimeoutConstant;
  t.WriteTotalTimeoutMultiplier = n.WriteTotalTimeoutMultiplier;
  t.WriteTotalTimeoutConstant = n.WriteTotalTimeoutConstant;
  return t;
}

struct OpenPort {
  HANDLE h = INVALID_HANDLE_VALUE;  // INVALID_HANDLE_VALUE while the port is gone
  std::string name;
  DWORD access = 0;
  // What the program set (the time-outs as the program set them), replayed
  // when a vanished port opens again.
  PortRecall recall;
  DWORD write_bound = 0;  // the write fields' constant now installed
  bool write_bound_installed = false;
  // The read fields now installed: 0 the program's, else a slice of
  // read_or_writable of this many ms.
  DWORD read_slice = 0;
  // How long read_or_writable waits, with this port as its output port,
  // before it looks at the port's room (next_writable_slice).
  std::uint32_t writable_slice = kWritableSliceMs;
};

class Win32Ports final : public Ports {
 public:
  // Ports still open at an ending that closes nothing are left to the system.
  ~Win32Ports() override = default;

  PortHandle open(const std::string& name, Access access) override {
    DWORD rights = 0;
    if (access == Access::Read || access == Access::ReadWrite) rights |= GENERIC_READ;
    if (access == Access::Write || access == Access::ReadWrite) rights |= GENERIC_WRITE;
    refusal_ = 0;
    refused_name_ = name;
    const HANDLE h = CreateFileA(name.c_str(), rights, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      refusal_ = GetLastError();
      return kInvalidPort;
    }
    OpenPort port;
    port.h = h;
    port.name = name;
    port.access = rights;
    const PortHandle id = next_id_++;
    ports_[id] = port;
    return id;
  }

  std::string open_refusal() override { return refusal_reason(refused_name_, refusal_); }

  bool get_state(PortHandle id, kit::DCB& dcb) override {
    OpenPort* port = live(id);
    ::DCB n{};
    n.DCBlength = sizeof n;
    if (!port || !GetCommState(port->h, &n)) return false;
    from_native(n, dcb);
    return true;
  }

  bool set_state(PortHandle id, const kit::DCB& dcb) override {
    OpenPort* port = live(id);
    ::DCB n{};
    n.DCBlength = sizeof n;
    if (!port || !GetCommState(port->h, &n)) return false;
    to_native(dcb, n);
    if (!SetCommState(port->h, &n)) return false;
    from_native(n, port->recall.state);
    port->recall.state_set = true;
    return true;
  }

  bool escape(PortHandle id, Escape function) override {
    OpenPort* port = find(id);
    // Kept for a reopen, also while the port is away.
    if (!port || !port->recall.remember(function)) return false;
    if (port->h == INVALID_HANDLE_VALUE) return reopen(*port);
    return EscapeCommFunction(port->h, static_cast<DWORD>(function)) != 0;
  }

  bool set_timeouts(PortHandle id, const kit::COMMTIMEOUTS& timeouts) override {
    OpenPort* port = find(id);
    if (!port) return false;
    if (port->h == INVALID_HANDLE_VALUE) {
      port->recall.timeouts = timeouts;
      port->recall.timeouts_set = true;
      return reopen(*port);
    }
    ::COMMTIMEOUTS n = to_native(timeouts);
    if (!SetCommTimeouts(port->h, &n)) return false;
    port->recall.timeouts = timeouts;
    port->recall.timeouts_set = true;
    port->write_bound_installed = false;
    port->read_slice = 0;
    return true;
  }

  bool get_timeouts(PortHandle id, kit::COMMTIMEOUTS& timeouts) override {
    OpenPort* port = live(id);
    ::COMMTIMEOUTS n{};
    if (!port || !GetCommTimeouts(port->h, &n)) return false;
    timeouts = from_native(n);
    if (port->recall.timeouts_set && port->read_slice != 0) {
      // The read fields as the program set them, not a slice of read_or_writable.
      timeouts.ReadIntervalTimeout = port->recall.timeouts.ReadIntervalTimeout;
      timeouts.ReadTotalTimeoutMultiplier = port->recall.timeouts.ReadTotalTimeoutMultiplier;
      timeouts.ReadTotalTimeoutConstant = port->recall.timeouts.ReadTotalTimeoutConstant;
    }
    if (port->recall.timeouts_set) {
      // The write fields as the program set them, not the bound of the last write.
      timeouts.WriteTotalTimeoutMultiplier = port->recall.timeouts.WriteTotalTimeoutMultiplier;
      timeouts.WriteTotalTimeoutConstant = port->recall.timeouts.WriteTotalTimeoutConstant;
    }
    return true;
  }

  // PurgeComm discards what the driver still holds: bytes received and not yet
  // read, and write requests or a transmit buffer it has not sent. A
  // synchronous WriteFile returns once the driver has taken its bytes, but a
  // buffering driver (many USB adapters) may still hold them, and Wine's
  // transmit purge is a flush of the line's output queue, which on a
  // pseudo-terminal discards what the far end has not read yet. So a purge of
  // the transmit side first lets what was written leave, bounded by the time
  // the drain plan allows, and clears the transmit side only when something is
  // still queued then.
  bool purge(PortHandle id, std::uint32_t flags) override {
    OpenPort* port = live(id);
    if (!port) return false;
    if ((flags & PURGE_TXCLEAR) && drain(*port))
      flags &= ~static_cast<std::uint32_t>(PURGE_TXCLEAR);
    if (flags == 0) return true;
    return PurgeComm(port->h, flags) != 0;
  }

  bool read(PortHandle id, std::uint8_t* buf, std::uint32_t len, std::uint32_t& got) override {
    got = 0;
    const auto it = ports_.find(id);
    if (it == ports_.end()) return false;
    OpenPort& port = it->second;
    if (len == 0) return true;
    const std::int64_t start = mono_ms();
    if (port.h == INVALID_HANDLE_VALUE && !reopen(port)) {
      pause_rest(port, start, len);
      return false;
    }
    // result not examined: a port that keeps a slice's time-out reads with it.
    install_read_wait(port, 0);
    return read_now(port, start, buf, len, got);
  }

  bool read_or_writable(PortHandle in_id, std::uint8_t* buf, std::uint32_t len, std::uint32_t& got,
                        PortHandle out_id, bool& writable) override {
    got = 0;
    writable = false;
    OpenPort* in = live(in_id);
    OpenPort* out = live(out_id);
    const long long wait =
        in && in->recall.timeouts_set ? first_byte_wait_ms(in->recall.timeouts, len) : 0;
    if (!in || !out || len == 0 || (wait >= 0 && wait <= kWritableSliceMs)) {
      return read(in_id, buf, len, got);
    }
    const std::int64_t start = mono_ms();
    for (;;) {
      const long long left = wait < 0 ? kMaxDword : wait - (mono_ms() - start);
      if (left <= 0) return true;  // the whole read time-out: a silence
      const DWORD slice = static_cast<DWORD>(std::min<long long>(out->writable_slice, left));
      if (!install_read_wait(*in, slice)) return read(in_id, buf, len, got);
      const bool ok = read_now(*in, mono_ms(), buf, len, got);
      if (!ok || got > 0 || in->h == INVALID_HANDLE_VALUE) return ok;
      DWORD errors = 0;
      COMSTAT stat{};
      // A port that will not tell its queue (Wine refuses the call on a
      // handle opened for writing only) counts as having room: the write then
      // tells, and the slice grows while it takes nothing.
      if (!ClearCommError(out->h, &errors, &stat) || stat.cbOutQue == 0) {
        writable = true;
        return true;
      }
    }
  }

  bool write(PortHandle id, const std::uint8_t* buf, std::uint32_t len, std::uint32_t& written,
             std::uint32_t max_wait_ms) override {
    written = 0;
    const auto it = ports_.find(id);
    if (it == ports_.end()) return false;
    OpenPort* port = &it->second;
    if (port->h == INVALID_HANDLE_VALUE && !reopen(*port)) return false;
    const DWORD bound = max_wait_ms == kWaitForever ? 0
                        : max_wait_ms == 0          ? kTimeoutCount
                                                    : max_wait_ms;
    if (!port->write_bound_installed || port->write_bound != bound) {
      ::COMMTIMEOUTS n{};
      if (port->recall.timeouts_set) {
        n = to_native(port->recall.timeouts);
      } else {
        GetCommTimeouts(port->h, &n);
      }
      n.WriteTotalTimeoutMultiplier = 0;
      n.WriteTotalTimeoutConstant = bound;
      if (port->read_slice != 0) slice_read_fields(n, port->read_slice);
      if (SetCommTimeouts(port->h, &n)) {
        port->write_bound = bound;
        port->write_bound_installed = true;
      }
    }
    DWORD n = 0;
    const BOOL ok = WriteFile(port->h, buf, len, &n, nullptr);
    written = n;
    port->writable_slice = next_writable_slice(port->writable_slice, n);
    if (!ok) {
      DWORD queued = 0;
      if (!queued_bytes(*port, queued)) gone(*port);
    }
    return ok != 0;
  }

  bool close(PortHandle id) override {
    const auto it = ports_.find(id);
    if (it == ports_.end()) return false;
    const HANDLE h = it->second.h;
    ports_.erase(it);
    return h == INVALID_HANDLE_VALUE || CloseHandle(h) != 0;
  }

 private:
  // The read itself, under the read time-outs installed.
  bool read_now(OpenPort& port, std::int64_t start, std::uint8_t* buf, std::uint32_t len,
                std::uint32_t& got) {
    got = 0;
    // Bytes already queued are taken at once; otherwise one byte is awaited
    // under the installed time-outs, and then whatever followed it.
    DWORD queued = 0;
    if (!queued_bytes(port, queued)) {
      gone(port);
      pause_rest(port, start, len);
      return false;
    }
    DWORD n = 0;
    if (queued == 0) {
      if (!ReadFile(port.h, buf, 1, &n, nullptr)) {
        if (!queued_bytes(port, queued)) gone(port);
        pause_rest(port, start, len);
        return false;
      }
      got = n;
      if (n == 0 || len == 1 || !queued_bytes(port, queued)) return true;
    }
    const DWORD want = queued < len - got ? queued : len - got;
    if (want > 0) {
      n = 0;
      // The bytes are queued: this read returns without waiting.
      if (ReadFile(port.h, buf + got, want, &n, nullptr)) got += n;
    }
    return true;
  }

  OpenPort* find(PortHandle id) {
    const auto it = ports_.find(id);
    return it == ports_.end() ? nullptr : &it->second;
  }

  OpenPort* live(PortHandle id) {
    const auto it = ports_.find(id);
    if (it == ports_.end() || it->second.h == INVALID_HANDLE_VALUE) return nullptr;
    return &it->second;
  }

  // What ClearCommError says is queued (and line errors cleared, so that a
  // port with fAbortOnError reads again). False when the port does not answer:
  // a device that has gone (an unplugged USB adapter; under Wine, a
  // pseudo-terminal whose far end has closed, where the call fails with 21
  // while ReadFile still waits out its time-out and gives 0).
  static bool queued_bytes(OpenPort& port, DWORD& queued) {
    DWORD errors = 0;
    COMSTAT stat{};
    queued = 0;
    if (!ClearCommError(port.h, &errors, &stat)) return false;
    queued = stat.cbInQue;
    return true;
  }

  // Waits, within the drain plan, until the driver's transmit queue is empty;
  // true when it is.
  static bool drain(OpenPort& port) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(port.h, &errors, &stat)) return false;
    if (stat.cbOutQue == 0) return true;
    ::DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const long long per_byte_us =
        GetCommState(port.h, &dcb)
            ? byte_time_us(dcb.BaudRate, dcb.ByteSize, dcb.Parity, dcb.StopBits)
            : 0;
    const DrainPlan plan = drain_plan(stat.cbOutQue, per_byte_us);
    const std::int64_t start = mono_ns();
    DWORD last = stat.cbOutQue;
    std::int64_t moved = start;
    for (;;) {
      Sleep(static_cast<DWORD>((drain_step_us(last, per_byte_us) + 999) / 1000));
      if (!ClearCommError(port.h, &errors, &stat)) return false;
      if (stat.cbOutQue == 0) return true;
      const std::int64_t now = mono_ns();
      if (stat.cbOutQue < last) moved = now;
      last = stat.cbOutQue;
      if (now - start >= plan.bound_ms * 1000000 || now - moved >= plan.stall_us * 1000) {
        return false;
      }
    }
  }

  // The device is gone: its handle is given up, and later reads try to open
  // the name again.
  static void gone(OpenPort& port) {
    CloseHandle(port.h);
    port.h = INVALID_HANDLE_VALUE;
    port.write_bound_installed = false;
  }

  // The read fields of a slice: the first byte awaited at most slice ms.
  static void slice_read_fields(::COMMTIMEOUTS& n, DWORD slice) {
    n.ReadIntervalTimeout = 0;
    n.ReadTotalTimeoutMultiplier = 0;
    n.ReadTotalTimeoutConstant = slice;
  }

  // Installs the read fields a read needs (slice 0: the program's), with the
  // write fields as installed; only when they change.
  static bool install_read_wait(OpenPort& port, DWORD slice) {
    if (port.read_slice == slice) return true;
    if (!port.recall.timeouts_set) return slice == 0;
    ::COMMTIMEOUTS n = to_native(port.recall.timeouts);
    if (port.write_bound_installed) {
      n.WriteTotalTimeoutMultiplier = 0;
      n.WriteTotalTimeoutConstant = port.write_bound;
    }
    if (slice != 0) slice_read_fields(n, slice);
    if (!SetCommTimeouts(port.h, &n)) return false;
    port.read_slice = slice;
    return true;
  }

  // Waits out what is left of the vanished port's pause, so that a loop of
  // reads on it does not spin.
  static void pause_rest(const OpenPort& port, std::int64_t start, std::uint32_t len) {
    const long long wait =
        port.recall.timeouts_set ? first_byte_wait_ms(port.recall.timeouts, len) : -1;
    const long long pause = vanished_pause_ms(wait);
    const std::int64_t spent = mono_ms() - start;
    if (spent < pause) Sleep(static_cast<DWORD>(pause - spent));
  }

  // Opens the vanished port's name again and gives it back what the program
  // set. false while the name does not open.
  static bool reopen(OpenPort& port) {
    const HANDLE h =
        CreateFileA(port.name.c_str(), port.access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // result not examined: the port is back either way; a setting it no longer
    // takes shows in the next report or read, as on a fresh open.
    for (const RecallStep& step : recall_steps(port.recall)) {
      switch (step.kind) {
        case RecallStep::Kind::SetState: {
          ::DCB n{};
          n.DCBlength = sizeof n;
          GetCommState(h, &n);
          // The fields the program set, over what the port holds now.
          to_native(port.recall.state, n);
          SetCommState(h, &n);
          break;
        }
        case RecallStep::Kind::Escape:
          EscapeCommFunction(h, static_cast<DWORD>(step.escape));
          break;
        case RecallStep::Kind::SetTimeouts: {
          ::COMMTIMEOUTS n = to_native(port.recall.timeouts);
          SetCommTimeouts(h, &n);
          break;
        }
      }
    }
    port.h = h;
    port.write_bound_installed = false;
    port.read_slice = 0;
    return true;
  }

  std::map<PortHandle, OpenPort> ports_;
  // Why the last open failed: its error code (0: it did not) and the name.
  DWORD refusal_ = 0;
  std::string refused_name_;
  PortHandle next_id_ = 1;
};

}  // namespace

std::unique_ptr<Ports> make_ports() {
  return std::make_unique<Win32Ports>();
}

}  // namespace kit
