// The capture loop that both logger editions share: it reads the input port,
// forwards the bytes (echo edition), cuts the stream into lines by the
// end-of-line byte and by silence, stamps every line, shows everything on the
// console and hands it to the edition's log writer.
//
// Bytes are taken in batches: one port read brings what has arrived, the clock
// is read once per batch, as soon as the read returns, the console output of a
// batch goes out in one write and runs of bytes are copied into the log
// buffer. Every rule of order holds as if the bytes came one at a time: the
// bytes of one batch arrived together, so only the first of them can follow a
// silence, and a pending C or Q acts right after the end-of-line byte that
// allows it.
//
// The echo edition forwards without ever making the loop wait for the echo
// port: what that port does not take at once waits in a fixed backlog, handed
// over first at the next iteration; only what overflows the backlog is lost,
// for the echo port alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/config.h"
#include "common/frame.h"
#include "common/portsetup.h"
#include "common/stamps.h"
#include "common/system.h"
#include "logger/stage.h"

namespace kit {

// Bytes asked of one port read.
constexpr std::uint32_t kBatch = 4096;
// The most console bytes one batch can make: a header before every byte.
constexpr std::size_t kStageCapacity = kBatch * 11 + 64;

constexpr std::uint8_t kEsc = 27;
// What the echo port has not taken may wait for it up to this many bytes:
// about 90 s of a 115200-baud line, so a flow-control pause loses nothing, and
// about 50 ms of a pseudo-terminal flood at 20 MB/s, so an echo line read by a
// process that the system does not run for a few milliseconds loses nothing
// either (64 KiB lost bytes there under load).
constexpr std::uint32_t kEchoBacklog = 1024 * 1024;
// The longest the shut-down waits for the echo port to take the backlog, once
// the log is closed.
constexpr std::uint32_t kBacklogHandOverMs = 1000;
// While a backlog waits, the input port's read waits at most this long at
// first, so that the backlog goes on as the echo port takes it also when the
// input line is silent (a driver takes a few KiB at a time). The wait doubles
// while the echo port takes nothing, up to the configured read time-out, so a
// port that never takes anything costs a few wake-ups a second at most.
constexpr std::uint32_t kBacklogPollMs = 20;

// The bytes for the echo port that it has not taken yet, in arrival order: a
// ring obtained once at start-up.
struct EchoBacklog {
  std::unique_ptr<std::uint8_t[]> ring;
  std::uint32_t head = 0;     // index of the oldest byte
  std::uint32_t size = 0;     // bytes waiting
  std::uint64_t dropped = 0;  // bytes lost for the echo port through an overflow
  bool took = false;          // the last hand-over of the backlog took something
  // The input port's read time-outs as configured, the read wait in force (0:
  // the configured one) and the one wanted while the backlog waits.
  COMMTIMEOUTS configured{};
  std::uint32_t poll_ms = 0;
  std::uint32_t backoff_ms = 0;
};

struct LoopState {
  std::uint8_t CHAR1 = 0;
  std::uint32_t RET = 0;
  std::uint8_t KEY = 0;
  std::uint8_t FL = 0;
  std::int32_t LTIMEO = 0;  // LTIME of the previous byte (LTIME itself is a clock field)
  std::int32_t DLTIME = 0;
  // The gap is measured on the monotonic clock: a silence is a silence across
  // midnight and when the wall clock is set; LTIMEO keeps the wall time of day.
  std::int64_t MONO = 0;
  std::int64_t MONOO = 0;
  bool interrupted = false;
  EchoBacklog echo;  // echo edition
};

struct CaptureIo {
  Console& console;
  Ports& ports;
  Clock& clock;
  ConsoleStage& stage;
};

// Stores the header of a line at BUF and on the console.
template <class Writer>
void HEADWRITE(Writer& w, LoopState& s, ClockFields& t, const Config& cfg, ConsoleStage& stage) {
  s.FL = 0;
  MAKESTAMP(t);
  std::uint8_t* p = w.BUF;
  p[0] = cfg.C1;
  std::memcpy(p + 1, t.SLTIME, 8);
  p[9] = cfg.C2;
  w.BUF = p + 10;
  stage.put(p, 10);
}

// Start of logging: first file, the start time, KEY and FL.
template <class Writer>
void start_logging(Writer& w, LoopState& s, ClockFields& t, const Config& cfg, CaptureIo& io) {
  prepare_writes(w);
  READCLOCK(io.clock, t);
  MAKEFNAME(t, cfg.INIEXT);
  OPENLOG(w, t.FNAME);
  s.LTIMEO = DAYMSEC(t);
  s.MONOO = io.clock.mono_ms();
  s.KEY = 0;
  s.FL = 1;
}

// The end of an iteration: a pending C starts a new log file at a line
// end; true when the loop is to end (ESC, or Q at a line end).
template <class Writer>
bool keys_at_iteration_end(Writer& w, LoopState& s, ClockFields& t, const Config& cfg) {
  if (s.KEY == 'C' && s.FL == 1) {
    s.KEY = 0;
    MAKEFNAME(t, cfg.INIEXT);
    NEWLOG(w, t.FNAME);
  }
  return s.KEY == kEsc || (s.KEY == 'Q' && s.FL == 1);
}

// The time of a batch, taken as soon as its read returns: nothing the loop
// does with the batch (the forward, a log write) counts as silence.
inline void take_time(LoopState& s, ClockFields& t, Clock& clock) {
  READCLOCK(clock, t);
  t.LTIME = DAYMSEC(t);
  s.MONO = clock.mono_ms();
  s.DLTIME =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(s.MONO - s.MONOO, INT32_MIN, INT32_MAX));
  s.LTIMEO = t.LTIME;
  s.MONOO = s.MONO;
}

