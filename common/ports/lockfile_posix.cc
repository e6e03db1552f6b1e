#include "common/ports/lockfile_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kit {

namespace {

// The lock files of the open ports, where a signal handler can reach them.
constexpr int kLockSlots = 16;
struct LockSlot {
  volatile sig_atomic_t used = 0;
  char path[PATH_MAX] = {};
};
LockSlot g_lock_slots[kLockSlots];

int register_lock_file(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kLockSlots; ++i) {
    if (g_lock_slots[i].used) continue;
    std::memcpy(g_lock_slots[i].path, path.c_str(), path.size() + 1);
    g_lock_slots[i].used = 1;
    return i;
  }
  return -1;
}

std::string lock_folder() {
  for (const char* dir : {"/run/lock", "/var/lock"}) {
    if (access(dir, W_OK) == 0) return dir;
  }
  return {};
}

// True when the lock file names a process that still runs.
bool lock_is_live(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0 || pid > INT_MAX) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// Takes the lock file of the device path. Returns false when a running
// process holds it; path stays empty when there is no lock folder to write to.
bool take_lock_file(const std::string& device, std::string& path) {
  path.clear();
  const std::string dir = lock_folder();
  if (dir.empty()) return true;
  const std::size_t slash = device.rfind('/');
  const std::string base = slash == std::string::npos ? device : device.substr(slash + 1);
  const std::string lock = dir + "/LCK.." + base;
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));

  // Written under a name of our own and linked into place, so that no other
  // process ever reads a half-written lock.
  const std::string temp = dir + "/LTMP." + std::to_string(getpid()) + "." + base;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return true;  // the folder does not take files after all
  const bool written = ::write(fd, text, 11) == 11;
  ::close(fd);
  if (!written) {
    unlink(temp.c_str());
    return true;
  }
  bool taken = false;
  for (int attempt = 0; attempt < 3 && !taken; ++attempt) {
    if (link(temp.c_str(), lock.c_str()) == 0) {
      taken = true;
    } else if (errno != EEXIST) {
      break;
    } else if (lock_is_live(lock)) {
      unlink(temp.c_str());
      return false;
    } else {
      unlink(lock.c_str());
    }
  }
  unlink(temp.c_str());
  if (taken) path = lock;
  return taken || !lock_is_live(lock);
}

}  // namespace

bool take_device_lock(const std::string& name, LockFile& lock) {
  char resolved[PATH_MAX];
  const std::string device = realpath(name.c_str(), resolved) ? resolved : name;
  if (!take_lock_file(device, lock.path)) return false;
  if (!lock.path.empty()) lock.slot = register_lock_file(lock.path);
  return true;
}

void release_device_lock(LockFile& lock) {
  if (!lock.path.empty()) unlink(lock.path.c_str());
  if (lock.slot >= 0) g_lock_slots[lock.slot].used = 0;
  lock.slot = -1;
  lock.path.clear();
}

void remove_port_lock_files() {
  for (LockSlot& slot : g_lock_slots) {
    if (slot.used) unlink(slot.path);
  }
}

}  // namespace kit
