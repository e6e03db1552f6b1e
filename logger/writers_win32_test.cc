// The two log writers over the Windows files seam and real files (under Wine
// in the cross-build's CTest): overlapped appends for the echo edition,
// synchronous writes for the plain edition.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "common/testing/win32_test_folder.h"
#include "logger/writers_test_util.h"

namespace kit {
namespace {

using testing::ending_status;
using testing::put;
using testing::Win32TempFolder;

struct EchoWin32 : testing::EchoWriterTest<Win32TempFolder> {};

TEST_F(EchoWin32, BuffersAlternateAndExistingFileIsContinued) {
  dir.write("a.log", "old;");
  OPENLOG(w, "a.log");
  put(w.BUF, "one ");
  FWRITE(w);
  EXPECT_EQ(w.BUF, w.BUF1);
  put(w.BUF, "two ");
  FWRITE(w);
  EXPECT_EQ(w.BUF, w.BUF0);
  put(w.BUF, "three");
  ENDLOG(w);
  EXPECT_EQ(dir.read("a.log"), "old;one two three");
  EXPECT_EQ(console.out, "");
}

TEST_F(EchoWin32, ChangesOfFileHandOverBetweenWrites) {
  // Full buffers of a large size, so that a write is in flight at each change.
  const std::int32_t size = 4 << 20;
  setup(size);
  const std::string a1(size, '1'), a2(size, '2');
  OPENLOG(w, "a.log");
  put(w.BUF, a1);
  FWRITE(w);  // in flight to a.log
  put(w.BUF, a2);
  NEWLOG(w, "b.log");  // waits, writes a2 to a.log, opens b.log meanwhile
  EXPECT_EQ(w.FILEFL, 1);
  put(w.BUF, "B1");
  NEWLOG(w, "c.log");  // the second change in a row: B1 goes to b.log
  put(w.BUF, "C1");
  NEWLOG(w, "c.log");  // the same name again: c.log is continued
  put(w.BUF, "C2");
  ENDLOG(w);
  EXPECT_TRUE(dir.read("a.log") == a1 + a2);
  EXPECT_EQ(dir.read("b.log"), "B1");
  EXPECT_EQ(dir.read("c.log"), "C1C2");
  EXPECT_EQ(console.out, "");
}

TEST_F(EchoWin32, FileThatCannotBeOpenedIsToldAtOnce) {
  // At the start, before anything is captured for it.
  EXPECT_EQ(ending_status([&] { OPENLOG(w, "missing\\a.log"); }), 1);
  EXPECT_EQ(console.out, "WriteFile Error=3\r\n");
}

TEST_F(EchoWin32, FileHeldElsewhereIsToldOnceTheOldFileHasTheData) {
  // Another program holds the next file without sharing: what was buffered
  // for the old file reaches it first, and then the change fails.
  const HANDLE other = CreateFileA((dir.path() + "b.log").c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OPENLOG(w, "a.log");
  put(w.BUF, "A");
  EXPECT_EQ(ending_status([&] { NEWLOG(w, "b.log"); }), 1);
  EXPECT_EQ(console.out, "WriteFile Error=32\r\n");
  CloseHandle(other);
  files->close(w.FILEHANDLE);  // the system would release it at the end of the program
  EXPECT_EQ(dir.read("a.log"), "A");
}

struct PlainWin32 : testing::PlainWriterTest<Win32TempFolder> {};

TEST_F(PlainWin32, OneFileAtATimeAndExistingContinued) {
  buffer_setup(w, 8, *files, stage, Program::Tarvik20170104, dir.path());
  dir.write("b.log", "old;");
  OPENLOG(w, "a.log");
  put(w.BUF, "12345678");
  FWRITE(w);
  // Written when FWRITE returns (the file is held without sharing: its size shows it).
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExA((dir.path() + "a.log").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 8u);
  put(w.BUF, "9");
  NEWLOG(w, "b.log");
  put(w.BUF, "new");
  ENDLOG(w);
  EXPECT_EQ(dir.read("a.log"), "123456789");
  EXPECT_EQ(dir.read("b.log"), "old;new");
}

TEST_F(PlainWin32, FailuresStopWithTheMappedNumber) {
  const HANDLE other = CreateFileA((dir.path() + "held.log").c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  const struct {
    const char* name;
    const char* line;
  } cases[] = {
      {"missing\\a.log", "EInOutError : Invalid filename"},  // path not found: 3
      {"held.log", "EInOutError : Access denied"},           // sharing violation: 5
  };
  for (const auto& c : cases) {
    console.report.clear();
    PlainWriter pw;
    buffer_setup(pw, 8, *files, stage, Program::Tarvik20170104, dir.path());
    EXPECT_EQ(ending_status([&] { OPENLOG(pw, c.name); }), 217) << c.name;
    EXPECT_NE(console.report.find(c.line), std::string::npos) << console.report;
  }
  CloseHandle(other);
}

}  // namespace
}  // namespace kit
