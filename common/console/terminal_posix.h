// The terminal of the POSIX console: its modes while the program runs and
// as they were found, and the signal handlers that give it back at every
// ending. Async-signal-safe where a handler calls it.
#pragma once

#include <signal.h>
#include <termios.h>

namespace kit {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// What the signal handlers and the exit handler need to put the terminal back.
// Signal handlers can reach nothing else, so this is the one piece of global
// state; it is written before the handlers are installed.
struct TerminalState {
  int in_fd = 0;
  int out_fd = 1;
  bool in_configured = false;  // raw input mode on in_fd
  termios in_saved{};
  termios in_raw{};
  bool out_configured = false;  // output post-processing off on a second terminal
  termios out_saved{};
  termios out_raw{};
  bool out_terminal = false;  // autowrap is turned off while running
  // The output's file status flags before the console made it non-blocking.
  bool out_flags_set = false;
  int out_flags = 0;
  bool handlers = false;
  struct sigaction old_actions[kSignalCount] = {};
  bool installed[kSignalCount] = {};
  bool winch_installed = false;  // the resize handler, and what it replaced
  struct sigaction winch_old {};
  volatile sig_atomic_t active = 0;  // the terminal is in the program's mode
  volatile sig_atomic_t catching = 0;
  volatile sig_atomic_t interrupted = 0;  // how many interrupts were caught
  volatile sig_atomic_t resized = 0;      // SIGWINCH came: the width is read again
};

extern TerminalState g_term;

// Puts the terminal in the program's mode (raw input, no output
// post-processing, non-blocking output, autowrap off).
void apply_terminal();
// Gives the terminal back as it was found, blocking mode included, without
// ever waiting for it.
void restore_terminal();
// Ctrl+C, SIGTERM, a hang-up, Ctrl+\ and Ctrl+Z: the terminal is restored
// (and the lock files removed) before the signal ends the process, or, once
// interrupts are caught, the interrupt is counted. A resize is noted.
void install_handlers();
void remove_handlers();

}  // namespace kit
