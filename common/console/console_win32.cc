// The console on Windows: the text window of the real console, drawn through
// the screen model, and keys from the console's input events. Without a
// console (standard input or output redirected to a pipe or a file) the same
// rules apply to the bytes of stdin and stdout, as on the other systems.
//
// Output: the window and the colour attribute are taken once at start. A write
// applies the output rules to the model of the window and then shows what
// changed with few console calls (each costs 0.1 to 0.9 ms under Wine): one
// ScrollConsoleScreenBufferW for the rows scrolled, one
// WriteConsoleOutputCharacterW for the changed cells (one per row when the
// window is narrower than the buffer), one SetConsoleCursorPosition. Characters
// are the ANSI code page's (MultiByteToWideChar(CP_ACP) once per byte value at
// start; the A forms of the output calls would use the OEM page). The cursor
// is tracked by the model, not read back for every write (a call each); after
// a report line, which the console places itself, the next write reads it.
//
// Keys: PeekConsoleInputA, then ReadConsoleInputA of exactly the events the key
// test has looked at, so that events behind a key stay queued. The character
// of a key event comes in the console's input code page and is moved to the
// ANSI code page, so that a typed character is the byte the screen shows.
//
// Redirected input: a thread of the console's own reads standard input and
// hands each read to the key decoder of the terminal side (see InputPump), so
// that the key test never blocks and the key wait is a real wait.
//
// Interrupts: after catch_interrupts(), a console control handler takes
// Ctrl+C, Ctrl+Break, the closing of the window, log-off and shut-down, sets
// the interrupted flag and wakes a waiting key wait. On a close, log-off or
// shut-down the process ends when the handler returns, so the handler waits
// there while the program runs its own shut-down; the system gives it a few
// seconds only (about 5).
//
// What Wine 8 does with a terminal as the console, as probed: docs/wine-console.md.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "common/console/console.h"
#include "common/console/keys.h"
#include "common/console/screen.h"
#include "common/console/winconsole.h"
#include "common/platform.h"

namespace kit {

namespace {

// The one piece of global state: the control handler runs on a thread of its
// own and can reach nothing else.
std::atomic<bool> g_catching{false};
std::atomic<bool> g_interrupted{false};
HANDLE g_interrupt_event = nullptr;  // manual reset, set on an interrupt

BOOL WINAPI on_control(DWORD type) {
  if (!g_catching.load()) return FALSE;
  g_interrupted.store(true);
  if (g_interrupt_event != nullptr) SetEvent(g_interrupt_event);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Returning would end the process at once; the program's own ending
    // (its return from main) ends it instead, or the system after its grace time.
    Sleep(INFINITE);
  }
  return TRUE;
}

// A pause that ends early on an interrupt.
void pause_ms(DWORD ms) {
  if (g_interrupt_event != nullptr) {
    WaitForSingleObject(g_interrupt_event, ms);
  } else {
    Sleep(ms);
  }
}

void write_all(HANDLE h, const char* p, std::size_t n) {
  while (n > 0) {
    DWORD done = 0;
    const DWORD chunk = n > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n);
    if (!WriteFile(h, p, chunk, &done, nullptr) || done == 0) return;  // output lost
    p += done;
    n -= done;
  }
}

// The bytes of a redirected standard input. A read of a pipe blocks, and Wine
// can neither peek into a Unix pipe (PeekNamedPipe fails with 50) nor wait for
// one (its handle is always signalled), so a thread of the console's own reads
// the input, one read at a time, and hands each read over through two events.
// The events order every access to the fields: the thread writes them before
// it sets ready and touches them again only after taken. The thread reads a
// handle of its own (a duplicate), so that it never reads through a handle
// value that its owner has closed and the system has given to something else.
struct InputPump {
  HANDLE in = nullptr;
  bool owned = false;      // in is the thread's own duplicate
  HANDLE ready = nullptr;  // manual reset: a read's bytes, or the end, are there
  HANDLE taken = nullptr;  // auto reset: the bytes were taken, read on
  char buf[64] = {};       // less than the key queue holds (one key per byte at most)
  DWORD count = 0;
  std::int64_t arrived = 0;  // when the read returned (monotonic_ms)
  bool ended = false;
  std::atomic<bool> closing{false};

