#include "common/console/window_output_win32.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/console/screen.h"
#include "common/console/winconsole.h"

namespace kit {

namespace {

std::atomic<bool> g_held{false};

// The window output opened last, for wait_window_output_drawn.
std::mutex g_last_mutex;
std::weak_ptr<WindowOutput::State> g_last;

// The least time between two draws: about 60 a second.
constexpr auto kFrame = std::chrono::milliseconds(16);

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

void hold_window_output(bool on) {
  g_held.store(on);
}

// Everything the drawer thread touches; it holds a share, so a drawer left in
// a console call at the end never reaches freed memory.
struct WindowOutput::State {
  HANDLE out = nullptr;
  SMALL_RECT window{};
  WORD attr = 0;
  SHORT buffer_width = 0;
  char16_t glyphs[256] = {};

  std::mutex mutex;
  std::condition_variable work;   // a change waits, or the end
  std::condition_variable drawn;  // the drawer is idle
  Screen screen;                  // the model, written by the program's thread
  ScreenChange pending;           // what changed since the last draw
  bool any = false;               // pending holds a change
  bool drawing = false;
  bool stop = false;
  bool cursor_stale = false;  // a report moved the cursor behind the model

  // The drawer's own: what the console shows of the cursor, and the cells
  // of one draw as characters.
  SHORT shown_col = -1;
  SHORT shown_row = -1;
  std::wstring wide;

  bool full_width() const { return window.Left == 0 && screen.width == buffer_width; }

  void take_cursor(COORD c) {
    int col = c.X - window.Left;
    int row = c.Y - window.Top;
    col = col < 0 ? 0 : col >= screen.width ? screen.width - 1 : col;
    row = row < 0 ? 0 : row >= screen.height ? screen.height - 1 : row;
    screen.col = col;
    screen.row = row;
    shown_col = c.X;
    shown_row = c.Y;
  }

  bool idle() const { return !any && !drawing; }
};

namespace {

// One draw, planned under the lock from the model as it stands.
struct Plan {
  int scrolled = 0;  // rows to move up with one call (0: none, or all redrawn)
  std::size_t first = 0;
  std::size_t end = 0;
  SHORT cursor_x = 0;
  SHORT cursor_y = 0;
};

Plan plan_draw(WindowOutput::State& s) {
  ScreenChange change = s.pending;
  s.pending = ScreenChange{};
  s.any = false;
  Plan plan;
  const int h = s.screen.height;
  const auto w = static_cast<std::size_t>(s.screen.width);
  if (change.scrolled >= h) {
    // Every row is new: redraw the whole window (its cells hold the colour
    // attribute already, as clearing and scrolling leave it).
    change.first = 0;
    change.end = s.screen.cells.size();
  } else if (change.scrolled > 0) {
    // The rows below the scrolled ones move to the top of the window. Wine
    // refuses (error 87) a destination above the buffer's first row, so the
    // rows that stay are moved, not the whole window. The call blanks the rows
    // of its source that nothing moved onto; when more than half the window
    // scrolled, the rows between are redrawn from the model.
    const int n = change.scrolled;
    plan.scrolled = n;
    if (n > h - n) {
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
  plan.first = change.first;
  plan.end = change.end;
  for (std::size_t i = plan.first; i < plan.end; ++i) {
    s.wide[i] = static_cast<wchar_t>(s.glyphs[s.screen.cells[i]]);
  }
  plan.cursor_x = static_cast<SHORT>(s.window.Left + s.screen.col);
  plan.cursor_y = static_cast<SHORT>(s.window.Top + s.screen.row);
  return plan;
}

// The console calls of one draw, made without the lock.
void draw(WindowOutput::State& s, const Plan& plan) {
  if (plan.scrolled > 0) {
    SMALL_RECT from = s.window;
    from.Top = static_cast<SHORT>(s.window.Top + plan.scrolled);
    CHAR_INFO fill{};
    fill.Char.UnicodeChar = L' ';
    fill.Attributes = s.attr;
    // result not examined: a scroll the console refuses leaves rows that the
    // next whole redraw puts right.
    ScrollConsoleScreenBufferW(s.out, &from, &s.window, COORD{s.window.Left, s.window.Top}, &fill);
  }
  if (plan.end > plan.first) {
    const auto w = static_cast<std::size_t>(s.screen.width);
    DWORD done = 0;
    if (s.full_width()) {
      const COORD at{static_cast<SHORT>(s.window.Left + plan.first % w),
                     static_cast<SHORT>(s.window.Top + plan.first / w)};
      WriteConsoleOutputCharacterW(s.out, s.wide.data() + plan.first,
                                   static_cast<DWORD>(plan.end - plan.first), at, &done);
    } else {
      std::size_t i = plan.first;
      while (i < plan.end) {
        const std::size_t row_end = (i / w + 1) * w;
        const std::size_t stop = row_end < plan.end ? row_end : plan.end;
        const COORD at{static_cast<SHORT>(s.window.Left + i % w),
                       static_cast<SHORT>(s.window.Top + i / w)};
        WriteConsoleOutputCharacterW(s.out, s.wide.data() + i, static_cast<DWORD>(stop - i), at,
                                     &done);
        i = stop;
      }
    }
  }
  if (plan.cursor_x != s.shown_col || plan.cursor_y != s.shown_row) {
    SetConsoleCursorPosition(s.out, COORD{plan.cursor_x, plan.cursor_y});
    s.shown_col = plan.cursor_x;
    s.shown_row = plan.cursor_y;
  }
}

void run_drawer(const std::shared_ptr<WindowOutput::State>& state) {
  WindowOutput::State& s = *state;
  auto last = std::chrono::steady_clock::now() - kFrame;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.work.wait(lock, [&s] { return s.stop || s.any; });
    if (s.stop) return;
    // At most one draw a frame: what comes meanwhile is drawn together.
    const auto due = last + kFrame;
    if (std::chrono::steady_clock::now() < due) {
      s.work.wait_until(lock, due, [&s] { return s.stop; });
      if (s.stop) return;
    }
    s.drawing = true;
    const Plan plan = plan_draw(s);
    lock.unlock();
    while (g_held.load()) Sleep(5);
    draw(s, plan);
    last = std::chrono::steady_clock::now();
    lock.lock();
    s.drawing = false;
    if (s.idle()) s.drawn.notify_all();
  }
}

}  // namespace

std::unique_ptr<WindowOutput> WindowOutput::open(HANDLE out) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(out, &info)) {
    return nullptr;
  }
  auto s = std::make_shared<State>();
  s->out = out;
  s->window = info.srWindow;
  s->attr = info.wAttributes;
  s->buffer_width = info.dwSize.X;
  const int width = s->window.Right - s->window.Left + 1;
  const int height = s->window.Bottom - s->window.Top + 1;
  if (width < 1 || height < 1) return nullptr;
  s->screen = make_screen(width, height);
  s->take_cursor(info.dwCursorPosition);
  ansi_console_glyphs(s->glyphs);
  s->wide.resize(s->screen.cells.size());
  try {
    std::thread(run_drawer, s).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::unique_ptr<WindowOutput>(new WindowOutput(std::move(s)));
}

WindowOutput::WindowOutput(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard<std::mutex> lock(g_last_mutex);
  g_last = state_;
}

bool wait_window_output_drawn(int ms) {
  std::shared_ptr<WindowOutput::State> state;
  {
    std::lock_guard<std::mutex> lock(g_last_mutex);
    state = g_last.lock();
  }
  if (!state) return true;
  std::unique_lock<std::mutex> lock(state->mutex);
  return state->drawn.wait_for(lock, std::chrono::milliseconds(ms),
                               [&state] { return state->idle(); });
}

WindowOutput::~WindowOutput() {
  drain(1000);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->work.notify_all();
}

bool WindowOutput::drain(int ms) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.drawn.wait_for(lock, std::chrono::milliseconds(ms), [&s] { return s.idle(); });
}

void WindowOutput::write(std::string_view bytes) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.cursor_stale) {
    // A report line moved the console's cursor: the model follows it.
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(s.out, &info)) s.take_cursor(info.dwCursorPosition);
    s.cursor_stale = false;
  }
  apply_bytes(s.screen, bytes, s.pending);
  s.any = true;
  s.work.notify_one();
}

