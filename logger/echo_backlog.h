// The bytes for the echo port that it has not taken yet. The loop never
// waits for the echo port: what that port does not take at once waits in a
// fixed ring, handed over first at the next forward, and also as soon as the
// echo port has room while the input line is silent (the loop's read then
// waits on both ports); only what overflows the ring is lost, for the echo
// port alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/ports/ports.h"

namespace kit {

// What the echo port has not taken may wait for it up to this many bytes:
// about 90 s of a 115200-baud line, so a flow-control pause loses nothing, and
// about 50 ms of a pseudo-terminal flood at 20 MB/s, so an echo line read by a
// process that the system does not run for a few milliseconds loses nothing
// either (64 KiB lost bytes there under load).
constexpr std::uint32_t kEchoBacklog = 1024 * 1024;
// The longest the shut-down waits for the echo port to take the backlog, once
// the log is closed.
constexpr std::uint32_t kBacklogHandOverMs = 1000;

// The bytes for the echo port that it has not taken yet, in arrival order: a
// ring obtained once at start-up.
struct EchoBacklog {
  std::unique_ptr<std::uint8_t[]> ring;
  std::uint32_t head = 0;     // index of the oldest byte
  std::uint32_t size = 0;     // bytes waiting
  std::uint64_t dropped = 0;  // bytes lost for the echo port through an overflow
};

// Obtains the backlog's ring; false when the memory cannot be had.
inline bool backlog_setup(EchoBacklog& b) {
  b.ring.reset(new (std::nothrow) std::uint8_t[kEchoBacklog]);
  b.head = 0;
  b.size = 0;
  return b.ring != nullptr;
}

// Hands the backlog to the echo port, as much as it takes at once.
inline void drain_backlog(Ports& ports, PortHandle port, EchoBacklog& b) {
  while (b.size > 0) {
    const std::uint32_t first = std::min(b.size, kEchoBacklog - b.head);
    std::uint32_t written = 0;
    ports.write(port, b.ring.get() + b.head, first, written, 0);
    written = std::min(written, first);
    b.head = (b.head + written) % kEchoBacklog;
    b.size -= written;
    if (written < first) return;
  }
  b.head = 0;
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

// Once the backlog is three-quarters full the forward waits for the echo
// port, at most this long a batch, rather than lose echo bytes. On a line
// with flow control the input then waits too and nothing is lost anywhere; a
// line without it has by then fed an echo port that is more than a minute
// behind (at 115200 baud). The hand-over on room does not make this wait
// needless: in a flood the input is always ready, and an echo port slower
// than the input line fills the ring all the same.
constexpr std::uint32_t kBacklogHighWater = kEchoBacklog / 4 * 3;
constexpr std::uint32_t kBacklogFullWaitMs = 100;

// The forward of a batch: the backlog first, then the batch, each with what
// the echo port takes at once; the rest waits in the backlog. The loop waits
// for the echo port only while the backlog is nearly full.
inline void forward(Ports& ports, PortHandle port, EchoBacklog& b, const std::uint8_t* data,
                    std::uint32_t n) {
  drain_backlog(ports, port, b);
  if (b.size > 0 && b.size + n > kBacklogHighWater) {
    const std::uint32_t first = std::min(b.size, kEchoBacklog - b.head);
    std::uint32_t written = 0;
    // result not examined: the count tells what the echo port took.
    ports.write(port, b.ring.get() + b.head, first, written, kBacklogFullWaitMs);
    written = std::min(written, first);
    b.head = (b.head + written) % kEchoBacklog;
    b.size -= written;
    drain_backlog(ports, port, b);
  }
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

}  // namespace kit
