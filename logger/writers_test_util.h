// What the tests of the two log writers share on both systems: a writer over
// real files in a temporary folder of the system's test folder type, with a
// fake console, and helpers to fill its buffer and to run a step that ends the
// program.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/platform.h"
#include "common/os/process.h"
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
// setup() sets it up again with other buffers.
template <class Folder>
struct EchoWriterTest : ::testing::Test {
  void SetUp() override { setup(64); }
  void setup(std::int32_t size) {
    files = make_async_files();
    buffer_setup(w, size, *files, stage, Program::Tarvik20191117, dir.path());
    prepare_writes(w);
  }
  Folder dir;
  FakeConsole console;
  ConsoleStage stage{console, 256};
  std::unique_ptr<AsyncFiles> files;
  EchoWriter w;
};

// The plain edition's writer over the system's files; each test sets up its
// buffer.
template <class Folder>
struct PlainWriterTest : ::testing::Test {
  Folder dir;
  FakeConsole console;
  ConsoleStage stage{console, 256};
  std::unique_ptr<Files> files = make_files();
  PlainWriter w;
};

}  // namespace kit::testing
