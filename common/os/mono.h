// The system's monotonic clock: never set back, never reset at midnight. Every
// gap, deadline and bounded wait of the kit is measured on it.
#pragma once

#include <cstdint>

namespace kit {

// Nanoseconds since an arbitrary start (the system's boot, on both systems).
std::int64_t mono_ns();

inline std::int64_t mono_ms() {
  return mono_ns() / 1000000;
}

}  // namespace kit
