// The two log writers over the POSIX files and real files in a temporary
// folder (the cases of writers_cases.h), and the POSIX appends' own cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "logger/writers_cases.h"

namespace kit {
namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/kit-writer-XXXXXX";
    path_ = mkdtemp(tmpl);
    path_ += "/";
  }
  ~TempFolder() { fs::remove_all(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ + name, std::ios::binary) << content;
  }
  void mkdir(const std::string& name) const { fs::create_directory(path_ + name); }
  bool exists(const std::string& name) const { return fs::exists(path_ + name); }

 private:
  std::string path_;
};

// The POSIX side of the writer cases.
struct PosixSystem {
  using Folder = TempFolder;
  static std::string missing() { return "missing/a.log"; }
  static constexpr int kMissingCode = ENOENT;
  static constexpr const char* kMissingLine = "EInOutError : File not found";
  static constexpr int kFolderCode = EISDIR;
  static constexpr const char* kFolderLine = "EInOutError : Access denied";
  // Another program of the kit holding the file: the same exclusive lock.
  class Holder {
   public:
    explicit Holder(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) {
      if (fd_ >= 0) flock(fd_, LOCK_EX | LOCK_NB);
    }
    ~Holder() {
      if (fd_ >= 0) ::close(fd_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

   private:
    int fd_;
  };
  static constexpr int kHeldCode = EBUSY;
  static constexpr const char* kHeldLine = "EInOutError : Access denied";
  // A full disk of the test's own: a device node like /dev/full (every write
  // fails with ENOSPC) in the test's folder. Not /dev/full itself: the writer
  // locks what it opens, and two tests run side by side would meet on it.
  static bool full_disk(const Folder& dir, std::string& rootdir, std::string& name) {
    rootdir = dir.path();
    name = "full";
    return mknod((rootdir + name).c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;
  }
  static constexpr bool kFullRefusedAtOnce = false;
  static std::string full_report() {
    return "GetOverlappedResult Error=" + std::to_string(ENOSPC) + "\r\n";
  }
  static constexpr const char* kFullLine = "EInOutError : Disk Full";
  static long long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Posix, EchoWriters, PosixSystem);
INSTANTIATE_TYPED_TEST_SUITE_P(Posix, PlainWriters, PosixSystem);

namespace {

// An append larger than one write can carry (the kernel caps a write at
// 0x7ffff000 bytes) is continued until all of it is stored: the largest
// buffer a BufferSize can ask for, into a null device of the test's own (the
// writer locks what it opens), from pages that are never touched.
TEST(AsyncAppend, LargerThanOneWriteCompletes) {
  TempFolder dir;
  std::string null_device = dir.path() + "null";
  if (mknod(null_device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) null_device = "/dev/null";
  const std::size_t len = 0x7fffffffu + 26u;  // BufferSize 2147483647 + 10 + 16
  void* pages = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  auto files = make_async_files();
  files->prepare();
  int err = 0;
  const FileHandle f = files->open(null_device, err);
  ASSERT_NE(f, kInvalidFile);
  ASSERT_TRUE(files->start_append(f, static_cast<const std::uint8_t*>(pages),
                                  static_cast<std::uint32_t>(len), err));
  EXPECT_TRUE(files->wait_done(30000));
  EXPECT_TRUE(files->wait_result(err)) << err;
  // The same through a wait that only collects.
  ASSERT_TRUE(files->start_append(f, static_cast<const std::uint8_t*>(pages),
                                  static_cast<std::uint32_t>(len), err));
  EXPECT_TRUE(files->wait_result(err)) << err;
  files->close(f);
  munmap(pages, len);
}

// A disk that fills in the middle of an append: the rest is tried, and the
// append fails with the code of the write that stored nothing more (here a
// file size limit, 27), not with a code made up for the short count.
TEST(AsyncAppend, PartStoredThenFailureTellsItsOwnCode) {
  TempFolder dir;
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto files = make_async_files();
  files->prepare();
  int err = 0;
  const FileHandle f = files->open(dir.path() + "a.log", err);
  const std::string data(3000, 'x');
  const bool started = files->start_append(f, reinterpret_cast<const std::uint8_t*>(data.data()),
                                           static_cast<std::uint32_t>(data.size()), err);
  err = 0;
  const bool ok = files->wait_result(err);
  files->close(f);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(started);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, EFBIG);
  EXPECT_EQ(dir.read("a.log"), std::string(1000, 'x'));
}

}  // namespace
}  // namespace kit
