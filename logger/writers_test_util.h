// What the tests of the two log writers share on both systems: a writer over
// real files in a temporary folder, with a fake console, and helpers to fill
// its buffer and to run a step that ends the program.
//
// The cases (writers_test.cc) are written once over a system type, which each
// system's test file (writers_posix_test.cc, writers_win32_test.cc) gives:
//
//   using Folder = ...;           a temporary folder: path() (ending with the
//                                 separator), read(), write(), exists()
//   static std::string missing(); a name in a folder that does not exist
//   static int kMissingCode;      its open error, and the plain edition's line
//   static const char* kMissingLine;
//   static int kFolderCode;       the open error of a name a folder stands at
//   static const char* kFolderLine;
//   struct Holder(path);          another program holding a file, while it lives
//   static int kHeldCode;         the open error of a held file
//   static const char* kHeldLine;
//   static bool full_disk(const Folder&, std::string& rootdir, std::string& name);
//                                 a file of this test's own on which every write
//                                 fails for want of space (false: the system
//                                 cannot have one here; the case is skipped)
//   static bool kFullRefusedAtOnce; whether the system refuses an append to it
//                                 at its start rather than failing it later
//   static std::string full_report(); the echo edition's line for it
//   static const char* kFullLine; the plain edition's line for it
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/os/process.h"
#include "common/platform.h"
#include "common/testing/test_fakes.h"
#include "logger/echo_writer.h"
#include "logger/plain_writer.h"

namespace kit::testing {

// Appends s at BUF and moves BUF past it, as the capture loop stores bytes.
inline void put(std::uint8_t*& BUF, const std::string& s) {
  std::memcpy(BUF, s.data(), s.size());
  BUF += s.size();
}

// Runs a writer step that must end the program; returns its exit status, or
// -1 when the step returned.
template <class Step>
int ending_status(Step step) {
  try {
    step();
  } catch (const Ending& e) {
    return e.status;
  }
  return -1;
}

// The echo edition's writer with buffers of 64 bytes in a fresh folder;
// setup() sets it up again with other buffers or another folder.
template <class System>
struct EchoWriterTest : ::testing::Test {
  void SetUp() override { setup(64); }
  void setup(std::int32_t size) { setup(size, dir.path()); }
  void setup(std::int32_t size, const std::string& rootdir) {
    files = make_async_files();
    buffer_setup(w, size, *files, stage, Program::Tarvik20191117, rootdir);
    prepare_writes(w);
  }
  typename System::Folder dir;
  FakeConsole console;
  ConsoleStage stage{console, 256};
  std::unique_ptr<AsyncFiles> files;
  EchoWriter w;
};

// The plain edition's writer over the system's files; each test sets up its
// buffer.
template <class System>
struct PlainWriterTest : ::testing::Test {
  typename System::Folder dir;
  FakeConsole console;
  ConsoleStage stage{console, 256};
  std::unique_ptr<Files> files = make_files();
  PlainWriter w;
};

}  // namespace kit::testing
