// Between the POSIX console and the POSIX ports: what the port waits need of
// the console, and what the console's signal handling needs of the ports.
//
// A key is told by when its bytes arrived (a lone ESC is an ESC only when
// nothing follows it within a short time). The loops wait in port reads and
// writes of up to a second, so while a port operation waits it also watches
// the console's input and hands what arrives to the console's key decoder at
// once, with its time of arrival. The port operation does not end early
// because of a key: its time-outs stay as they are.
#pragma once

namespace kit {

class ConsoleInput {
 public:
  // The descriptor a port wait watches besides the port, or -1 when nothing
  // is to be watched now (the input has ended, the key queue is full).
  virtual int input_fd() = 0;
  // Takes what has arrived on input_fd() into the key decoder. True when the
  // wait should end now: an interrupt was caught (Ctrl+C, SIGTERM, hang-up).
  virtual bool take_input() = 0;
  // True once an interrupt was caught (see Console::catch_interrupts).
  virtual bool interrupt_caught() = 0;

 protected:
  ~ConsoleInput() = default;
};

// The console of the program, or nullptr; registered by the POSIX console
// while it exists (one at a time).
void set_console_input(ConsoleInput* input);
ConsoleInput* console_input();

// Removes the lock files of every open port. Async-signal-safe: called by the
// console's signal handler before a signal ends the process.
void remove_port_lock_files();

}  // namespace kit
