// The cases of the two log writers over real files, the same on both systems:
// each system's test file (writers_posix_test.cc, writers_win32_test.cc)
// includes them once and runs them over its own files, folders and error codes
// (see writers_test_util.h).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "logger/writers_test_util.h"

namespace kit {
namespace {

using testing::ending_status;
using testing::put;

template <class System>
struct EchoWriters : testing::EchoWriterTest<System> {};
TYPED_TEST_SUITE_P(EchoWriters);

TYPED_TEST_P(EchoWriters, BuffersAlternateAndAppendInOrder) {
  auto& w = this->w;
  OPENLOG(w, "a.log");
  EXPECT_EQ(w.BUF, w.BUF0);
  put(w.BUF, "one ");
  FWRITE(w);
  EXPECT_EQ(w.BUF, w.BUF1);
  EXPECT_EQ(w.BUFFL, 1);
  put(w.BUF, "two ");
  FWRITE(w);
  EXPECT_EQ(w.BUF, w.BUF0);
  put(w.BUF, "three");
  ENDLOG(w);
  EXPECT_EQ(this->dir.read("a.log"), "one two three");
  EXPECT_EQ(this->console.out, "");
}

TYPED_TEST_P(EchoWriters, ExistingFileIsContinued) {
  auto& w = this->w;
  this->dir.write("a.log", "old;");
  OPENLOG(w, "a.log");
  put(w.BUF, "new");
  ENDLOG(w);
  EXPECT_EQ(this->dir.read("a.log"), "old;new");
}

TYPED_TEST_P(EchoWriters, ChangesOfFileHandOverBetweenWrites) {
  // Full buffers of a large size, so that a write is in flight at each change.
  const std::int32_t size = 4 << 20;
  this->setup(size);
  auto& w = this->w;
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
  ENDLOG(w);  // the pending change: C2 goes to c.log
  EXPECT_TRUE(this->dir.read("a.log") == a1 + a2);
  EXPECT_EQ(this->dir.read("b.log"), "B1");
  EXPECT_EQ(this->dir.read("c.log"), "C1C2");
  EXPECT_EQ(this->console.out, "");
}

TYPED_TEST_P(EchoWriters, NewLogWithNothingBufferedLeavesTheOldFile) {
  auto& w = this->w;
  this->dir.write("a.log", "kept");
  OPENLOG(w, "a.log");
  NEWLOG(w, "b.log");
  ENDLOG(w);
  EXPECT_EQ(this->dir.read("a.log"), "kept");
  EXPECT_TRUE(this->dir.exists("b.log"));
  EXPECT_EQ(this->dir.read("b.log"), "");
}

TYPED_TEST_P(EchoWriters, SameNameAsTheCurrentFileContinuesIt) {
  auto& w = this->w;
  OPENLOG(w, "a.log");
  put(w.BUF, "x");
  NEWLOG(w, "a.log");
  put(w.BUF, "y");
  NEWLOG(w, "a.log");
  put(w.BUF, "z");
  ENDLOG(w);
  EXPECT_EQ(this->dir.read("a.log"), "xyz");
  EXPECT_EQ(this->console.out, "");
}

TYPED_TEST_P(EchoWriters, FileThatCannotBeOpenedIsToldAtOnce) {
  // At the start, before anything is captured for it.
  EXPECT_EQ(ending_status([&] { OPENLOG(this->w, TypeParam::missing()); }), 1);
  EXPECT_EQ(this->console.out,
            "WriteFile Error=" + std::to_string(TypeParam::kMissingCode) + "\r\n");
}

TYPED_TEST_P(EchoWriters, NewFileThatCannotBeOpenedIsToldOnceTheOldHasTheData) {
  // A folder stands where the next file should be, or another program holds
  // it without sharing: what was buffered for the old file reaches it first
  // (one write in flight, one buffered), and then the change fails.
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder at the name" : "a file held elsewhere");
    typename TypeParam::Folder dir;
    this->console.out.clear();
    this->setup(64, dir.path());
    auto& w = this->w;
    if (folder) dir.mkdir("b.log");
    const typename TypeParam::Holder held(dir.path() + (folder ? "held.log" : "b.log"));
    OPENLOG(w, "a.log");
    put(w.BUF, "A1");
    FWRITE(w);
    put(w.BUF, "A2");
    EXPECT_EQ(ending_status([&] { NEWLOG(w, "b.log"); }), 1);
    const int code = folder ? TypeParam::kFolderCode : TypeParam::kHeldCode;
    EXPECT_EQ(this->console.out, "WriteFile Error=" + std::to_string(code) + "\r\n");
    this->files->close(w.FILEHANDLE);  // the system would release it at the end of the program
    EXPECT_EQ(dir.read("a.log"), "A1A2");
  }
}

TYPED_TEST_P(EchoWriters, FailedWriteShowsAtTheNextFlush) {
  std::string rootdir, name;
  if (!TypeParam::full_disk(this->dir, rootdir, name)) GTEST_SKIP() << "no full disk here";
  this->setup(64, rootdir);
  auto& w = this->w;
  // Every write fails: no space left. Where the system starts the append and
  // fails it later, the failure shows at the next flush, which waits for it;
  // where it refuses the append at once, at the flush that starts it.
  int flushes = 0;
  EXPECT_EQ(ending_status([&] {
              OPENLOG(w, name);
              put(w.BUF, "x");
              ++flushes;
              FWRITE(w);
              put(w.BUF, "y");
              ++flushes;
              FWRITE(w);
              ++flushes;
            }),
            1);
  EXPECT_EQ(flushes, TypeParam::kFullRefusedAtOnce ? 1 : 2);
  EXPECT_EQ(this->console.out, TypeParam::full_report());
  this->files->close(w.FILEHANDLE);  // the system would release it at the end of the program
}

TYPED_TEST_P(EchoWriters, FailedLastWriteIsTold) {
  std::string rootdir, name;
  if (!TypeParam::full_disk(this->dir, rootdir, name)) GTEST_SKIP() << "no full disk here";
  this->setup(64, rootdir);
  auto& w = this->w;
  OPENLOG(w, name);
  put(w.BUF, "the last line");
  EXPECT_EQ(ending_status([&] { ENDLOG(w); }), 1);
  EXPECT_EQ(this->console.out, TypeParam::full_report());
  this->files->close(w.FILEHANDLE);
}

REGISTER_TYPED_TEST_SUITE_P(EchoWriters, BuffersAlternateAndAppendInOrder, ExistingFileIsContinued,
                            ChangesOfFileHandOverBetweenWrites,
                            NewLogWithNothingBufferedLeavesTheOldFile,
                            SameNameAsTheCurrentFileContinuesIt, FileThatCannotBeOpenedIsToldAtOnce,
                            NewFileThatCannotBeOpenedIsToldOnceTheOldHasTheData,
                            FailedWriteShowsAtTheNextFlush, FailedLastWriteIsTold);

template <class System>
struct PlainWriters : testing::PlainWriterTest<System> {};
TYPED_TEST_SUITE_P(PlainWriters);

TYPED_TEST_P(PlainWriters, OneFileAtATimeAndExistingContinued) {
  auto& w = this->w;
  auto& dir = this->dir;
  buffer_setup(w, 8, *this->files, this->stage, Program::Tarvik20170104, dir.path());
  dir.write("b.log", "old;");
  OPENLOG(w, "a.log");
  put(w.BUF, "12345678");
  FWRITE(w);
  // Written when FWRITE returns (the file may be held without sharing: its
  // size shows it).
  EXPECT_EQ(TypeParam::file_size(dir.path() + "a.log"), 8);
  put(w.BUF, "9");
  NEWLOG(w, "b.log");
  put(w.BUF, "new");
  ENDLOG(w);
  EXPECT_EQ(dir.read("a.log"), "123456789");
  EXPECT_EQ(dir.read("b.log"), "old;new");
}

TYPED_TEST_P(PlainWriters, FailuresStopWithTheMappedNumber) {
  auto& dir = this->dir;
  dir.mkdir("folder.log");
  const typename TypeParam::Holder held(dir.path() + "held.log");
  std::string full_root, full_name;
  const bool have_full = TypeParam::full_disk(dir, full_root, full_name);
  if (!have_full) full_name.clear();
  struct Case {
    std::string rootdir, name;
    const char* line;
  };
  const Case cases[] = {
      {dir.path(), TypeParam::missing(), TypeParam::kMissingLine},
      {dir.path(), "folder.log", TypeParam::kFolderLine},
      {dir.path(), "held.log", TypeParam::kHeldLine},
      {full_root, full_name, TypeParam::kFullLine},
  };
  for (const Case& c : cases) {
    if (c.name.empty()) continue;
    SCOPED_TRACE(c.name);
    this->console.report.clear();
    PlainWriter pw;
    buffer_setup(pw, 8, *this->files, this->stage, Program::Tarvik20170104, c.rootdir);
    EXPECT_EQ(ending_status([&] {
                OPENLOG(pw, c.name);
                put(pw.BUF, "data");
                ENDLOG(pw);
              }),
              217);
    EXPECT_NE(this->console.report.find(c.line), std::string::npos) << this->console.report;
  }
  if (!have_full) GTEST_SKIP() << "the cases but the full disk ran: no full disk here";
}

TYPED_TEST_P(PlainWriters, NewFileThatCannotBeOpenedStopsOnceTheOldHasTheData) {
  auto& w = this->w;
  auto& dir = this->dir;
  buffer_setup(w, 64, *this->files, this->stage, Program::Tarvik20170104, dir.path());
  dir.mkdir("b.log");
  OPENLOG(w, "a.log");
  put(w.BUF, "A1");
  EXPECT_EQ(ending_status([&] { NEWLOG(w, "b.log"); }), 217);
  EXPECT_NE(this->console.report.find(TypeParam::kFolderLine), std::string::npos)
      << this->console.report;
  this->files->close(w.F1);  // the system would release it at the end of the program
  EXPECT_EQ(dir.read("a.log"), "A1");
}

REGISTER_TYPED_TEST_SUITE_P(PlainWriters, OneFileAtATimeAndExistingContinued,
                            FailuresStopWithTheMappedNumber,
                            NewFileThatCannotBeOpenedStopsOnceTheOldHasTheData);

}  // namespace
}  // namespace kit
