// The Windows side of the files, clock and process seams, over real files
// (under Wine in the cross-build's CTest).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "common/platform.h"
#include "common/testing/win32_test_folder.h"

namespace kit {
namespace {

using testing::Win32TempFolder;

const std::uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

TEST(Win32IoErrorNumber, MapsTheSystemCodes) {
  const struct {
    int os_error, number;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, 2},      {ERROR_PATH_NOT_FOUND, 3},
      {ERROR_TOO_MANY_OPEN_FILES, 4}, {ERROR_ACCESS_DENIED, 5},
      {ERROR_INVALID_HANDLE, 6},      {ERROR_SHARING_VIOLATION, 5},
      {ERROR_FILE_EXISTS, 5},         {ERROR_ALREADY_EXISTS, 5},
      {ERROR_DIR_NOT_EMPTY, 5},       {ERROR_WRITE_PROTECT, 150},
      {ERROR_NOT_READY, 152},         {ERROR_GEN_FAILURE, 162},
      {kShortWrite, kDiskFull},       {ERROR_DISK_FULL, ERROR_DISK_FULL},
  };
  for (const auto& c : cases) EXPECT_EQ(io_error_number(c.os_error), c.number) << c.os_error;
}

struct Win32FilesTest : ::testing::Test {
  Win32TempFolder dir;
  std::unique_ptr<Files> files = make_files();
};

TEST_F(Win32FilesTest, NewAndExistingFilesAreContinuedNeverEmptied) {
  dir.write("old.log", "old;");
  for (const char* name : {"new.log", "old.log"}) {
    int err = -1;
    const FileHandle f = files->open_log(dir.path() + name, err);
    ASSERT_NE(f, kInvalidFile) << name;
    EXPECT_EQ(err, 0);
    EXPECT_EQ(files->write(f, bytes("one"), 3), 0);
    EXPECT_EQ(files->write(f, bytes(""), 0), 0);
    EXPECT_EQ(files->write(f, bytes("two"), 3), 0);
    EXPECT_EQ(files->close(f), 0);
  }
  EXPECT_EQ(dir.read("new.log"), "onetwo");
  EXPECT_EQ(dir.read("old.log"), "old;onetwo");
}

TEST_F(Win32FilesTest, FailuresGiveTheSystemCode) {
  int err = 0;
  EXPECT_EQ(files->open_log(dir.path() + "missing\\a.log", err), kInvalidFile);
  EXPECT_EQ(err, ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(io_error_number(err), 3);

  // Held without sharing: a second open is refused, and reported as access denied.
  const FileHandle held = files->open_log(dir.path() + "a.log", err);
  ASSERT_NE(held, kInvalidFile);
  EXPECT_EQ(files->open_log(dir.path() + "a.log", err), kInvalidFile);
  EXPECT_EQ(err, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(io_error_number(err), 5);
  EXPECT_EQ(files->close(held), 0);

  // A folder is no log file.
  EXPECT_EQ(files->open_log(dir.path(), err), kInvalidFile);
  EXPECT_NE(err, 0);
}

struct Win32AsyncTest : ::testing::Test {
  void SetUp() override { files->prepare(); }
  void TearDown() override { files->close_event(); }
  Win32TempFolder dir;
  std::unique_ptr<AsyncFiles> files = make_async_files();
};

TEST_F(Win32AsyncTest, AppendsReachTheFileInOrderAfterItsContent) {
  dir.write("a.log", "old;");
  int err = -1;
  const FileHandle f = files->open(dir.path() + "a.log", err);
  ASSERT_NE(f, kInvalidFile);
  EXPECT_TRUE(files->wait_result(err));  // nothing in flight yet: at once
  // Two buffers in turn, a large one so that it is still in flight while the
  // other is handed over; an empty append counts like any other.
  const std::string big(8 << 20, 'b');
  const std::string parts[] = {"A", big, "", "C"};
  for (const std::string& p : parts) {
    ASSERT_TRUE(files->wait_result(err)) << err;
    ASSERT_TRUE(files->start_append(f, bytes(p), static_cast<std::uint32_t>(p.size()), err)) << err;
  }
  EXPECT_TRUE(files->wait_done(10000));
  files->close(f);
  EXPECT_TRUE(dir.read("a.log") == "old;A" + big + "C");
}

TEST_F(Win32AsyncTest, ChangeOfFileWithAnAppendInFlight) {
  int err = 0;
  const FileHandle a = files->open(dir.path() + "a.log", err);
  const std::string big(8 << 20, 'a');
  ASSERT_TRUE(files->start_append(a, bytes(big), static_cast<std::uint32_t>(big.size()), err));
  // The new file opens while the old one is still being written.
  const FileHandle b = files->open(dir.path() + "b.log", err);
  ASSERT_NE(b, kInvalidFile);
  ASSERT_TRUE(files->wait_result(err));
  files->close(a);
  ASSERT_TRUE(files->start_append(b, bytes("B"), 1, err));
  EXPECT_TRUE(files->wait_done(10000));
  files->close(b);
  EXPECT_EQ(dir.read("a.log").size(), big.size());
  EXPECT_EQ(dir.read("b.log"), "B");
}

TEST_F(Win32AsyncTest, FailedOpenIsToldAndNeverLeavesAWaitHanging) {
  int err = 0;
  EXPECT_EQ(files->open(dir.path() + "missing\\a.log", err), kInvalidFile);
  EXPECT_EQ(err, ERROR_PATH_NOT_FOUND);
  // The append to the file that did not open tells the open's error at once,
  // and the waits that may follow return at once.
  err = 0;
  EXPECT_FALSE(files->start_append(kInvalidFile, bytes("x"), 1, err));
  EXPECT_EQ(err, ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(files->wait_result(err));
  const ULONGLONG t0 = GetTickCount64();
  EXPECT_TRUE(files->wait_done(5000));
  EXPECT_LT(GetTickCount64() - t0, 4000u);

  // A file held by this writer is refused to a second open (no sharing).
  const FileHandle held = files->open(dir.path() + "b.log", err);
  ASSERT_NE(held, kInvalidFile);
  EXPECT_EQ(files->open(dir.path() + "b.log", err), kInvalidFile);
  EXPECT_EQ(err, ERROR_SHARING_VIOLATION);
  files->close(held);
}

TEST_F(Win32AsyncTest, FailedAppendShowsAtItsWait) {
  // Z: is the root of the host's file system under Wine; /dev/full takes no byte.
  int err = 0;
  const FileHandle full = files->open("Z:\\dev\\full", err);
  if (full == kInvalidFile) GTEST_SKIP() << "no full device here (" << err << ")";
  if (!files->start_append(full, bytes("x"), 1, err)) {
    EXPECT_TRUE(err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) << err;  // at once
  } else {
    EXPECT_FALSE(files->wait_result(err));
    EXPECT_TRUE(err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) << err;
  }
  files->close(full);
}

TEST(Win32Clock, OneReadingInRangeAndAMonotonicCount) {
  auto clock = make_clock();
  const LocalTime t = clock->now();
  EXPECT_GE(t.year, 2000);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12);
  EXPECT_TRUE(t.day >= 1 && t.day <= 31);
  EXPECT_LE(t.hour, 23);
  EXPECT_LE(t.minute, 59);
  EXPECT_LE(t.second, 59);
  EXPECT_LE(t.millisecond, 999);
  const std::int64_t a = clock->mono_ms();
  Sleep(50);
  const std::int64_t b = clock->mono_ms();
  EXPECT_GE(b - a, 40);
  EXPECT_LT(b - a, 5000);
}

TEST(Win32Process, OwnPathIsTheModulePathWithWindowsRules) {
  auto process = make_process("ignored");
  EXPECT_FALSE(process->posix_paths());
  const std::string path = process->own_path();
  EXPECT_LE(path.size(), 255u);
  ASSERT_GE(path.size(), 14u);
  EXPECT_EQ(path.substr(path.size() - 14), "\\kit_tests.exe");
  EXPECT_NE(path.find('\\'), std::string::npos);
}

}  // namespace
}  // namespace kit
