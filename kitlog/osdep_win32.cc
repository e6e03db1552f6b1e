// Windows: standard output in binary mode; the modification time through
// GetFileAttributesExA and the local time zone of the system.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "kitlog/logparse.h"
#include "kitlog/osdep.h"

namespace kitlog {

void binary_stdout() {
  _setmode(_fileno(stdout), _O_BINARY);
}

bool modification_date(const std::string& path, std::int64_t& days) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&data.ftLastWriteTime, &utc)) return false;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return false;
  days = days_from_civil(local.wYear, local.wMonth, local.wDay);
  return true;
}

}  // namespace kitlog
