/*
 * Tests the Windows console layer from two sides. One side is a console made by make_console_on
 * over pipes, a file or the NUL device, whose output must follow the terminal-side render rules
 * and whose keys are decoded from raw bytes. The other is a console over the real console input
 * and a private screen buffer, whose drawing is compared cell by cell with the Screen model and
 * whose keys come from injected input records. Timing helpers check that waits both pause for
 * their full time and use little CPU. The RealConsole tests skip when CONIN$ is not a console, or
 * fail instead if KIT_REQUIRE_CONSOLE is set.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/console/console.h"
#include "common/console/screen.h"
#include "common/console/window_output_win32.h"

namespace kit {

// The tests pass Windows HANDLE values as in and out, and nullptr as out when there is no output.
std::unique_ptr<Console> make_console_on(void* in, void* out);
void ansi_console_glyphs(char16_t* glyphs);

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot make a measured wait look shorter
// or negative.
long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// CPU time of the calling thread in milliseconds.
long long thread_cpu_ms() {
  // Returns 0 when GetThreadTimes fails.
  FILETIME created, ended, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
  const auto ticks = [](FILETIME t) {
    // Joins the high and low 32-bit halves into one count of 100 ns units.
    return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // Kernel plus user time, turned into milliseconds by dividing by 10000: 25,000,000 units are
  // 2500 ms.
  return (ticks(kernel) + ticks(user)) / 10000;
}

// A key wait wakes for a "C" that press() gives 150 ms after the wait began,
// and the key is then read.
template <class Press>
void expect_key_wait_wakes_for_C(Console& c, Press press) {
  // The typist captures press by reference, so it is joined before press can go out of scope.
  std::thread typist([&press] {
    Sleep(150);
    press();
  });
  const auto start = Clock::now();
  const bool got = c.key_wait(10000);
  const long long waited = ms_since(start);
  typist.join();
  EXPECT_TRUE(got);
  // The lower bound of 100 rather than 150 allows for Sleep and clock granularity. The upper
  // bound, far below the 10000 ms timeout, shows that the key ended the wait, not the timeout.
  EXPECT_GE(waited, 100);
  EXPECT_LT(waited, 5000);
  EXPECT_EQ(c.key_read(), 'C');
}

// Extended keys take two reads, 0 and then the code, so n counts reads rather than keys.
std::vector<int> read_codes(Console& c, int n) {
  std::vector<int> codes;
  for (int i = 0; i < n; ++i) codes.push_back(c.key_read());
  return codes;
}

// ---- Without a console: standard input and output are pipes ----

class RedirectedConsole : public testing::Test {
 protected:
  // The 64 KiB pipe buffers let a test write all its input before reading and read output only
  // after writing, without blocking. The console gets in_read_ and out_write_, and the fixture
  // keeps the other two ends.
  void SetUp() override {
    ASSERT_TRUE(CreatePipe(&in_read_, &in_write_, nullptr, 1 << 16));
    ASSERT_TRUE(CreatePipe(&out_read_, &out_write_, nullptr, 1 << 16));
  }
  void TearDown() override {
    // Handles already set to nullptr, as end_input does, are skipped so none is closed twice.
    for (HANDLE h : {in_read_, in_write_, out_read_, out_write_}) {
      if (h != nullptr) CloseHandle(h);
    }
  }

  std::unique_ptr<Console> console() { return make_console_on(in_read_, out_write_); }

  // Drains only what is already in the pipe. PeekNamedPipe reports the available byte count
  // without blocking, so the loop ends at an empty pipe instead of waiting for more output.
  std::string output() {
    std::string out;
    DWORD avail = 0;
    while (PeekNamedPipe(out_read_, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      std::string chunk(avail, '\0');
      DWORD n = 0;
      if (!ReadFile(out_read_, chunk.data(), avail, &n, nullptr)) break;
      out.append(chunk, 0, n);
    }
    return out;
  }

  void type(std::string_view bytes) {
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(in_write_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    ASSERT_EQ(n, bytes.size());
  }

  // Closing the write end makes reads of in_read_ see end of file. Setting the handle to nullptr
  // keeps TearDown from closing it again.
  void end_input() {
    CloseHandle(in_write_);
    in_write_ = nullptr;
  }

  HANDLE in_read_ = nullptr;
  HANDLE in_write_ = nullptr;
  HANDLE out_read_ = nullptr;
  HANDLE out_write_ = nullptr;
};

TEST_F(RedirectedConsole, OutputKeepsTheRulesWithoutCursorControl) {
  auto c = console();
  // Mixes letters, a control byte, high bytes, an ESC sequence, a bell and CR LF. The 81 trailing
  // 'y's are one more than the 80-column row, so they must wrap.
  const std::string data = "ab\x01\x80\xe9\x1b[2J\a\r\n" + std::string(81, 'y');
  c->write(data);
  c->clear();
  c->report_line("report");
  Renderer r{80, 0, false};
  std::string expected;
  // The expected bytes come from the same render_append the terminal side uses.
  render_append(r, data, expected);
  EXPECT_EQ(expected.find('\x1b'), std::string::npos) << "no control byte passes through";
  EXPECT_EQ(output(), expected + "\r\nreport\r\n")
      << "the same glyphs and wrap as the terminal side; a clear ends the row";
}

TEST_F(RedirectedConsole, ReportStartsOnARowOfItsOwn) {
  auto c = console();
  c->write("abc");
  c->report_line("Runtime error 2 at $00000000");
  c->report_line("");
  // Because "abc" leaves the row non-empty, the first report is preceded by CR LF. The empty
  // report then starts on a fresh row and writes only CR LF.
  EXPECT_EQ(output(), "abc\r\nRuntime error 2 at $00000000\r\n\r\n");
}

TEST_F(RedirectedConsole, KeysFromTheBytes) {
  auto c = console();
  EXPECT_FALSE(c->key_test());
  type("qQ\x1b[6~\x1bOP\x1bx");
  // 'q' is 113 and 'Q' 81. ESC [ 6 ~ is PgDn, read as 0, 81. ESC O P is F1, read as 0, 59. ESC x
  // is Alt+X, read as 0, 45.
  EXPECT_EQ(read_codes(*c, 8), (std::vector<int>{113, 81, 0, 81, 0, 59, 0, 45}));
  EXPECT_FALSE(c->key_test());
}

TEST_F(RedirectedConsole, LoneEscapeAfterItsShortTimeOut) {
  auto c = console();
  // A lone ESC leaves the decoder waiting for more bytes. Only after its short timeout passes with
  // nothing else does the ESC become key 27.
  type("\x1b");
  EXPECT_TRUE(c->key_wait(2000));
  EXPECT_EQ(c->key_read(), 27);
}

TEST_F(RedirectedConsole, KeyWaitWakesForAKeyTypedLaterAndTimesOut) {
  auto c = console();
  const auto start = Clock::now();
  EXPECT_FALSE(c->key_wait(200));
  // Allows 10 ms of slack for timer granularity.
  EXPECT_GE(ms_since(start), 190);

  expect_key_wait_wakes_for_C(*c, [this] { type("C"); });
}

TEST_F(RedirectedConsole, EndOfInputNeverHangsNorSpins) {
  auto c = console();
  type("a\x1b");
  end_input();
  // At end of input a pending ESC is given out at once as 27, without waiting for a following
  // byte.
  EXPECT_EQ(read_codes(*c, 2), (std::vector<int>{97, 27})) << "a trailing ESC still counts";
  EXPECT_EQ(c->key_read(), 0) << "no keyboard: the key read returns";
  EXPECT_FALSE(c->key_test());
  // The thread's CPU time is measured around the wait so that a polling loop would fail the check
  // even when the wait lasts long enough.
  const long long cpu = thread_cpu_ms();
  const auto start = Clock::now();
  EXPECT_FALSE(c->key_wait(400));
  EXPECT_GE(ms_since(start), 380) << "the wait is a pause";
  EXPECT_LT(thread_cpu_ms() - cpu, 200) << "without burning the CPU";
}

TEST(RedirectedInput, FileAndNulDevice) {
  char dir[MAX_PATH];
  char path[MAX_PATH];
  ASSERT_GT(GetTempPathA(MAX_PATH, dir), 0u);
  // With a unique value of 0, GetTempFileNameA creates an empty file under a new name, which the
  // next call rewrites.
  ASSERT_NE(GetTempFileNameA(dir, "key", 0, path), 0u);
  HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  // Five bytes: 'Q', '=', then ESC [ B, which is Down. They read as 81, 61, 0, 80, and the fifth
  // read, at end of file, gives 0.
  WriteFile(f, "Q=\x1b[B", 5, &n, nullptr);
  CloseHandle(f);
  f = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  {
    auto c = make_console_on(f, nullptr);
    EXPECT_EQ(read_codes(*c, 5), (std::vector<int>{81, 61, 0, 80, 0}));
    EXPECT_FALSE(c->key_test());
  }
  CloseHandle(f);
  DeleteFileA(path);

  // Reads of NUL report end of file at once, so no key ever arrives.
  HANDLE nul = CreateFileA("NUL", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  {
    auto c = make_console_on(nul, nullptr);
    EXPECT_FALSE(c->key_test());
    EXPECT_EQ(c->key_read(), 0);
    c->write("nowhere");  // no output handle: lost, no crash
  }
  CloseHandle(nul);
}

// ---- Glyphs: every byte as the console shows it ----

TEST(ConsoleGlyphs, AnsiCodePageGlyphsOfAll256Bytes) {
  char16_t glyphs[256];
  ansi_console_glyphs(glyphs);
  EXPECT_EQ(glyphs['A'], u'A');
  EXPECT_EQ(glyphs[0x1B], u'\u2190') << "ESC shows a glyph, starts no sequence";
  // The byte-by-byte comparison depends on the ANSI code page, so it runs only under 1252. The two
  // checks above hold on any page.
  if (GetACP() != 1252) GTEST_SKIP() << "ANSI code page " << GetACP() << ", not 1252";
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(static_cast<char32_t>(glyphs[b]), glyph_code_point(static_cast<std::uint8_t>(b)))
        << "byte " << b << ": Windows shows what the terminal side shows";
  }
}

// ---- On a real console ----
//
// Wine gives a program a console when its standard input is a terminal, so
// these run when CTest starts the tests with a pseudo-terminal as stdin
// (unit_console, through tools/with-terminal-input.py); otherwise they are
// skipped. They draw into a screen buffer
// of their own, which is never shown, and type into the console's input.

class RealConsole : public testing::Test {
 protected:
  void SetUp() override {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    in_ = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0,
                      nullptr);
    DWORD mode = 0;
    // Either the open or GetConsoleMode fails when the process has no console.
    if (in_ == INVALID_HANDLE_VALUE || !GetConsoleMode(in_, &mode)) {
      // Run under tools/with-terminal-input.py, the tests must find a console.
      if (std::getenv("KIT_REQUIRE_CONSOLE") != nullptr) FAIL() << "no console";
      GTEST_SKIP() << "no console (the tests need a terminal as standard input)";
    }
    // A screen buffer of the test's own that is never made active, so drawing into it changes
    // nothing on screen.
    buffer_ = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                        CONSOLE_TEXTMODE_BUFFER, nullptr);
    ASSERT_NE(buffer_, INVALID_HANDLE_VALUE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(buffer_, &info));
    size_ = info.dwSize;
    fill_buffer();
    // Flushes events queued before the test, so they cannot show up as keys.
    FlushConsoleInputBuffer(in_);
    ansi_console_glyphs(glyphs_);
  }
  void TearDown() override {
    if (buffer_ != INVALID_HANDLE_VALUE) CloseHandle(buffer_);
    if (in_ != INVALID_HANDLE_VALUE) {
      // Drops injected events a test left unread, so they do not reach the next test.
      FlushConsoleInputBuffer(in_);
      CloseHandle(in_);
    }
  }

  // Cells outside the window must never change: the buffer is filled first.
  void fill_buffer() {
    DWORD n = 0;
    // The cell count is computed in DWORD, so a large buffer cannot overflow SHORT.
    const DWORD all = static_cast<DWORD>(size_.X) * static_cast<DWORD>(size_.Y);
    // Every cell becomes 'Z' in attribute 0x07, so any write outside the window shows as a changed
    // cell.
    FillConsoleOutputCharacterW(buffer_, L'Z', all, COORD{0, 0}, &n);
    FillConsoleOutputAttribute(buffer_, 0x07, all, COORD{0, 0}, &n);
  }

  void set_window(SHORT left, SHORT top, SHORT right, SHORT bottom) {
    SMALL_RECT r{left, top, right, bottom};
    // TRUE makes the rectangle absolute buffer coordinates. The window is read back because it may
    // not take the requested size, and window_ is set only once all four edges match.
    ASSERT_TRUE(SetConsoleWindowInfo(buffer_, TRUE, &r));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(buffer_, &info));
    ASSERT_EQ(info.srWindow.Left, left);
    ASSERT_EQ(info.srWindow.Right, right);
    ASSERT_EQ(info.srWindow.Top, top);
    ASSERT_EQ(info.srWindow.Bottom, bottom);
    window_ = r;
  }

  std::u16string cells(SHORT x, SHORT y, int count) {
    std::wstring w(static_cast<std::size_t>(count), L'\0');
    DWORD n = 0;
    // Reading past the buffer edge returns fewer characters, and the string is cut to the count
    // actually read.
    ReadConsoleOutputCharacterW(buffer_, w.data(), static_cast<DWORD>(count), COORD{x, y}, &n);
    w.resize(n);
    // Each wchar_t is copied unchanged into a char16_t, since both are 16-bit UTF-16 units on
    // Windows.
    return std::u16string(w.begin(), w.end());
  }

  WORD attribute(SHORT x, SHORT y) {
    WORD a = 0;
    DWORD n = 0;
    ReadConsoleOutputAttribute(buffer_, &a, 1, COORD{x, y}, &n);
    return a;
  }

  COORD cursor() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(buffer_, &info);
    return info.dwCursorPosition;
  }

  // The window shows the model's cells as glyphs, the cursor stands in the
  // model's cell, and the cells around the window are untouched.
  void expect_shows(const Screen& model, const std::string& where) {
    // The model is indexed as r * w + col, so it must be exactly as wide as the window.
    const int w = window_.Right - window_.Left + 1;
    for (int r = 0; r < model.height; ++r) {
      std::u16string expected;
      for (int col = 0; col < w; ++col) expected += glyphs_[model.cells[r * w + col]];
      ASSERT_EQ(cells(window_.Left, static_cast<SHORT>(window_.Top + r), w), expected)
          << where << ", row " << r;
      // The cells just left and just right of each window row are checked only where they exist in
      // the buffer.
      if (window_.Left > 0) {
        ASSERT_EQ(
            cells(static_cast<SHORT>(window_.Left - 1), static_cast<SHORT>(window_.Top + r), 1),
            u"Z");
      }
      if (window_.Right + 1 < size_.X) {
        ASSERT_EQ(
            cells(static_cast<SHORT>(window_.Right + 1), static_cast<SHORT>(window_.Top + r), 1),
            u"Z");
      }
    }
    if (window_.Top > 0) {
      ASSERT_EQ(cells(window_.Left, static_cast<SHORT>(window_.Top - 1), w),
                std::u16string(w, u'Z'));
    }
    // The row below the window is checked without a bound test, so the window's bottom must lie
    // above the last buffer row.
    ASSERT_EQ(cells(window_.Left, static_cast<SHORT>(window_.Bottom + 1), w),
              std::u16string(w, u'Z'));
    const COORD c = cursor();
    ASSERT_EQ(c.X, window_.Left + model.col) << where;
    ASSERT_EQ(c.Y, window_.Top + model.row) << where;
  }

  void put_input(const std::vector<INPUT_RECORD>& records) {
    DWORD n = 0;
    // The A form reads each record's AsciiChar as a byte in the console's input code page.
    ASSERT_TRUE(WriteConsoleInputA(in_, records.data(), static_cast<DWORD>(records.size()), &n));
    ASSERT_EQ(n, records.size());
  }

  HANDLE in_ = INVALID_HANDLE_VALUE;
  HANDLE buffer_ = INVALID_HANDLE_VALUE;
  COORD size_{};
  SMALL_RECT window_{};
  char16_t glyphs_[256] = {};
};

// Builds one key event; repeat counts how many keys a single down event stands for.
INPUT_RECORD key(WORD vk, WORD scan, unsigned char ch, DWORD state, bool down = true,
                 WORD repeat = 1) {
  INPUT_RECORD r{};
  r.EventType = KEY_EVENT;
  r.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
  r.Event.KeyEvent.wRepeatCount = repeat;
  r.Event.KeyEvent.wVirtualKeyCode = vk;
  r.Event.KeyEvent.wVirtualScanCode = scan;
  r.Event.KeyEvent.uChar.AsciiChar = static_cast<CHAR>(ch);
  r.Event.KeyEvent.dwControlKeyState = state;
  return r;
}

TEST_F(RealConsole, ClearFillsTheWindowInItsColour) {
  set_window(2, 3, 41, 12);
  // The colour is set on the buffer before the console is made, and clear must fill the window in
  // that colour.
  SetConsoleTextAttribute(buffer_, 0x1E);
  auto c = make_console_on(in_, buffer_);
  c->clear();
  for (SHORT r = 3; r <= 12; ++r) {
    // The window covers columns 2 to 41 and rows 3 to 12. Columns 1 and 42 must keep 'Z' in the
    // original 0x07.
    EXPECT_EQ(cells(2, r, 40), std::u16string(40, u' ')) << "row " << r;
    EXPECT_EQ(attribute(2, r), 0x1E);
    EXPECT_EQ(attribute(41, r), 0x1E);
    EXPECT_EQ(cells(1, r, 1), u"Z");
    EXPECT_EQ(attribute(1, r), 0x07);
    EXPECT_EQ(cells(42, r, 1), u"Z");
  }
  EXPECT_EQ(cells(2, 2, 40), std::u16string(40, u'Z'));
  EXPECT_EQ(cells(2, 13, 40), std::u16string(40, u'Z'));
  EXPECT_EQ(cursor().X, 2);
  EXPECT_EQ(cursor().Y, 3);

  // Scrolling brings in blank rows of the same colour.
  c->write(std::string(40 * 12, 'x'));
  // Output reaches the buffer asynchronously, so cells are read only after drawing has finished.
  ASSERT_TRUE(wait_window_output_drawn(5000));
  EXPECT_EQ(cells(2, 12, 40), std::u16string(40, u' '));
  EXPECT_EQ(attribute(2, 12), 0x1E);
  EXPECT_EQ(cells(2, 11, 40), std::u16string(40, u'x'));
}

// A console whose writes are held (a mouse selection in the window): the
// program's writes go on without waiting, and once the console takes calls
// again the window shows the model as it stands.
TEST_F(RealConsole, HeldConsoleHoldsNoWriteAndIsRedrawnAfter) {
  fill_buffer();
  set_window(3, 2, 22, 7);
  auto c = make_console_on(in_, buffer_);
  Screen model = make_screen(20, 6);
  c->clear();
  // While output is held, 2000 lines of writes must all return. A blocking write would hang the
  // test here.
  hold_window_output(true);
  std::string all;
  for (int i = 0; i < 2000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\r\n";
    c->write(line);  // a write that waited for the console would never return here
    all += line;
  }
  c->write("last");
  all += "last";
  // Nothing reached the console while it was held.
  EXPECT_EQ(cells(3, 2, 20), std::u16string(20, u' '));
  hold_window_output(false);
  ASSERT_TRUE(wait_window_output_drawn(5000));
  // The model receives all the bytes at once. After the hold the window must match the final
  // state, not replay every step.
  apply_bytes(model, all);
  expect_shows(model, "after the hold");
}

// Random batches of every byte value: the console shows what the model of the
// output rules shows, in a window narrower than the buffer (written row by
// row) and in one as wide as the buffer (written in one piece).
TEST_F(RealConsole, DrawsWhatTheModelShows) {
  // A fixed seed makes any failing batch reproducible.
  std::mt19937 rng(20161004);
  // CR and LF appear twice so they are drawn more often than backspace and bell.
  const char specials[] = {'\r', '\n', '\b', '\a', '\r', '\n'};
  struct Window {
    SHORT left, top, right, bottom;
  };
  // The second window spans the full buffer width, which takes the path that writes in one piece.
  const Window windows[] = {{3, 2, 22, 7}, {0, 1, static_cast<SHORT>(size_.X - 1), 6}};
  for (const Window& win : windows) {
    fill_buffer();
    set_window(win.left, win.top, win.right, win.bottom);
    auto c = make_console_on(in_, buffer_);
    Screen model = make_screen(win.right - win.left + 1, win.bottom - win.top + 1);
    c->clear();
    expect_shows(model, "after clear");
    for (int batch = 0; batch < 60; ++batch) {
      std::string bytes;
      // When batch % 10 is 9 the length is 0 to 399 bytes, which scrolls the window several times.
      // Other batches are 0 to 29 bytes.
      const int len = static_cast<int>(rng() % (batch % 10 == 9 ? 400 : 30));
      for (int i = 0; i < len; ++i) {
        bytes +=
            rng() % 4 == 0 ? specials[rng() % sizeof specials] : static_cast<char>(rng() % 256);
      }
      c->write(bytes);
      ASSERT_TRUE(wait_window_output_drawn(5000));
      apply_bytes(model, bytes);
      expect_shows(model, "batch " + std::to_string(batch));
      // A failed ASSERT inside expect_shows returns only from that helper. This check stops the
      // test so later batches do not pile up errors.
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(RealConsole, ReportLineStandsBelowTheText) {
  set_window(0, 0, static_cast<SHORT>(size_.X - 1), 9);
  auto c = make_console_on(in_, buffer_);
  c->clear();
  c->write("data\r\nmore");
  c->report_line("An unhandled exception occurred at $00401000 :");
  EXPECT_EQ(cells(0, 1, 4), u"more");
  // "more" leaves row 1 non-empty, so the report goes to row 2 and the cursor ends at column 0 of
  // row 3.
  EXPECT_EQ(cells(0, 2, 46), u"An unhandled exception occurred at $00401000 :");
  EXPECT_EQ(cursor().X, 0);
  EXPECT_EQ(cursor().Y, 3);
}

TEST_F(RealConsole, KeysFromInputEvents) {
  auto c = make_console_on(in_, buffer_);
  INPUT_RECORD mouse{};
  mouse.EventType = MOUSE_EVENT;
  INPUT_RECORD focus{};
  focus.EventType = FOCUS_EVENT;
  const DWORD alt = LEFT_ALT_PRESSED;
  // Shift, mouse, focus and the key-up events make no key. 'q' gives 113 and F1 gives 0, 59. Alt
  // held while numpad 6 and 5 are typed gives 65 when Alt is released. Esc gives 27, one event
  // with a repeat of 3 gives 97 three times, and the enhanced PgDn gives 0, 81.
  put_input({
      key(VK_SHIFT, 0x2A, 0, SHIFT_PRESSED),
      mouse,
      focus,
      key('Q', 0x10, 'q', 0),
      key('Q', 0x10, 'q', 0, false),
      key(VK_F1, 0x3B, 0, 0),
      key(VK_MENU, 0x38, 0, alt),
      key(VK_NUMPAD6, 0x4D, '6', alt | NUMLOCK_ON),
      key(VK_NUMPAD6, 0x4D, '6', alt | NUMLOCK_ON, false),
      key(VK_NUMPAD5, 0x4C, '5', alt | NUMLOCK_ON),
      key(VK_MENU, 0x38, 0, NUMLOCK_ON, false),
      key(VK_ESCAPE, 0x01, 0, 0),
      key('A', 0x1E, 'a', 0, true, 3),
      key(VK_NEXT, 0x51, 0, ENHANCED_KEY),
  });
  ASSERT_TRUE(c->key_test());
  DWORD left = 0;
  GetNumberOfConsoleInputEvents(in_, &left);
  // Finding the first key consumed Shift, mouse, focus and 'q' down, which leaves 10 of the 14
  // records queued.
  EXPECT_EQ(left, 10u) << "the events behind the key stay queued";
  EXPECT_EQ(read_codes(*c, 10), (std::vector<int>{113, 0, 59, 65, 27, 97, 97, 97, 0, 81}));
  EXPECT_FALSE(c->key_test());
}

TEST_F(RealConsole, CharactersInTheAnsiCodePage) {
  if (GetConsoleCP() != 437 || GetACP() != 1252) {
    GTEST_SKIP() << "console input page " << GetConsoleCP() << ", ANSI page " << GetACP();
  }
  auto c = make_console_on(in_, buffer_);
  // Wine gives a typed é in the console's input code page (437: 0x82).
  put_input({key(0, 0, 0x82, 0), key(0, 0, 0xE1, 0)});
  EXPECT_EQ(read_codes(*c, 2), (std::vector<int>{0xE9, 0xDF}));
}

TEST_F(RealConsole, KeyWaitWakesForInputAndTimesOut) {
  auto c = make_console_on(in_, buffer_);
  INPUT_RECORD mouse{};
  mouse.EventType = MOUSE_EVENT;
  // Neither event makes a key, so the wait must consume them and still time out.
  put_input({mouse, key(VK_SHIFT, 0x2A, 0, SHIFT_PRESSED)});
  const auto start = Clock::now();
  const long long cpu = thread_cpu_ms();
  EXPECT_FALSE(c->key_wait(300)) << "events that make no key";
  EXPECT_GE(ms_since(start), 290);
  EXPECT_LT(thread_cpu_ms() - cpu, 150) << "the wait takes no CPU";

  expect_key_wait_wakes_for_C(*c, [this] { put_input({key('C', 0x2E, 'C', SHIFT_PRESSED)}); });
}

TEST_F(RealConsole, CtrlCSetsTheFlagOnceCaught) {
  {
    auto c = make_console_on(in_, buffer_);
    // The handler is set up first. CTRL_C_EVENT to group 0 reaches every process attached to this
    // console, this one included.
    c->catch_interrupts();
    EXPECT_FALSE(c->interrupted());
    std::thread sender([] {
      Sleep(150);
      GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    });
    const auto start = Clock::now();
    EXPECT_FALSE(c->key_wait(10000)) << "the interrupt ends the wait";
    const long long waited = ms_since(start);
    sender.join();
    EXPECT_LT(waited, 5000);
    EXPECT_TRUE(c->interrupted());
    // Once the interrupt is set, key_read returns 0 instead of waiting.
    EXPECT_EQ(c->key_read(), 0) << "no key read hangs once interrupted";
  }
  // A console made afterwards starts with the flag cleared.
  auto fresh = make_console_on(in_, buffer_);
  EXPECT_FALSE(fresh->interrupted());
}

}  // namespace
}  // namespace kit
