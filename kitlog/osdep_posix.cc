/*
 * POSIX versions of the system calls: standard output already passes bytes unchanged, and the
 * modification date is stat's mtime taken as a local civil date and counted in days.
 */
#include <sys/stat.h>

#include <ctime>

#include "kitlog/logparse.h"
#include "kitlog/osdep.h"

namespace kitlog {

void binary_stdout() {}

bool modification_date(const std::string& path, std::int64_t& days) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::tm local{};
  const std::time_t t = st.st_mtime;
  if (::localtime_r(&t, &local) == nullptr) return false;
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  days = days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                         static_cast<unsigned>(local.tm_mday));
  return true;
}

}  // namespace kitlog
