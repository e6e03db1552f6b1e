// The operating system as the program logic sees it: one bundle of the seams.
#pragma once

#include "common/console/console.h"
#include "common/os/clock.h"
#include "common/os/files.h"
#include "common/os/process.h"
#include "common/ports/ports.h"

namespace kit {

struct System {
  Console& console;
  Ports& ports;
  Clock& clock;
  Files& files;
  AsyncFiles& async_files;
  Process& process;
};

}  // namespace kit
