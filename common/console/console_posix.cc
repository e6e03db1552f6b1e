// The console on a POSIX terminal: raw keyboard input through the key decoder,
// output through the renderer, the terminal restored at every ending. Without a
// terminal the same rules apply to the bytes of stdin and stdout.
//
// Keys are decoded by when their bytes arrived: the console registers its input
// with the ports (console_input_posix.h), so that bytes typed while a loop
// waits in a port read or write are taken and stamped as they arrive. Ctrl+Z
// and Ctrl+\ are keys (26 and 28), not job control or a quit signal; Ctrl+C
// stays the interrupt. The output follows the terminal's width when it is
// resized. A signal that ends the program removes the ports' lock files.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/console/console.h"
#include "common/console/console_input_posix.h"
#include "common/console/keys.h"
#include "common/console/lane.h"
#include "common/console/screen.h"
#include "common/console/terminal_posix.h"
#include "common/os/mono.h"
#include "common/platform.h"

namespace kit {

namespace {

ConsoleInput* g_console_input = nullptr;

// The lane's way to the terminal: waits with poll, writes without blocking,
// so the writer thread can always be stopped.
class FdSink final : public LaneSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  long write_some(const char* p, std::size_t n, int wait_ms) override {
    pollfd pfd{fd_, POLLOUT, 0};
    const int r = ::poll(&pfd, 1, wait_ms);
    if (r == 0 || (r < 0 && errno == EINTR)) return 0;
    const ssize_t w = ::write(fd_, p, n);
    if (w >= 0) return static_cast<long>(w);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      // Ready by poll yet taking nothing: a terminal whose output is
      // suspended says so; wait rather than spin.
      if ((pfd.revents & POLLOUT) != 0) ::poll(nullptr, 0, wait_ms);
      return 0;
    }
    return -1;  // terminal gone (EIO, EPIPE...): the output is dropped from now on
  }

 private:
  int fd_;
};

bool same_terminal(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_rdev == sb.st_rdev;
}

