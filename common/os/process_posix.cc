#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/platform.h"

namespace kit {

namespace {

// The ini file's name for an executable's file name, as the start-up makes it:
// the part up to the last dot, then "ini"; a name without a dot gets ".ini".
std::string ini_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name + ".ini" : name.substr(0, dot + 1) + "ini";
}

// The path the program was started by, made absolute without resolving links,
// so that a folder holding a link to the installed program, its ini file and
// its logs is a station of its own. A bare name was found on PATH: when the
// current folder holds the program's ini file, the user is in a station and
// the current folder is it (what the Windows search order gives, where the
// current folder is searched first); otherwise the system's own idea of the
// executable serves.
std::string absolute_start_path(const char* argv0) {
  std::string given = argv0 ? argv0 : "";
  if (given.find('/') == std::string::npos) {
    char cwd[PATH_MAX];
    struct stat st {};
    if (!given.empty() && getcwd(cwd, sizeof cwd) != nullptr) {
      std::string folder = cwd;
      if (folder.back() != '/') folder += '/';
      if (stat((folder + ini_name(given)).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return folder + given;
      }
    }
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    return given;
  }
  if (given.front() == '/') return given;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return given;
  while (given.rfind("./", 0) == 0) given.erase(0, 2);
  std::string path = cwd;
  if (path.empty() || path.back() != '/') path += '/';
  return path + given;
}

class PosixProcess final : public Process {
 public:
  explicit PosixProcess(const char* argv0) : path_(absolute_start_path(argv0)) {}
  std::string own_path() override { return path_; }
  bool posix_paths() override { return true; }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<Process> make_process(const char* argv0) {
  return std::make_unique<PosixProcess>(argv0);
}

}  // namespace kit
