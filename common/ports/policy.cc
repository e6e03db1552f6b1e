/*
 * Pure timing and recall rules for a port. They derive the first-byte wait from COMMTIMEOUTS and
 * the pause after a device vanishes. They give a byte's time on the wire and a bound and step for
 * draining output. They grow the slice between writability checks and record RTS/DTR levels and
 * settings for replay in a fixed order.
 */
#include "common/ports/policy.h"

#include <algorithm>

namespace kit {

// Takes the first matching case. Interval MAXDWORD with both totals 0 returns 0, meaning return at
// once. Interval and multiplier both MAXDWORD return the constant alone. Both totals 0 returns -1,
// meaning no bound. Otherwise the result is multiplier * len + constant, so 2 per byte, 100 bytes
// and a 50 constant give 250 ms.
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

// An unbounded wait (-1) pauses 1 s; otherwise the wait is clamped to 1 ms to 60 s, so 0 becomes
// 1.
long long vanished_pause_ms(long long first_byte_wait) {
  constexpr long long kUnboundPauseMs = 1000;
  constexpr long long kLongestPauseMs = 60000;
  if (first_byte_wait < 0) return kUnboundPauseMs;
  return std::clamp<long long>(first_byte_wait, 1, kLongestPauseMs);
}

long long byte_time_us(std::uint32_t baud, std::uint8_t byte_size, std::uint8_t parity,
                       std::uint8_t stop_bits) {
  if (baud == 0) return 0;
  // Start bit, data bits, optional parity and stop bits. A stop code of 1 (one and a half bits)
  // counts as 1. At 9600 baud 8N1 this gives 10 bits and 10 * 1000000 / 9600 = 1041 us.
  long long bits = 1 + byte_size + (parity != 0 ? 1 : 0) + (stop_bits == 2 ? 2 : 1);
  return bits * 1000000LL / baud;
}

// The bound is the unsent bytes' wire time plus the margin, capped at kDrainMaxMs. The stall
// allowance is the margin plus the time to empty kFifoBytes.
DrainPlan drain_plan(long long unsent, long long per_byte_us) {
  DrainPlan plan;
  plan.bound_ms = std::min(unsent * per_byte_us / 1000 + kDrainMarginMs, kDrainMaxMs);
  plan.stall_us = kDrainMarginMs * 1000 + kFifoBytes * per_byte_us;
  return plan;
}

// Polls after half the remaining wire time, kept between 1 and 20 ms. For example, 10 bytes at
// 1041 us give 5205 us.
long long drain_step_us(long long unsent, long long per_byte_us) {
  return std::clamp<long long>(unsent * per_byte_us / 2, 1000, 20000);
}

// Resets to the base slice after any progress or from below it; otherwise the slice doubles up to
// kWritableSliceMaxMs.
std::uint32_t next_writable_slice(std::uint32_t slice, std::uint32_t written) {
  if (written > 0 || slice < kWritableSliceMs) return kWritableSliceMs;
  return std::min(slice * 2, kWritableSliceMaxMs);
}

// Returns true only for the four line escapes; any other value is left unrecorded and returns
// false.
bool PortRecall::remember(Escape function) {
  switch (function) {
    case Escape::SetRts:
    case Escape::ClrRts:
      rts = function == Escape::SetRts ? Level::High : Level::Low;
      return true;
    case Escape::SetDtr:
    case Escape::ClrDtr:
      dtr = function == Escape::SetDtr ? Level::High : Level::Low;
      return true;
  }
  return false;
}

// Replays state first, then RTS, then DTR, then timeouts; a level still Unknown and settings never
// set add no step.
std::vector<RecallStep> recall_steps(const PortRecall& recall) {
  std::vector<RecallStep> steps;
  if (recall.state_set) steps.push_back({RecallStep::Kind::SetState});
  if (recall.rts != Level::Unknown) {
    steps.push_back(
        {RecallStep::Kind::Escape, recall.rts == Level::High ? Escape::SetRts : Escape::ClrRts});
  }
  if (recall.dtr != Level::Unknown) {
    steps.push_back(
        {RecallStep::Kind::Escape, recall.dtr == Level::High ? Escape::SetDtr : Escape::ClrDtr});
  }
  if (recall.timeouts_set) steps.push_back({RecallStep::Kind::SetTimeouts});
  return steps;
}

}  // namespace kit