  InputPump() = default;
  InputPump(const InputPump&) = delete;
  InputPump& operator=(const InputPump&) = delete;
  ~InputPump() {
    if (owned) CloseHandle(in);
    if (ready != nullptr) CloseHandle(ready);
    if (taken != nullptr) CloseHandle(taken);
  }
};

static_assert(sizeof InputPump::buf < KeyDecoder::kKeyQueue);

// Milliseconds on a monotonic clock (the performance counter; the tick count
// lags on a busy machine under Wine).
std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void run_pump(const std::shared_ptr<InputPump>& pump) {
  for (;;) {
    DWORD n = 0;
    const bool ok = ReadFile(pump->in, pump->buf, sizeof pump->buf, &n, nullptr) && n > 0;
    pump->arrived = monotonic_ms();
    pump->count = ok ? n : 0;
    pump->ended = !ok;  // the end of a pipe or file, or a failing handle
    SetEvent(pump->ready);
    if (!ok) return;
    WaitForSingleObject(pump->taken, INFINITE);
    if (pump->closing.load()) return;
  }
}

std::shared_ptr<InputPump> start_pump(HANDLE in) {
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return nullptr;
  auto pump = std::make_shared<InputPump>();
  const HANDLE self = GetCurrentProcess();
  if (DuplicateHandle(self, in, self, &pump->in, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    pump->owned = true;
  } else {
    pump->in = in;  // read through the owner's handle, which then stays open
  }
  pump->ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  pump->taken = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (pump->ready == nullptr || pump->taken == nullptr) return nullptr;
  try {
    std::thread(run_pump, pump).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return pump;
}

}  // namespace

// The character each byte shows as in a console cell: the ANSI code page's
// character, through the rules of console_cell_char.
void ansi_console_glyphs(char16_t* glyphs) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    wchar_t w[2] = {0, 0};
    const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, &c, 1, w, 2);
    const char32_t ansi = n == 1 ? static_cast<char32_t>(w[0]) : kNoCharacter;
    glyphs[b] = console_cell_char(static_cast<std::uint8_t>(b), ansi);
  }
}

namespace {

class Win32Console final : public Console {
 public:
  Win32Console(HANDLE in, HANDLE out) : in_(in), out_(out) {
    if (g_interrupt_event == nullptr) {
      g_interrupt_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    } else {
      ResetEvent(g_interrupt_event);
    }
    g_catching.store(false);
    g_interrupted.store(false);

    DWORD mode = 0;
    in_console_ = in_ != nullptr && in_ != INVALID_HANDLE_VALUE && GetConsoleMode(in_, &mode);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    out_console_ =
        out_ != nullptr && out_ != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(out_, &info);
    if (out_console_) {
      window_ = info.srWindow;
      attr_ = info.wAttributes;
      buffer_width_ = info.dwSize.X;
      const int width = window_.Right - window_.Left + 1;
      const int height = window_.Bottom - window_.Top + 1;
      if (width < 1 || height < 1) {
        out_console_ = false;
      } else {
        screen_ = make_screen(width, height);
        take_cursor(info.dwCursorPosition);
        ansi_console_glyphs(glyphs_);
        wide_.resize(screen_.cells.size());
      }
    }
    if (!out_console_) text_.reserve(4096);
    if (in_console_) make_input_map();
    if (!in_console_) {
      pump_ = start_pump(in_);
      if (!pump_) input_ended_ = true;  // no input: no keys, and no wait for one
    }
  }

  ~Win32Console() override {
    if (pump_) {
      // The thread ends after its current read; it holds the state itself.
      pump_->closing = true;
      SetEvent(pump_->taken);
    }
    if (catching_installed_) {
      g_catching.store(false);
      SetConsoleCtrlHandler(on_control, FALSE);
    }
  }

  Win32Console(const Win32Console&) = delete;
  Win32Console& operator=(const Win32Console&) = delete;

