#include "common/console/terminal_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

#include "common/console/console_input_posix.h"

namespace kit {

TerminalState g_term;

namespace {

constexpr char kAutowrapOff[] = "\x1b[?7l";
constexpr char kAutowrapOn[] = "\x1b[?7h";

// One write that never waits: a terminal whose output is suspended or not
// read loses the bytes rather than hold an ending. The output is non-blocking
// while the console runs; otherwise it is made so for this one write.
void write_once(int fd, const char* p, std::size_t n) {
  const int flags = ::fcntl(fd, F_GETFL);
  const bool blocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
  if (blocking) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // result not examined: what a stalled or gone terminal does not take is lost.
  (void)!::write(fd, p, n);
  if (blocking) ::fcntl(fd, F_SETFL, flags);
}

}  // namespace

// Async-signal-safe: only write, fcntl and tcsetattr (TCSANOW does not wait
// for the output to drain, so a stalled terminal cannot hold it).
void apply_terminal() {
  const int saved_errno = errno;
  if (g_term.in_configured) ::tcsetattr(g_term.in_fd, TCSANOW, &g_term.in_raw);
  if (g_term.out_configured) ::tcsetattr(g_term.out_fd, TCSANOW, &g_term.out_raw);
  if (g_term.out_flags_set) ::fcntl(g_term.out_fd, F_SETFL, g_term.out_flags | O_NONBLOCK);
  if (g_term.out_terminal) write_once(g_term.out_fd, kAutowrapOff, sizeof kAutowrapOff - 1);
  g_term.active = 1;
  errno = saved_errno;
}

void restore_terminal() {
  if (!g_term.active) return;
  g_term.active = 0;
  const int saved_errno = errno;
  if (g_term.out_terminal) write_once(g_term.out_fd, kAutowrapOn, sizeof kAutowrapOn - 1);
  if (g_term.out_flags_set) ::fcntl(g_term.out_fd, F_SETFL, g_term.out_flags);
  if (g_term.out_configured) ::tcsetattr(g_term.out_fd, TCSANOW, &g_term.out_saved);
  if (g_term.in_configured) ::tcsetattr(g_term.in_fd, TCSANOW, &g_term.in_saved);
  errno = saved_errno;
}

namespace {

void on_signal(int sig);

void install_handler(int sig) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking read or poll returns EINTR
  ::sigaction(sig, &sa, nullptr);
}

void reraise_default(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

void on_signal(int sig) {
  if (sig == SIGTSTP) {
    // Suspend with the terminal as it was; take it over again when continued.
    const bool was_active = g_term.active != 0;
    restore_terminal();
    reraise_default(SIGTSTP);
    install_handler(SIGTSTP);
    if (was_active) apply_terminal();
    return;
  }
  if (g_term.catching) {
    g_term.interrupted = g_term.interrupted + 1;
    return;
  }
  restore_terminal();
  remove_port_lock_files();
  reraise_default(sig);
  ::_exit(128 + sig);
}

void on_resize(int) {
  g_term.resized = 1;
}

}  // namespace

void install_handlers() {
  if (g_term.handlers) return;
  if (g_term.out_terminal) {
    struct sigaction sa {};
    sa.sa_handler = on_resize;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    g_term.winch_installed = ::sigaction(SIGWINCH, &sa, &g_term.winch_old) == 0;
  }
  for (int i = 0; i < kSignalCount; ++i) {
    const int sig = kSignals[i];
    g_term.installed[i] = false;
    if (::sigaction(sig, nullptr, &g_term.old_actions[i]) != 0) continue;
    // A signal ignored by whoever started the program (nohup, a background
    // job) stays ignored.
    if (g_term.old_actions[i].sa_handler == SIG_IGN) continue;
    if (sig == SIGTSTP && !g_term.in_configured && !g_term.out_configured) continue;
    install_handler(sig);
    g_term.installed[i] = true;
  }
  g_term.handlers = true;
}

void remove_handlers() {
  if (!g_term.handlers) return;
  if (g_term.winch_installed) ::sigaction(SIGWINCH, &g_term.winch_old, nullptr);
  g_term.winch_installed = false;
  for (int i = 0; i < kSignalCount; ++i) {
    if (g_term.installed[i]) ::sigaction(kSignals[i], &g_term.old_actions[i], nullptr);
    g_term.installed[i] = false;
  }
  g_term.handlers = false;
}

}  // namespace kit
