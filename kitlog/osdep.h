// The few calls of kit-log that differ between the systems.
#pragma once

#include <cstdint>
#include <string>

namespace kitlog {

// Standard output passes bytes unchanged (no LF to CR LF on Windows).
void binary_stdout();
// The local date (days since 1970-01-01) of the file's last modification;
// false when the system cannot tell it.
bool modification_date(const std::string& path, std::int64_t& days);

}  // namespace kitlog
