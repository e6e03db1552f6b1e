// The two log writers over real files in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "logger/writers_test_util.h"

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
  const std::string& path() const { return path_; }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& name) const { return fs::exists(path_ + name); }

 private:
  std::string path_;
};

using testing::ending_status;
using testing::put;

struct EchoFixture : testing::EchoWriterTest<TempFolder> {};

TEST_F(EchoFixture, BuffersAlternateAndAppendInOrder) {
  OPENLOG(w, "a.log");
  std::uint8_t* const first = w.BUF;
  EXPECT_EQ(first, w.BUF0);
  put(w.BUF, "one ");
  FWRITE(w);
  EXPECT_EQ(w.BUF, w.BUF1);
  EXPECT_EQ(w.BUFFL, 1);
  put(w.BUF, "two ");
  FWRITE(w);
  EXPECT_EQ(w.BUF, w.BUF0);
  put(w.BUF, "three");
  ENDLOG(w);
  EXPECT_EQ(dir.read("a.log"), "one two three");
}

TEST_F(EchoFixture, ExistingFileIsContinued) {
  std::ofstream(dir.path() + "a.log") << "old;";
  OPENLOG(w, "a.log");
  put(w.BUF, "new");
  ENDLOG(w);
  EXPECT_EQ(dir.read("a.log"), "old;new");
}

TEST_F(EchoFixture, ChangeOfFileHandsOverBetweenWrites) {
  OPENLOG(w, "a.log");
  put(w.BUF, "A1");
  FWRITE(w);  // in flight to a.log
  put(w.BUF, "A2");
  NEWLOG(w, "b.log");  // waits, writes A2 to a.log, opens b.log
  EXPECT_EQ(w.FILEFL, 1);
  put(w.BUF, "B1");
  NEWLOG(w, "c.log");  // second change in a row: B1 goes to b.log
  put(w.BUF, "C1");
  ENDLOG(w);  // the pending change: C1 goes to c.log
  EXPECT_EQ(dir.read("a.log"), "A1A2");
  EXPECT_EQ(dir.read("b.log"), "B1");
  EXPECT_EQ(dir.read("c.log"), "C1");
}

TEST_F(EchoFixture, NewLogWithNothingBufferedLeavesTheOldFile) {
  std::ofstream(dir.path() + "a.log") << "kept";
  OPENLOG(w, "a.log");
  NEWLOG(w, "b.log");
  ENDLOG(w);
  EXPECT_EQ(dir.read("a.log"), "kept");
  EXPECT_TRUE(dir.exists("b.log"));
  EXPECT_EQ(dir.read("b.log"), "");
}

TEST_F(EchoFixture, SameNameAsTheCurrentFileContinuesIt) {
  OPENLOG(w, "a.log");
  put(w.BUF, "x");
  NEWLOG(w, "a.log");
  put(w.BUF, "y");
  NEWLOG(w, "a.log");
  put(w.BUF, "z");
  ENDLOG(w);
  EXPECT_EQ(dir.read("a.log"), "xyz");
  EXPECT_EQ(console.out, "");
}

TEST_F(EchoFixture, FileThatCannotBeOpenedIsToldAtOnce) {
  // At the start, before anything is captured for it.
  EXPECT_EQ(ending_status([&] { OPENLOG(w, "missing/a.log"); }), 1);
  EXPECT_EQ(console.out, "WriteFile Error=2\r\n");
}

TEST_F(EchoFixture, NewFileThatCannotBeOpenedIsToldOnceTheOldHasTheData) {
  fs::create_directory(dir.path() + "b.log");  // a folder stands where the file should
  OPENLOG(w, "a.log");
  put(w.BUF, "A1");
  FWRITE(w);
  put(w.BUF, "A2");
  EXPECT_EQ(ending_status([&] { NEWLOG(w, "b.log"); }), 1);
  EXPECT_EQ(console.out, "WriteFile Error=" + std::to_string(EISDIR) + "\r\n");
  EXPECT_EQ(dir.read("a.log"), "A1A2");
  files->close(w.FILEHANDLE);  // the system would release it at the end of the program
}

