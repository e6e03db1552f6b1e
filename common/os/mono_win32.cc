// The performance counter, not GetTickCount64: under Wine the tick count is a
// value the server refreshes now and then, and on a busy machine a 50 ms sleep
// measured 35 ms by it (lines joined across a silence, bounded waits ended
// early). The performance counter reads the system's monotonic clock on both.
#include <windows.h>

#include "common/os/mono.h"

namespace kit {

std::int64_t mono_ns() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);  // never fails on XP and later
    return f.QuadPart > 0 ? f.QuadPart : 1;
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  // Whole seconds and the rest apart, so that the product never overflows.
  const std::int64_t ticks = now.QuadPart;
  return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

}  // namespace kit
