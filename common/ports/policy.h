// What a port does, decided once for both systems: how long a read waits for
// its first byte, how long a vanished port's read pauses, how the closing
// purge lets written bytes leave, and what a reopened port gets back. The
// POSIX and Windows sides carry these decisions out with their own calls.
#pragma once

#include <cstdint>
#include <vector>

#include "common/ports/ports.h"

namespace kit {

constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;

// How long a read waits for its first byte under the Windows read time-outs,
// in ms: -1 without bound, 0 for "return at once" (interval MAXDWORD with both
// totals 0), the total constant alone for interval and multiplier MAXDWORD,
// else multiplier * len + constant (both totals 0: no bound).
long long first_byte_wait_ms(const COMMTIMEOUTS& to, std::uint32_t len);

// How long a read on a vanished port (an unplugged adapter) waits before it
// gives 0, so that a loop of reads never spins: the read's own wait, 1 s when
// it has no bound, at least 1 ms, at most a minute (the port is looked for
// again at each read, so a long pause would delay its return).
long long vanished_pause_ms(long long first_byte_wait);

// Time of one character on the line in microseconds: a start bit, the data
// bits, a parity bit unless parity is 0 (none), one stop bit or two (the
// StopBits codes 1 and 2). 0 when the rate is 0.
long long byte_time_us(std::uint32_t baud, std::uint8_t byte_size, std::uint8_t parity,
                       std::uint8_t stop_bits);

// The wait of the closing purge for written bytes to leave the line (a
// completed WriteFile has handed them on; a returned POSIX write or a
// buffering driver has only queued them): at most the time the queued bytes
// need at the line's rate plus a margin, never over 2 s, and given up when
// nothing has left for stall_us (the far end holds the line back). The queue
// is looked at every step_us.
struct DrainPlan {
  long long bound_ms = 0;
  long long stall_us = 0;
};
constexpr long long kDrainMarginMs = 200;
constexpr long long kDrainMaxMs = 2000;
// What a UART's transmit FIFO holds at most: counted while the driver says the
// transmitter is busy, and allowed for in the stall time.
constexpr int kFifoBytes = 64;
DrainPlan drain_plan(long long unsent, long long per_byte_us);
long long drain_step_us(long long unsent, long long per_byte_us);

// Where one wait over an input port and an output port cannot be had (the
// Windows ports are opened without overlapped I/O), the read waits in slices
// of this many ms and looks at the output port's room between them. After a
// write that the output port took nothing of, the slice doubles, up to
// kWritableSliceMaxMs, so a port held back by flow control costs a few
// wake-ups a second at most.
constexpr std::uint32_t kWritableSliceMs = 20;
constexpr std::uint32_t kWritableSliceMaxMs = 640;
std::uint32_t next_writable_slice(std::uint32_t slice, std::uint32_t written);

// A line-control state asked for: unknown, dropped or raised.
enum class Level : std::int8_t { Unknown = -1, Low = 0, High = 1 };

// What the program set on a port, given back to it when it is opened again
// after it vanished: the last accepted block, RTS and DTR as last asked, and
// the time-outs. A line control asked for while the port is away is kept too
// (the program asked for it; the port gets it when it is back).
struct PortRecall {
  bool state_set = false;
  DCB state{};
  Level rts = Level::Unknown;
  Level dtr = Level::Unknown;
  bool timeouts_set = false;
  COMMTIMEOUTS timeouts{};

  // Keeps a line-control change; false for a code that is none.
  bool remember(Escape function);
};

// The calls that give a reopened port back what it had, in order: the block
// (first, since a block can move RTS and DTR), RTS, DTR, the time-outs.
struct RecallStep {
  enum class Kind : std::uint8_t { SetState, Escape, SetTimeouts } kind;
  Escape escape = Escape::SetRts;  // for Kind::Escape
};
std::vector<RecallStep> recall_steps(const PortRecall& recall);

}  // namespace kit