  void clear() override {
    if (!out_console_) {
      text_.clear();
      render_clear(renderer_, text_);
      write_all(out_, text_.data(), text_.size());
      return;
    }
    clear_screen(screen_);
    DWORD done = 0;
    const SHORT width = static_cast<SHORT>(screen_.width);
    if (full_width()) {
      const DWORD cells = static_cast<DWORD>(screen_.cells.size());
      FillConsoleOutputCharacterW(out_, L' ', cells, COORD{window_.Left, window_.Top}, &done);
      FillConsoleOutputAttribute(out_, attr_, cells, COORD{window_.Left, window_.Top}, &done);
    } else {
      for (SHORT r = window_.Top; r <= window_.Bottom; ++r) {
        FillConsoleOutputCharacterW(out_, L' ', static_cast<DWORD>(width), COORD{window_.Left, r},
                                    &done);
        FillConsoleOutputAttribute(out_, attr_, static_cast<DWORD>(width), COORD{window_.Left, r},
                                   &done);
      }
    }
    cursor_stale_ = false;
    set_cursor();
  }

  void write(std::string_view bytes) override {
    if (!out_console_) {
      text_.clear();
      render_append(renderer_, bytes, text_);
      write_all(out_, text_.data(), text_.size());
      return;
    }
    if (cursor_stale_) refresh_cursor();
    ScreenChange change;
    apply_bytes(screen_, bytes, change);
    show(change);
  }

  bool key_test() override {
    if (key_ready(keys_)) return true;
    if (input_ended_) return false;
    return in_console_ ? console_key_test() : byte_key_test();
  }

  std::uint8_t key_read() override {
    for (;;) {
      if (key_test()) return take();
      if (input_ended_ || g_interrupted.load()) return 0;
      wait_input(INFINITE);
    }
  }

  bool key_wait(std::uint32_t ms) override {
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
      if (key_test()) return true;
      if (g_interrupted.load()) return false;
      const ULONGLONG now = GetTickCount64();
      if (now >= end) return false;
      wait_input(static_cast<DWORD>(end - now));
    }
  }

  void delay(std::uint16_t ms) override { Sleep(ms); }

  void report_line(std::string_view text) override {
    std::string line;
    line.reserve(text.size() + 4);
    if (out_console_) {
      // The report starts on a row of its own below the window's text, at the
      // console's cursor; the console's own line output then places it.
      if (cursor_stale_) refresh_cursor();
      if (screen_.col != 0) write("\r\n");
      cursor_stale_ = true;
    } else {
      if (renderer_.col != 0) line.append("\r\n");
      renderer_.col = 0;
    }
    line.append(text).append("\r\n");
    write_all(out_, line.data(), line.size());
  }

  void catch_interrupts() override {
    g_catching.store(true);
    if (!catching_installed_) catching_installed_ = SetConsoleCtrlHandler(on_control, TRUE) != 0;
  }
  bool interrupted() override { return g_interrupted.load(); }

 private:
  bool full_width() const { return window_.Left == 0 && screen_.width == buffer_width_; }

