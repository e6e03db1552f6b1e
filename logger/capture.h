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
// The log file never lags far behind the line: besides the full buffers, the
// changes of file and the end, the buffer is written when its oldest byte has
// waited about a second, measured on the monotonic clock.
//
// The echo edition forwards without ever making the loop wait for the echo
// port (echo_backlog.h); while bytes wait for the echo port, the loop's read
// waits on both ports and hands them over as soon as the echo port has room.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/config.h"
#include "common/console/keys.h"
#include "common/frame.h"
#include "common/portsetup.h"
#include "common/stamps.h"
#include "common/system.h"
#include "logger/echo_backlog.h"
#include "logger/stage.h"

namespace kit {

// Bytes asked of one port read. A pseudo-terminal read never brings more than
// 4095 (the kernel's line buffer), so asking for exactly that lets a full read
// be followed by the next one at once, without a poll first; more would gain
// nothing.
constexpr std::uint32_t kBatch = 4095;
// The most console bytes one batch can make: a header before every byte.
constexpr std::size_t kStageCapacity = kBatch * 11 + 64;

// The longest a captured byte waits in the log buffer before the buffer is
// written, on a line that keeps sending.
constexpr std::int64_t kFlushAgeMs = 1000;

struct LoopState {
  std::uint8_t CHAR1 = 0;
  std::uint32_t RET = 0;
  std::uint8_t KEY = 0;
  std::uint8_t FL = 0;
  std::int32_t DLTIME = 0;
  // The gap is measured on the monotonic clock, so a silence is a silence
  // across midnight and when the wall clock is set: mono is the time of the
  // last batch, mono_before that of the one before it.
  std::int64_t mono = 0;
  std::int64_t mono_before = 0;
  // When the oldest byte now in the active log buffer arrived (monotonic).
  std::int64_t held_since = 0;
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
  s.mono_before = io.clock.mono_ms();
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
  s.mono = clock.mono_ms();
  s.DLTIME = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(s.mono - s.mono_before, INT32_MIN, INT32_MAX));
  s.mono_before = s.mono;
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

// Writes the buffer when its oldest byte has waited kFlushAgeMs: at most one
// extra write a second, and none on a line that fills the buffer faster.
template <class Writer>
void flush_by_age(Writer& w, const LoopState& s, std::int64_t now) {
  if (w.BUF != active_start(w) && now - s.held_since >= kFlushAgeMs) FWRITE(w);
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
    // An empty buffer starts its age with these bytes.
    if (w.BUF == active_start(w)) s.held_since = s.mono;
    // A line starts after an end-of-line byte or a silence: a due rotation
    // first, then the header.
    if (s.FL == 1 || after_gap) {
      after_gap = false;
      if (BREAKDUE(t, cfg.FZ)) {
        MAKEFNAME(t, cfg.INIEXT);
        NEWLOG(w, t.FNAME);
        if (w.BUF == active_start(w)) s.held_since = s.mono;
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
    // The run goes into the log buffer and onto the console.
    std::memcpy(w.BUF, data + pos, run);
    w.BUF += run;
    io.stage.put(data + pos, run);
    pos += run;
    // Its last byte may end the line.
    s.CHAR1 = data[pos - 1];
    if (s.CHAR1 == cfg.EOLCHAR) s.FL = 1;
    // A full buffer goes to the file.
    if (w.BUF - active_start(w) >= std::int64_t{w.BUFSIZE}) FWRITE(w);
    // A pending C or Q acts here, right after the byte that allows it.
    if (keys_at_iteration_end(w, s, t, cfg)) {
      done = true;
      break;
    }
  }
  // Bytes that have waited about a second go to the file, also on a line that
  // never falls silent.
  if (!done) flush_by_age(w, s, s.mono);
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
  for (;;) {
    // At most one key a pass, never waiting for one.
    if (io.console.key_test()) s.KEY = io.console.key_read();
    // ESC ends the loop after this iteration's byte: ask for one byte only.
    const std::uint32_t want = (s.KEY == kEsc) ? 1 : kBatch;
    // The read brings what has arrived, or nothing after its time-out; only
    // the count is examined, as a failed read counts as a time-out.
    // While bytes wait for the echo port, the read also ends when the echo
    // port has room for them.
    s.RET = 0;
    bool writable = false;
    if (HCOM2 != kInvalidPort && s.echo.size > 0) {
      io.ports.read_or_writable(HCOM1, data, want, s.RET, HCOM2, writable);
    } else {
      io.ports.read(HCOM1, data, want, s.RET);
    }
    // Ctrl+C, SIGTERM or a hang-up end the loop after this batch, through the
    // shut-down of ESC, so that nothing buffered is lost.
    const bool interrupted = io.console.interrupted();
    bool done = false;
    if (s.RET > 0) {
      // A batch: its time, the forward to the echo port, then lines, log and console.
      take_time(s, t, io.clock);
      const std::uint32_t n = batch_end(s, cfg, data, s.RET);
      if (HCOM2 != kInvalidPort) forward(io.ports, HCOM2, s.echo, data, n);
      done = process_batch(w, s, t, cfg, io, data, n);
    } else {
      // A time-out, or room on the echo port: the echo backlog goes on, the
      // buffer may go to the file, and the keys act.
      std::int64_t now = s.mono;
      if (w.BUF != active_start(w)) now = io.clock.mono_ms();
      if (HCOM2 != kInvalidPort) drain_backlog(io.ports, HCOM2, s.echo);
      // A quiet line (the read waited its whole time-out): what the buffer
      // holds goes to the file now, so that it is on disk about a second after
      // the line fell silent. Room on the echo port is no silence: the buffer
      // goes when its oldest byte is a second old.
      if (!writable && w.BUF != active_start(w)) {
        FWRITE(w);
      } else {
        flush_by_age(w, s, now);
      }
      done = keys_at_iteration_end(w, s, t, cfg);
    }
    if (interrupted) s.interrupted = true;
    if (done || interrupted) return;
  }
}

}  // namespace kit