class PosixConsole final : public Console, public ConsoleInput {
 public:
  PosixConsole(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd), sink_(out_fd) {
    int height = 25;
    // A terminal that has already hung up is still a terminal (EIO, not ENOTTY).
    in_tty_ = ::isatty(in_fd) == 1 || errno == EIO;
    const bool out_tty = ::isatty(out_fd) == 1;
    g_term = TerminalState{};
    g_term.in_fd = in_fd;
    g_term.out_fd = out_fd;
    if (in_tty_ && ::tcgetattr(in_fd, &g_term.in_saved) == 0) {
      termios t = g_term.in_saved;
      // Keys one by one, no echo; Ctrl+C still raises SIGINT (ISIG stays), but
      // Ctrl+Z and Ctrl+\ arrive as the keys 26 and 28, as on a Windows console.
      t.c_iflag &=
          ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
      t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
      t.c_cc[VSUSP] = _POSIX_VDISABLE;
      t.c_cc[VQUIT] = _POSIX_VDISABLE;
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      g_term.in_raw = t;
      g_term.in_configured = true;
    }
    if (out_tty) {
      // Output post-processing off so that LF keeps the column; on the input's
      // terminal the raw mode above already does it.
      if (!(g_term.in_configured && same_terminal(in_fd, out_fd)) &&
          ::tcgetattr(out_fd, &g_term.out_saved) == 0) {
        g_term.out_raw = g_term.out_saved;
        g_term.out_raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        g_term.out_configured = true;
      }
      g_term.out_terminal = true;
      winsize ws{};
      if (::ioctl(out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width_ = ws.ws_col;
    }
    if (out_tty) {
      winsize ws{};
      if (::ioctl(out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) height = ws.ws_row;
    }
    lane_ = std::make_unique<ConsoleLane>(sink_, width_, height, out_tty);
    // The lane's writer waits for the output with poll: the output is made
    // non-blocking while the console runs and given back as it was.
    const int flags = ::fcntl(out_fd, F_GETFL);
    if (flags >= 0) {
      g_term.out_flags = flags;
      g_term.out_flags_set = (flags & O_NONBLOCK) == 0;
    }

    ::signal(SIGPIPE, SIG_IGN);
    install_handlers();
    static bool atexit_done = false;
    if (!atexit_done) {
      std::atexit(restore_terminal);
      atexit_done = true;
    }
    apply_terminal();
    start_lane();
    set_console_input(this);
  }

  // The lane gets about a second to put out what it holds; then the terminal
  // is given back, also when it never took the output.
  ~PosixConsole() override {
    if (console_input() == this) set_console_input(nullptr);
    lane_->drain(kDrainMs);
    lane_->stop();
    restore_terminal();
    remove_handlers();
  }

  PosixConsole(const PosixConsole&) = delete;
  PosixConsole& operator=(const PosixConsole&) = delete;

  void clear() override { lane_->clear(); }

  void write(std::string_view bytes) override {
    if (g_term.resized) follow_resize();
    lane_->write(bytes);
  }

  void set_skip_ahead(bool on) override { lane_->set_skip_ahead(on); }

  bool key_test() override {
    if (key_ready(keys_)) return true;
    // What has arrived, without waiting. A few reads at most: bytes that make
    // no key (a swallowed sequence) are followed by what is there after them.
    for (int tries = 0; tries < 16 && !input_ended_; ++tries) {
      pollfd pfd{in_fd_, POLLIN, 0};
      const int r = ::poll(&pfd, 1, 0);
      if (r < 0 && errno == EINTR && !g_term.interrupted) continue;
      if (r <= 0 || !read_input() || key_ready(keys_)) break;
    }
    // An incomplete sequence waits for its rest until kEscapeTimeoutMs after
    // its last byte arrived; a lone ESC is then the key ESC.
    while (!key_ready(keys_) && awaiting_more(keys_) && !input_ended_) {
      const std::int64_t left = input_.wait_left(mono_ms());
      if (left <= 0 || input_room() == 0) {
        input_.end();
        break;
      }
      pollfd pfd{in_fd_, POLLIN, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(left));
      if (r < 0 && (errno != EINTR || g_term.interrupted)) break;
      if (r > 0) read_input();
    }
    return key_ready(keys_);
  }

  std::uint8_t key_read() override {
    for (;;) {
      if (key_test()) return take_key(keys_);
      if (input_ended_ || g_term.interrupted) return 0;
      // A pause of 1 ms that ends early when input arrives.
      pollfd pfd{in_fd_, POLLIN, 0};
      ::poll(&pfd, 1, 1);
    }
  }

  bool key_wait(std::uint32_t ms) override {
    const long long end_ms = mono_ms() + ms;
    for (;;) {
      if (key_test()) return true;
      if (g_term.interrupted) return false;
      const long long left = end_ms - mono_ms();
      if (left <= 0) return false;
      // An incomplete sequence waits only its own short time-out in key_test.
      // An input that has ended brings no key: the wait is then a pause, so
      // that a caller's loop does not spin.
      pollfd pfd{in_fd_, POLLIN, 0};
      if (::poll(&pfd, input_ended_ ? 0 : 1, static_cast<int>(left)) < 0 && errno == EINTR &&
          g_term.interrupted) {
        return false;
      }
    }
  }

  // The pause also takes the keys typed meanwhile, as they arrive.
  void delay(std::uint16_t ms) override {
    const long long end_ns = mono_ns() + ms * 1000000LL;
    for (;;) {
      const long long left_ns = end_ns - mono_ns();
      if (left_ns <= 0) return;
      const int fd = input_fd();
      if (fd < 0) {
        timespec left{left_ns / 1000000000LL, left_ns % 1000000000LL};
        ::nanosleep(&left, nullptr);
        continue;
      }
      pollfd pfd{fd, POLLIN, 0};
      const timespec left{left_ns / 1000000000LL, left_ns % 1000000000LL};
      if (::ppoll(&pfd, 1, &left, nullptr) > 0) read_input();
    }
  }

  void report_line(std::string_view text) override {
    // The report stands below what is on the screen, every byte of it: a row
    // that logged data left unfinished is ended first.
    lane_->set_skip_ahead(false);
    std::string line;
    line.reserve(text.size() + 4);
    if (lane_->column() != 0) line.append("\r\n");
    line.append(text).append("\r\n");
    lane_->write(line);
  }

  void catch_interrupts() override { g_term.catching = 1; }
  // The program has seen the interrupts caught so far: the waits of its
  // shut-down end early only at a further one.
  bool interrupted() override {
    seen_interrupts_ = g_term.interrupted;
    return g_term.interrupted != 0;
  }

  // ConsoleInput: the port waits take the keys as they arrive; a key never
  // ends a wait, only an interrupt the program has not seen yet does.
  int input_fd() override { return input_ended_ || input_room() == 0 ? -1 : in_fd_; }
  bool take_input() override {
    read_input();
    // An ESC byte ends such a wait at once: its 50 ms for a sequence to follow
    // would pass inside the wait, which only new input ends.
    if (escape_ends_waits_ && (keys_.state == KeyDecoder::State::Esc ||
                               (key_ready(keys_) && keys_.pending == kEsc && !keys_.extended))) {
      return true;
    }
    return interrupt_caught();
  }
  void escape_ends_waits(bool on) override { escape_ends_waits_ = on; }
  bool interrupt_caught() override { return g_term.interrupted != seen_interrupts_; }

 private:
  // Bytes one read may take without overflowing the key queue.
  std::size_t input_room() const { return feed_room(keys_, kInputChunk); }

  // One read of what has arrived, into the decoder, stamped with the time it
  // is taken. A sequence left incomplete for longer than the time-out ended
  // before these bytes: a lone ESC followed by a key typed later is two keys.
  // False when nothing was read.
  bool read_input() {
    const std::size_t room = input_room();
    if (room == 0) return false;
    char buf[kInputChunk];
    const ssize_t n = ::read(in_fd_, buf, room);
    if (n > 0) {
      input_.feed(std::string_view(buf, static_cast<std::size_t>(n)), mono_ms());
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    end_of_input();
    return false;
  }

  // The terminal was resized: long lines wrap at its new last column. A row
  // already past it is ended first.
  void follow_resize() {
    g_term.resized = 0;
    winsize ws{};
    if (::ioctl(out_fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return;
    lane_->resize(ws.ws_col, ws.ws_row > 0 ? ws.ws_row : 25);
  }

  // The lane's writer thread takes no signal: the handlers run on the
  // program's thread, so a signal ends the wait the program is in.
  void start_lane() {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    lane_->start();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // The input has ended. A pipe or file is simply done (a trailing ESC still
  // counts); a terminal that ends has hung up, which ends the program as SIGHUP
  // does, or only sets the interrupted flag once interrupts are caught.
  void end_of_input() {
    input_.end();
    input_ended_ = true;
    if (!in_tty_) return;
    if (g_term.catching) {
      g_term.interrupted = g_term.interrupted + 1;
      return;
    }
    ::raise(SIGHUP);  // returns only when SIGHUP is ignored
  }

  static constexpr std::size_t kInputChunk = 64;
  // How long the ending waits for the terminal to take the lane's output.
  static constexpr int kDrainMs = 1000;

  int in_fd_;
  int out_fd_;
  bool in_tty_ = false;
  bool input_ended_ = false;
  sig_atomic_t seen_interrupts_ = 0;
  bool escape_ends_waits_ = false;
  int width_ = 80;
  FdSink sink_;
  std::unique_ptr<ConsoleLane> lane_;
  TerminalInput input_;  // the decoder, stamped with each read's arrival
  KeyDecoder& keys_ = input_.keys();
};

}  // namespace

void set_console_input(ConsoleInput* input) {
  g_console_input = input;
}

ConsoleInput* console_input() {
  return g_console_input;
}

// The console on given descriptors (the tests use a pseudo-terminal).
std::unique_ptr<Console> make_console_on(int in_fd, int out_fd) {
  return std::make_unique<PosixConsole>(in_fd, out_fd);
}

std::unique_ptr<Console> make_console() {
  return make_console_on(STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace kit