  // Key characters come in the console's input code page; the programs see
  // them in the ANSI code page, as the screen shows bytes. A character the ANSI
  // page lacks makes no key.
  void make_input_map() {
    const UINT from = GetConsoleCP();
    const UINT to = GetACP();
    for (int b = 0; b < 256; ++b) input_map_[b] = static_cast<std::uint8_t>(b);
    if (from == 0 || from == to) return;
    for (int b = 0x80; b < 256; ++b) {
      const char c = static_cast<char>(b);
      wchar_t w = 0;
      char out = 0;
      BOOL lost = FALSE;
      input_map_[b] = 0;
      if (MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, &c, 1, &w, 1) != 1) continue;
      if (WideCharToMultiByte(to, WC_NO_BEST_FIT_CHARS, &w, 1, &out, 1, nullptr, &lost) != 1 ||
          lost) {
        continue;
      }
      input_map_[b] = static_cast<std::uint8_t>(out);
    }
  }

  void take_cursor(COORD c) {
    int col = c.X - window_.Left;
    int row = c.Y - window_.Top;
    if (col < 0) col = 0;
    if (col >= screen_.width) col = screen_.width - 1;
    if (row < 0) row = 0;
    if (row >= screen_.height) row = screen_.height - 1;
    screen_.col = col;
    screen_.row = row;
    shown_col_ = c.X;
    shown_row_ = c.Y;
  }

  void refresh_cursor() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(out_, &info)) take_cursor(info.dwCursorPosition);
    cursor_stale_ = false;
  }

  void set_cursor() {
    const SHORT x = static_cast<SHORT>(window_.Left + screen_.col);
    const SHORT y = static_cast<SHORT>(window_.Top + screen_.row);
    if (x == shown_col_ && y == shown_row_) return;
    SetConsoleCursorPosition(out_, COORD{x, y});
    shown_col_ = x;
    shown_row_ = y;
  }

  // Shows what a write changed: the scroll, the changed cells, the cursor.
  void show(ScreenChange change) {
    if (change.scrolled >= screen_.height) {
      // Every row is new: redraw the whole window (its cells hold the colour
      // attribute already, as clearing and scrolling leave it).
      change.first = 0;
      change.end = screen_.cells.size();
    } else if (change.scrolled > 0) {
      // The rows below the scrolled ones move to the top of the window. Wine
      // refuses (error 87) a destination above the buffer's first row, so the
      // rows that stay are moved, not the whole window. The call blanks the
      // rows of its source that nothing moved onto; when more than half the
      // window scrolled, the rows between are redrawn from the model.
      const int n = change.scrolled;
      const int h = screen_.height;
      SMALL_RECT from = window_;
      from.Top = static_cast<SHORT>(window_.Top + n);
      CHAR_INFO fill{};
      fill.Char.UnicodeChar = L' ';
      fill.Attributes = attr_;
      ScrollConsoleScreenBufferW(out_, &from, &window_, COORD{window_.Left, window_.Top}, &fill);
      if (n > h - n) {
        const auto w = static_cast<std::size_t>(screen_.width);
        const std::size_t stale_first = static_cast<std::size_t>(h - n) * w;
        const std::size_t stale_end = static_cast<std::size_t>(n) * w;
        if (change.first == change.end) {
          change.first = stale_first;
          change.end = stale_end;
        } else {
          if (stale_first < change.first) change.first = stale_first;
          if (stale_end > change.end) change.end = stale_end;
        }
      }
    }
    if (change.end > change.first) {
      const auto w = static_cast<std::size_t>(screen_.width);
      for (std::size_t i = change.first; i < change.end; ++i) {
        wide_[i] = static_cast<wchar_t>(glyphs_[screen_.cells[i]]);
      }
      DWORD done = 0;
      if (full_width()) {
        const COORD at{static_cast<SHORT>(window_.Left + change.first % w),
                       static_cast<SHORT>(window_.Top + change.first / w)};
        WriteConsoleOutputCharacterW(out_, wide_.data() + change.first,
                                     static_cast<DWORD>(change.end - change.first), at, &done);
      } else {
        std::size_t i = change.first;
        while (i < change.end) {
          const std::size_t row_end = (i / w + 1) * w;
          const std::size_t stop = row_end < change.end ? row_end : change.end;
          const COORD at{static_cast<SHORT>(window_.Left + i % w),
                         static_cast<SHORT>(window_.Top + i / w)};
          WriteConsoleOutputCharacterW(out_, wide_.data() + i, static_cast<DWORD>(stop - i), at,
                                       &done);
          i = stop;
        }
      }
    }
    set_cursor();
  }

  std::uint8_t take() {
    const std::uint8_t code = take_key(keys_);
    if (keys_.pending == 0 && repeat_left_ > 0) {
      // A held key reported once with a repeat count gives its code that often.
      --repeat_left_;
      make_pending(keys_, repeat_key_);
    }
    return code;
  }

  // The key test on console input events: each event looked at is taken off
  // the queue; the first that makes a key ends the test.
  bool console_key_test() {
    for (;;) {
      // The handle is signalled while events are queued. Asking it costs
      // about 12 us under Wine, a peek about 0.6 ms: a key test on an empty
      // queue, once per port read in the loggers, stays cheap.
      if (WaitForSingleObject(in_, 0) == WAIT_TIMEOUT) return false;
      INPUT_RECORD records[32];
      DWORD n = 0;
      if (!PeekConsoleInputA(in_, records, 32, &n)) {
        input_ended_ = true;  // the console is gone: no key will come
        return false;
      }
      if (n == 0) {
        signalled_empty_ = true;  // the handle said events, the queue has none
        return false;
      }
      DWORD used = 0;
      bool got = false;
      while (used < n && !got) {
        const INPUT_RECORD& r = records[used++];
        if (r.EventType != KEY_EVENT) continue;
        const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
        KeyEvent e;
        e.down = k.bKeyDown != 0;
        e.repeat = k.wRepeatCount;
        e.vk = k.wVirtualKeyCode;
        e.scan = k.wVirtualScanCode;
        e.ch = input_map_[static_cast<std::uint8_t>(k.uChar.AsciiChar)];
        e.state = k.dwControlKeyState;
        const Key key = translate_key_event(composition_, e);
        if (key.code == 0) continue;
        make_pending(keys_, key);
        repeat_key_ = key;
        repeat_left_ = e.repeat > 1 ? e.repeat - 1 : 0;
        got = true;
      }
      DWORD taken = 0;
      ReadConsoleInputA(in_, records, used, &taken);
      if (got) return true;
    }
  }

  // The key test on the bytes of a redirected input, through the key decoder
  // of the terminal side.
  bool byte_key_test() {
    for (int tries = 0; tries < 16 && !input_ended_; ++tries) {
      // A lone ESC or an incomplete sequence: its rest comes within the
      // time-out counted from its arrival, or never.
      const std::int64_t left = input_.wait_left(monotonic_ms());
      if (!take_input(left > 0 ? static_cast<DWORD>(left) : 0)) {
        input_.expire(monotonic_ms());
        break;
      }
      if (key_ready(keys_)) break;
    }
    return key_ready(keys_);
  }

  // Takes what the input thread has read, waiting at most ms for it; false
  // when nothing came.
  bool take_input(DWORD ms) {
    if (!pump_ || WaitForSingleObject(pump_->ready, ms) != WAIT_OBJECT_0) return false;
    ResetEvent(pump_->ready);
    if (pump_->ended) {
      end_of_input();
    } else {
      input_.feed(std::string_view(pump_->buf, pump_->count), pump_->arrived);
      SetEvent(pump_->taken);
    }
    return true;
  }

  void end_of_input() {
    input_.end();
    input_ended_ = true;
  }

  // Waits at most ms for input, an interrupt ending the wait early. An input
  // that has ended makes it a pause.
  void wait_input(DWORD ms) {
    HANDLE input = nullptr;
    if (!input_ended_) input = in_console_ ? in_ : pump_ ? pump_->ready : nullptr;
    if (signalled_empty_) {
      // A signalled handle over an empty queue would return every wait at
      // once: the key test is tried again after a pause of 1 ms instead.
      signalled_empty_ = false;
      pause_ms(ms < 1 ? ms : 1);
      return;
    }
    if (input != nullptr) {
      HANDLE handles[2] = {input, g_interrupt_event};
      const DWORD r =
          WaitForMultipleObjects(g_interrupt_event != nullptr ? 2 : 1, handles, FALSE, ms);
      if (r != WAIT_FAILED) return;
      input_ended_ = true;  // a handle that cannot be waited on brings no key
    }
    pause_ms(ms);
  }

  HANDLE in_;
  HANDLE out_;
  bool in_console_ = false;
  bool out_console_ = false;
  std::shared_ptr<InputPump> pump_;  // the reader of a redirected input
  bool signalled_empty_ = false;
  bool input_ended_ = false;
  bool catching_installed_ = false;

  // The console's window: its cells at start, colour, and the model of it.
  SMALL_RECT window_{};
  WORD attr_ = 0;
  SHORT buffer_width_ = 0;
  Screen screen_;
  SHORT shown_col_ = -1;  // where the console's cursor was last put
  SHORT shown_row_ = -1;
  bool cursor_stale_ = false;  // a report moved the cursor behind the model
  char16_t glyphs_[256] = {};
  std::wstring wide_;  // the window's cells as characters, reused

  // Redirected output.
  Renderer renderer_{80, 0, false};
  std::string text_;

  // The pending key; the decoder of redirected input, stamped with arrivals.
  TerminalInput input_;
  KeyDecoder& keys_ = input_.keys();
  AltComposition composition_;
  Key repeat_key_;
  unsigned repeat_left_ = 0;
  std::uint8_t input_map_[256] = {};
};

}  // namespace

// The console on given handles (the tests use their own).
std::unique_ptr<Console> make_console_on(void* in, void* out) {
  return std::make_unique<Win32Console>(static_cast<HANDLE>(in), static_cast<HANDLE>(out));
}

std::unique_ptr<Console> make_console() {
  return make_console_on(GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE));
}

}  // namespace kit