TEST_F(EchoFixture, FailedWriteShowsAtTheNextFlush) {
  buffer_setup(w, 64, *files, stage, Program::Tarvik20191117, "/dev/");
  OPENLOG(w, "full");  // every write fails: no space left
  put(w.BUF, "x");
  FWRITE(w);
  put(w.BUF, "y");
  EXPECT_EQ(ending_status([&] { FWRITE(w); }), 1);
  EXPECT_EQ(console.out, "GetOverlappedResult Error=28\r\n");
  files->close(w.FILEHANDLE);  // the system would release it at the end of the program
}

TEST_F(EchoFixture, FailedLastWriteIsTold) {
  buffer_setup(w, 64, *files, stage, Program::Tarvik20191117, "/dev/");
  OPENLOG(w, "full");
  put(w.BUF, "the last line");
  EXPECT_EQ(ending_status([&] { ENDLOG(w); }), 1);
  EXPECT_EQ(console.out, "GetOverlappedResult Error=28\r\n");
  files->close(w.FILEHANDLE);
}

// An append larger than one write can carry (the kernel caps a write at
// 0x7ffff000 bytes) is continued until all of it is stored: the largest
// buffer a BufferSize can ask for, into /dev/null, from pages that are never
// touched.
TEST(AsyncAppend, LargerThanOneWriteCompletes) {
  const std::size_t len = 0x7fffffffu + 26u;  // BufferSize 2147483647 + 10 + 16
  void* pages = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  auto files = make_async_files();
  files->prepare();
  int err = 0;
  const FileHandle f = files->open("/dev/null", err);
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

struct PlainFixture : testing::PlainWriterTest<TempFolder> {};

TEST_F(PlainFixture, OneFileAtATimeAndExistingContinued) {
  buffer_setup(w, 8, *files, stage, Program::Tarvik20170104, dir.path());
  std::ofstream(dir.path() + "b.log") << "old;";
  OPENLOG(w, "a.log");
  put(w.BUF, "12345678");
  FWRITE(w);
  EXPECT_EQ(dir.read("a.log"), "12345678");  // written when FWRITE returns
  put(w.BUF, "9");
  NEWLOG(w, "b.log");
  put(w.BUF, "new");
  ENDLOG(w);
  EXPECT_EQ(dir.read("a.log"), "123456789");
  EXPECT_EQ(dir.read("b.log"), "old;new");
}

TEST_F(PlainFixture, FailuresStopWithTheMappedNumber) {
  struct Case {
    std::string rootdir, name;
    const char* line;
  };
  for (const Case& c : {Case{dir.path(), "missing/a.log", "EInOutError : File not found"},
                        Case{"/dev/", "full", "EInOutError : Disk Full"}}) {
    console.report.clear();
    PlainWriter pw;
    buffer_setup(pw, 8, *files, stage, Program::Tarvik20170104, c.rootdir);
    try {
      OPENLOG(pw, c.name);
      put(pw.BUF, "data");
      ENDLOG(pw);
      FAIL();
    } catch (const Ending& e) {
      EXPECT_EQ(e.status, 217);
    }
    EXPECT_NE(console.report.find(c.line), std::string::npos) << console.report;
  }
}

TEST_F(PlainFixture, NewFileThatCannotBeOpenedStopsOnceTheOldHasTheData) {
  buffer_setup(w, 64, *files, stage, Program::Tarvik20170104, dir.path());
  fs::create_directory(dir.path() + "b.log");
  OPENLOG(w, "a.log");
  put(w.BUF, "A1");
  EXPECT_EQ(ending_status([&] { NEWLOG(w, "b.log"); }), 217);
  EXPECT_NE(console.report.find("EInOutError : Access denied"), std::string::npos)
      << console.report;
  EXPECT_EQ(dir.read("a.log"), "A1");
}

}  // namespace
}  // namespace kit
