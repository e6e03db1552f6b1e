// Why a port did not open, told on the line after the open error: the step of
// the open that refused the device and the system's error number, turned into
// the reason and what to do about it.
#pragma once

#include <string>

namespace kit {

struct OpenRefusal {
  enum class Step {
    None,      // no failed open to tell of
    Open,      // open(2) itself: missing device, permission, busy (TIOCEXCL)...
    NotTty,    // it opened, but is no terminal device
    Flock,     // another descriptor holds the device's flock
    LockFile,  // a running process holds the device's UUCP lock file
  };
  Step step = Step::None;
  int err = 0;       // errno of the step
  std::string name;  // the name the open was given
};

// "Reason: ..." in one line; empty for Step::None.
std::string refusal_reason(const OpenRefusal& refusal);

}  // namespace kit
