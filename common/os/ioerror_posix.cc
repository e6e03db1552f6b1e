/*
 * Short writes report disk full; other errno values go through errno_to_io_error.
 */
#include "common/os/files.h"
#include "common/os/ioerror.h"

namespace kit {

int io_error_number(int os_error) {
  if (os_error == kShortWrite) return kDiskFull;
  return errno_to_io_error(os_error);
}

}  // namespace kit