// How many bytes of a batch the loop takes: all, except with a Q pending,
// which ends the loop right after the first end-of-line byte. What follows it
// goes neither to the log nor to the echo port; the closing purge discards it.
// (ESC ends after one byte, and the read asks for one byte only then.)
inline std::uint32_t batch_end(const LoopState& s, const Config& cfg, const std::uint8_t* data,
                               std::uint32_t n) {
  if (s.KEY != 'Q') return n;
  const void* eol = std::memchr(data, cfg.EOLCHAR, n);
  if (eol == nullptr) return n;
  return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(eol) - data) + 1;
}

// Obtains the backlog's ring; false when the memory cannot be had.
inline bool backlog_setup(EchoBacklog& b) {
  b.ring.reset(new (std::nothrow) std::uint8_t[kEchoBacklog]);
  b.head = 0;
  b.size = 0;
  return b.ring != nullptr;
}

// Hands the backlog to the echo port, as much as it takes at once.
inline void drain_backlog(Ports& ports, PortHandle port, EchoBacklog& b) {
  b.took = false;
  while (b.size > 0) {
    const std::uint32_t first = std::min(b.size, kEchoBacklog - b.head);
    std::uint32_t written = 0;
    ports.write(port, b.ring.get() + b.head, first, written, 0);
    written = std::min(written, first);
    b.head = (b.head + written) % kEchoBacklog;
    b.size -= written;
    if (written > 0) b.took = true;
    if (written < first) return;
  }
  b.head = 0;
}

// The input port's read wait for the next iteration: the configured one while
// no backlog waits; otherwise a short one, doubled after each time-out at
// which the echo port took nothing, up to the configured one. Changes the
// port's time-outs only when the wait changes.
inline void pace_reads(Ports& ports, PortHandle input, EchoBacklog& b, bool timed_out) {
  if (b.size == 0) {
    b.backoff_ms = 0;
  } else if (b.backoff_ms == 0 || b.took) {
    b.backoff_ms = kBacklogPollMs;
  } else if (timed_out && b.backoff_ms < kBacklogHandOverMs) {
    b.backoff_ms *= 2;
  }
  const std::uint32_t most = b.configured.ReadTotalTimeoutConstant;
  std::uint32_t want = b.backoff_ms;
  if (most != 0 && want >= most) want = 0;
  if (want == b.poll_ms) return;
  COMMTIMEOUTS t = b.configured;
  if (want != 0) t.ReadTotalTimeoutConstant = want;
  ports.set_timeouts(input, t);
  b.poll_ms = want;
}

// Keeps bytes for the echo port after those already waiting; what does not
// fit is lost for the echo port.
inline void backlog_keep(EchoBacklog& b, const std::uint8_t* data, std::uint32_t n) {
  const std::uint32_t room = kEchoBacklog - b.size;
  if (n > room) {
    b.dropped += n - room;
    n = room;
  }
  const std::uint32_t tail = (b.head + b.size) % kEchoBacklog;
  const std::uint32_t first = std::min(n, kEchoBacklog - tail);
  std::memcpy(b.ring.get() + tail, data, first);
  std::memcpy(b.ring.get(), data + first, n - first);
  b.size += n;
}

// The forward of a batch: the backlog first, then the batch, each with what
// the echo port takes at once; the rest waits in the backlog. The loop never
// waits for the echo port.
inline void forward(Ports& ports, PortHandle port, EchoBacklog& b, const std::uint8_t* data,
                    std::uint32_t n) {
  drain_backlog(ports, port, b);
  if (b.size == 0) {
    std::uint32_t written = 0;
    ports.write(port, data, n, written, 0);
    written = std::min(written, n);
    data += written;
    n -= written;
  }
  if (n > 0) backlog_keep(b, data, n);
}

