// The output side of the Windows console: the text window, drawn from the
// screen model by a thread of its own, so that no console call ever holds the
// program's loop (a console write waits while someone holds a mouse selection
// in the window, and each call costs 0.1 to 0.9 ms under Wine).
//
// A write applies the output rules to the model and adds what it changed to
// the change waiting to be drawn; the drawer thread takes that change and
// shows it with few console calls: one ScrollConsoleScreenBufferW for the rows
// scrolled, one WriteConsoleOutputCharacterW for the changed cells (one per row
// when the window is narrower than the buffer), one SetConsoleCursorPosition.
// Changes that come while it draws are drawn together next time, at most about
// 60 times a second: when output comes faster than the console draws, or the
// console is held, the window skips ahead to the model as it stands.
#pragma once

#include <windows.h>

#include <memory>
#include <string_view>

namespace kit {

// The character each byte shows as in a console cell (the ANSI code page's).
void ansi_console_glyphs(char16_t* glyphs);

// While on, the drawer thread makes no console call: a test stand-in for a
// console whose writes block.
void hold_window_output(bool on);

// Waits at most ms until the window output opened last has drawn everything
// written to it; true when it has (the tests look at the console after that).
bool wait_window_output_drawn(int ms);

class WindowOutput {
 public:
  // The window, colour and cursor of the console screen buffer `out`, or
  // nullptr when it is not a console.
  static std::unique_ptr<WindowOutput> open(HANDLE out);
  // Gives the drawer about a second to show what waits, then ends it (a
  // drawer held in a console call is left behind, with its own state).
  ~WindowOutput();
  WindowOutput(const WindowOutput&) = delete;
  WindowOutput& operator=(const WindowOutput&) = delete;

  // Blank window in the colour attribute, cursor home. Waits for the drawer
  // (at most about a second) and makes its calls itself: it comes at start.
  void clear();
  // Output by the rules; never waits for the console.
  void write(std::string_view bytes);
  // Before a line that the console places itself (a report): a row that
  // output left unfinished is ended, everything is drawn (at most ms), and
  // the cursor is read back from the console at the next write.
  void prepare_report(int ms);
  // Waits at most ms until everything written is drawn; true when it is.
  bool drain(int ms);

  struct State;

 private:
  explicit WindowOutput(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kit
