// The clock on Windows: GetLocalTime for the fields of one reading, and the
// performance counter for the gaps (never set back, never reset at midnight).
// GetTickCount64 would do on Windows, but under Wine it is a value the server
// refreshes now and then: on a busy machine a 50 ms sleep measured 35 ms by
// it, which would join lines across a silence. The performance counter reads
// the system's monotonic clock on both.
#include <windows.h>

#include <memory>

#include "common/platform.h"

namespace kit {

namespace {

class Win32Clock final : public Clock {
 public:
  LocalTime now() override {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    LocalTime t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.millisecond = st.wMilliseconds;
    return t;
  }

  std::int64_t mono_ms() override {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    // Whole seconds and the rest apart, so that the product never overflows.
    const std::int64_t ticks = now.QuadPart;
    return ticks / frequency_ * 1000 + ticks % frequency_ * 1000 / frequency_;
  }

 private:
  std::int64_t frequency_ = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);  // never fails on XP and later
    return f.QuadPart > 0 ? f.QuadPart : 1;
  }();
};

}  // namespace

std::unique_ptr<Clock> make_clock() {
  return std::make_unique<Win32Clock>();
}

}  // namespace kit