// At the shut-down, once the log is closed: the backlog goes to the echo port,
// waiting for it at most kBacklogHandOverMs.
inline void hand_over_backlog(Ports& ports, PortHandle port, EchoBacklog& b) {
  if (port == kInvalidPort || b.size == 0) return;
  std::uint8_t* ring = b.ring.get();
  std::rotate(ring, ring + b.head, ring + kEchoBacklog);
  std::uint32_t written = 0;
  ports.write(port, ring, b.size, written, kBacklogHandOverMs);
  b.head = 0;
  b.size = 0;
}

// Handles the bytes of one batch, whose time take_time has taken. Returns
// true when the loop is to end. The console output of the batch goes out
// once, at its end; the writers put it on the screen themselves before any
// message of theirs.
template <class Writer>
bool process_batch(Writer& w, LoopState& s, ClockFields& t, const Config& cfg, CaptureIo& io,
                   const std::uint8_t* data, std::uint32_t n) {
  // Only the first byte of a batch can follow a silence; the others arrived with it.
  bool after_gap = s.DLTIME > static_cast<std::int32_t>(cfg.EOLTIME);
  std::uint32_t pos = 0;
  bool done = false;
  while (pos < n) {
    if (s.FL == 1 || after_gap) {
      after_gap = false;
      if (BREAKDUE(t, cfg.FZ)) {
        MAKEFNAME(t, cfg.INIEXT);
        NEWLOG(w, t.FNAME);
      }
      HEADWRITE(w, s, t, cfg, io.stage);
    }
    // A run ends at the end-of-line byte, at the end of the batch, or where the
    // buffer's fill reaches BUFSIZE (at least one byte is always taken).
    std::uint32_t run = n - pos;
    if (const void* eol = std::memchr(data + pos, cfg.EOLCHAR, run)) {
      run = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(eol) - (data + pos)) + 1;
    }
    const std::int64_t fill = w.BUF - active_start(w);
    const std::int64_t room = std::max<std::int64_t>(1, std::int64_t{w.BUFSIZE} - fill);
    run = static_cast<std::uint32_t>(std::min<std::int64_t>(run, room));
    std::memcpy(w.BUF, data + pos, run);
    w.BUF += run;
    io.stage.put(data + pos, run);
    pos += run;
    s.CHAR1 = data[pos - 1];
    if (s.CHAR1 == cfg.EOLCHAR) s.FL = 1;
    if (w.BUF - active_start(w) >= std::int64_t{w.BUFSIZE}) FWRITE(w);
    if (keys_at_iteration_end(w, s, t, cfg)) {
      done = true;
      break;
    }
  }
  io.stage.flush();
  return done;
}

// The loop, from the first iteration to the end test that ends it. The echo
// edition passes its echo port (kInvalidPort: no forward) and has set up the
// backlog (backlog_setup).
template <class Writer>
void capture_loop(Writer& w, LoopState& s, ClockFields& t, const Config& cfg, CaptureIo& io,
                  PortHandle HCOM1, PortHandle HCOM2) {
  std::uint8_t data[kBatch];
  if (HCOM2 != kInvalidPort) io.ports.get_timeouts(HCOM1, s.echo.configured);
  for (;;) {
    if (io.console.key_test()) s.KEY = io.console.key_read();
    // ESC ends the loop after this iteration's byte: ask for one byte only.
    const std::uint32_t want = (s.KEY == kEsc) ? 1 : kBatch;
    s.RET = 0;
    io.ports.read(HCOM1, data, want, s.RET);
    // Ctrl+C, SIGTERM or a hang-up end the loop after this batch, through the
    // shut-down of ESC, so that nothing buffered is lost.
    const bool interrupted = io.console.interrupted();
    bool done = false;
    if (s.RET > 0) {
      take_time(s, t, io.clock);
      const std::uint32_t n = batch_end(s, cfg, data, s.RET);
      if (HCOM2 != kInvalidPort) {
        forward(io.ports, HCOM2, s.echo, data, n);
        pace_reads(io.ports, HCOM1, s.echo, false);
      }
      done = process_batch(w, s, t, cfg, io, data, n);
    } else {
      // A short wait for the echo port's sake is a silence of the configured
      // read time-out only once that long has passed since the last byte.
      bool quiet = true;
      if (HCOM2 != kInvalidPort) {
        if (s.echo.poll_ms != 0) {
          quiet = io.clock.mono_ms() - s.MONOO >= s.echo.configured.ReadTotalTimeoutConstant;
        }
        drain_backlog(io.ports, HCOM2, s.echo);
        pace_reads(io.ports, HCOM1, s.echo, true);
      }
      // A quiet line: what the buffer holds goes to the file now, so that it
      // is on disk about a second after the line fell silent. The only write
      // beyond the full buffers and the changes of file, and only once per
      // silence: the next time-out finds the buffer empty.
      if (quiet && w.BUF != active_start(w)) FWRITE(w);
      done = keys_at_iteration_end(w, s, t, cfg);
    }
    if (interrupted) s.interrupted = true;
    if (done || interrupted) return;
  }
}

}  // namespace kit