void WindowOutput::clear() {
  State& s = *state_;
  drain(1000);
  std::lock_guard<std::mutex> lock(s.mutex);
  clear_screen(s.screen);
  s.pending = ScreenChange{};
  s.any = false;
  DWORD done = 0;
  const SHORT width = static_cast<SHORT>(s.screen.width);
  if (s.full_width()) {
    const DWORD cells = static_cast<DWORD>(s.screen.cells.size());
    FillConsoleOutputCharacterW(s.out, L' ', cells, COORD{s.window.Left, s.window.Top}, &done);
    FillConsoleOutputAttribute(s.out, s.attr, cells, COORD{s.window.Left, s.window.Top}, &done);
  } else {
    for (SHORT r = s.window.Top; r <= s.window.Bottom; ++r) {
      FillConsoleOutputCharacterW(s.out, L' ', static_cast<DWORD>(width), COORD{s.window.Left, r},
                                  &done);
      FillConsoleOutputAttribute(s.out, s.attr, static_cast<DWORD>(width), COORD{s.window.Left, r},
                                 &done);
    }
  }
  s.cursor_stale = false;
  const COORD home{s.window.Left, s.window.Top};
  SetConsoleCursorPosition(s.out, home);
  s.shown_col = home.X;
  s.shown_row = home.Y;
}

void WindowOutput::prepare_report(int ms) {
  State& s = *state_;
  bool unfinished = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    unfinished = s.screen.col != 0 || s.cursor_stale;
  }
  if (unfinished) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.cursor_stale) {
      CONSOLE_SCREEN_BUFFER_INFO info{};
      if (GetConsoleScreenBufferInfo(s.out, &info)) s.take_cursor(info.dwCursorPosition);
      s.cursor_stale = false;
    }
    if (s.screen.col != 0) {
      apply_bytes(s.screen, "\r\n", s.pending);
      s.any = true;
      s.work.notify_one();
    }
  }
  drain(ms);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.cursor_stale = true;
}

}  // namespace kit
