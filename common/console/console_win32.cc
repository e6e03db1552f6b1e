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
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "common/console/console.h"
#include "common/console/keys.h"
#include "common/console/screen.h"
#include "common/console/winconsole.h"
#include "common/console/window_output_win32.h"
#include "common/os/mono.h"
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
  std::int64_t arrived = 0;  // when the read returned (mono_ms)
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

void run_pump(const std::shared_ptr<InputPump>& pump) {
  for (;;) {
    DWORD n = 0;
    const bool ok = ReadFile(pump->in, pump->buf, sizeof pump->buf, &n, nullptr) && n > 0;
    pump->arrived = mono_ms();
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
    window_ = WindowOutput::open(out_);
    out_console_ = window_ != nullptr;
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
    window_->clear();
  }

  void write(std::string_view bytes) override {
    if (!out_console_) {
      text_.clear();
      render_append(renderer_, bytes, text_);
      write_all(out_, text_.data(), text_.size());
      return;
    }
    window_->write(bytes);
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
    const std::int64_t end = mono_ms() + ms;
    for (;;) {
      if (key_test()) return true;
      if (g_interrupted.load()) return false;
      const std::int64_t now = mono_ms();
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
      // console's cursor, once the window is drawn; the console's own line
      // output then places it.
      window_->prepare_report(kDrainMs);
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
      const std::int64_t left = input_.wait_left(mono_ms());
      if (!take_input(left > 0 ? static_cast<DWORD>(left) : 0)) {
        input_.expire(mono_ms());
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

  // The console's window, drawn from its model by a thread of its own.
  std::unique_ptr<WindowOutput> window_;
  // How long a report waits for the window to be drawn.
  static constexpr int kDrainMs = 1000;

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
