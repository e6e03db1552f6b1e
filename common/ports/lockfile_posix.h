// UUCP lock files of the open ports ("LCK.." and the device's name in
// /run/lock or /var/lock, the PID as ten right-aligned digits and a newline),
// so that other serial programs of the machine see the device taken.
#pragma once

#include <string>

namespace kit {

struct LockFile {
  int slot = -1;     // its place in the table a fatal signal's handler reads
  std::string path;  // empty when no lock file was made (no lock folder to write to)
};

// Takes the lock file of the device the name leads to now (one device under
// two names must collide: the lock goes by the resolved path). A stale lock
// is taken over. False when a running process holds it.
bool take_device_lock(const std::string& name, LockFile& lock);

// Removes the lock file and frees its slot.
void release_device_lock(LockFile& lock);

// Removes every lock file still held; safe inside a signal handler.
void remove_port_lock_files();

}  // namespace kit
