// The clock on Windows: GetLocalTime for the fields of one reading, and the
// performance counter for the gaps (mono_win32.cc).
#include <windows.h>

#include <memory>

#include "common/os/mono.h"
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

  std::int64_t mono_ms() override { return kit::mono_ms(); }
};

}  // namespace

std::unique_ptr<Clock> make_clock() {
  return std::make_unique<Win32Clock>();
}

}  // namespace kit
