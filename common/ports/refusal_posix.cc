/*
 * Turns a refused open of a serial device into one "Reason: ..." line. refusal_reason resolves the
 * name through its links once, then picks the wording first by the step that refused and, for the
 * open itself, by errno. A missing device lists the serial ports found under /dev. A permission
 * error names the device's group and the usermod command to join it. A busy device names its
 * holder: first from a UUCP lock file, then by scanning each process's open descriptors in /proc.
 * Every lookup is best effort: a failed glob, stat or read drops that detail and falls back to a
 * more general wording.
 */
#include "common/ports/refusal_posix.h"

#include <dirent.h>
#include <glob.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kit {

namespace {

// Gives the matches in glob's order, or nothing on no match or error; globfree runs in both cases
// because glob may have filled g even when it fails.
std::vector<std::string> glob_paths(const char* pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (glob(pattern, 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}

// Follows links, so a by-id name comes back as its device (e.g. /dev/ttyUSB0); when realpath
// fails, as for a missing device, the name is returned unchanged.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The serial ports there are, as "link -> device" for the by-id links and the
// device alone for the rest.
std::string serial_ports() {
  std::string out;
  // The by-id links' targets, kept so that the second loop skips devices already shown through a
  // link. Example: link L -> /dev/ttyUSB0, plus an unlinked /dev/ttyUSB1, gives "L ->
  // /dev/ttyUSB0, /dev/ttyUSB1".
  std::vector<std::string> linked;
  for (const std::string& link : glob_paths("/dev/serial/by-id/*")) {
    const std::string dev = resolved(link);
    linked.push_back(dev);
    out += (out.empty() ? "" : ", ") + link + " -> " + dev;
  }
  for (const char* pattern : {"/dev/ttyUSB*", "/dev/ttyACM*"}) {
    for (const std::string& dev : glob_paths(pattern)) {
      bool seen = false;
      for (const std::string& l : linked) seen = seen || l == dev;
      if (!seen) out += (out.empty() ? "" : ", ") + dev;
    }
  }
  return out;
}

// The command name of a process ("picocom"), empty when it is gone.
std::string process_name(long pid) {
  // comm holds the name and a line end, which getline drops; a process that has exited leaves the
  // stream failed and the name empty.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string process_text(long pid) {
  const std::string name = process_name(pid);
  // "process 1234 (picocom)", or just "process 1234" when the name can't be read.
  return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

// The processes other than this one that hold the device open.
std::string device_holders(const std::string& device) {
  // Holders are matched on st_rdev, the device number, so a descriptor opened through any path or
  // link to the same device still counts.
  struct stat dev {};
  if (stat(device.c_str(), &dev) != 0) return {};
  std::string out;
  DIR* proc = opendir("/proc");
  if (!proc) return {};
  const long self = static_cast<long>(getpid());
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only all-digit /proc entries are processes; this process is skipped so that its own
    // descriptors are never reported.
    if (end == e->d_name || *end != '\0' || pid == self) continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    // An fd directory that can't be opened (commonly another user's process) is skipped, so that
    // holder goes unlisted.
    if (!fds) continue;
    bool holds = false;
    while (dirent* f = readdir(fds)) {
      struct stat st {};
      if (f->d_name[0] == '.') continue;
      // stat follows the fd link to the open file; only character devices are compared, so other
      // file kinds never match on st_rdev.
      if (stat((fd_dir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
          st.st_rdev == dev.st_rdev) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (holds) out += (out.empty() ? "" : ", ") + process_text(pid);
  }
  closedir(proc);
  return out;
}

// The process named by the device's UUCP lock file, 0 when there is none.
long lock_file_pid(const std::string& device, std::string& path) {
  // The lock is named after the device's base name: /dev/ttyUSB0 gives LCK..ttyUSB0. Because
  // device is already resolved, a by-id name finds the real device's lock.
  const std::size_t slash = device.rfind('/');
  const std::string base = slash == std::string::npos ? device : device.substr(slash + 1);
  // /run/lock is tried before /var/lock; a file not starting with a positive decimal number counts
  // as no lock. path is left naming the lock that was found, and is cleared when there is none.
  for (const char* dir : {"/run/lock", "/var/lock"}) {
    path = std::string(dir) + "/LCK.." + base;
    std::ifstream lock(path);
    long pid = 0;
    if (lock >> pid && pid > 0) return pid;
  }
  path.clear();
  return 0;
}

std::string permission_reason(const std::string& name, const std::string& device) {
  struct stat st {};
  std::string out = "Reason: permission denied on " + name;
  // The effective user's name; the literal "$USER" when it has no passwd entry, so the suggested
  // command still reads as a template.
  const passwd* pw = getpwuid(geteuid());
  const std::string user = pw ? pw->pw_name : "$USER";
  if (stat(device.c_str(), &st) == 0) {
    if (const group* gr = getgrgid(st.st_gid)) {
      const std::string group = gr->gr_name;
      out += ", which belongs to the group " + group + "; add yourself to it: sudo usermod -aG " +
             group + " " + user + ", then log in again";
      return out;
    }
  }
  // Reached when the device can't be stat'ed or its group has no name entry.
  return out + "; ask for access to it (its group) and log in again";
}

std::string busy_reason(const std::string& name, const std::string& device) {
  std::string path;
  const long pid = lock_file_pid(device, path);
  // A lock whose process no longer has a comm file is stale, so the /proc scan decides instead.
  if (pid != 0 && !process_name(pid).empty()) {
    return "Reason: " + name + " is held by another program: " + process_text(pid) +
           ", by its lock file " + path + "; end that program first";
  }
  const std::string holders = device_holders(device);
  if (holders.empty()) {
    // No visible holder, for instance when it is another user's process whose descriptors can't be
    // read.
    return "Reason: " + name + " is busy: another program has it open; end that program first";
  }
  return "Reason: " + name + " is held by another program: " + holders + "; end that program first";
}

}  // namespace

std::string refusal_reason(const OpenRefusal& refusal) {
  const std::string& name = refusal.name;
  // Resolved once here, for every helper below.
  const std::string device = resolved(name);
  switch (refusal.step) {
    case OpenRefusal::Step::None:
      return {};
    // Only this step falls through to the errno switch; every other step returns at once, and
    // Flock and LockFile use the busy wording whatever err holds.
    case OpenRefusal::Step::Open:
      break;
    case OpenRefusal::Step::NotTty:
      return "Reason: " + name +
             " is not a serial port (no terminal device); name one in the ini file";
    case OpenRefusal::Step::Flock:  // another descriptor's flock
    case OpenRefusal::Step::LockFile:
      return busy_reason(name, device);
  }
  switch (refusal.err) {
    // Each of these means there is no usable device at that name: the path is absent, a path
    // component is not a directory, or the node has no device behind it.
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV: {
      const std::string ports = serial_ports();
      return "Reason: no device " + name + " (" +
             (ports.empty() ? std::string("no USB serial ports here")
                            : "serial ports here: " + ports) +
             "); check the ini file's port name and the cable";
    }
    case EACCES:
    case EPERM:
      return permission_reason(name, device);
    // open itself answers EBUSY when another program holds the port exclusively, so the holder is
    // looked for just as for a lock.
    case EBUSY:
      return busy_reason(name, device);
    default:
      return "Reason: " + name + ": " + std::strerror(refusal.err);
  }
}

}  // namespace kit
