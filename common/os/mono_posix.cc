/*
 * Reads CLOCK_MONOTONIC and folds its seconds and nanoseconds into one nanosecond count.
 */
#include <ctime>

#include "common/os/mono.h"

namespace kit {

std::int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace kit
