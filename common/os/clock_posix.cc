/*
 * Supplies the POSIX Clock. now() takes one realtime reading and splits it into local calendar
 * fields. mono_ms() forwards to the shared monotonic count, and make_clock returns a fresh
 * instance.
 */
#include <ctime>

#include "common/os/mono.h"
#include "common/platform.h"

namespace kit {

namespace {

class PosixClock final : public Clock {
 public:
  LocalTime now() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    // localtime_r converts whole seconds only, so the milliseconds are taken from tv_nsec of the
    // same reading and both describe one instant.
    localtime_r(&ts.tv_sec, &local);
    LocalTime t;
    // tm_year counts from 1900 and tm_mon from 0, so tm_mon 0 becomes month 1.
    t.year = static_cast<std::uint16_t>(local.tm_year + 1900);
    t.month = static_cast<std::uint16_t>(local.tm_mon + 1);
    t.day = static_cast<std::uint16_t>(local.tm_mday);
    t.hour = static_cast<std::uint16_t>(local.tm_hour);
    t.minute = static_cast<std::uint16_t>(local.tm_min);
    // A leap second shows as 59.999, so that the time of day stays in range.
    if (local.tm_sec > 59) {
      t.second = 59;
      t.millisecond = 999;
    } else {
      t.second = static_cast<std::uint16_t>(local.tm_sec);
      // Truncates, so a tv_nsec of 999999999 gives 999, never 1000.
      t.millisecond = static_cast<std::uint16_t>(ts.tv_nsec / 1000000);
    }
    return t;
  }

  std::int64_t mono_ms() override { return kit::mono_ms(); }
};

}  // namespace

std::unique_ptr<Clock> make_clock() {
  return std::make_unique<PosixClock>();
}

}  // namespace kit
