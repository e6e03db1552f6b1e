// The POSIX console over a terminal nobody reads: the capture's writes never
// wait, the ending gives the terminal back as it found it (blocking mode
// included) within about a second, and the terminal shows the window after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/console/console.h"

namespace kit {

std::unique_ptr<Console> make_console_on(int in_fd, int out_fd);

namespace {

using Clock = std::chrono::steady_clock;

class StalledTerminal : public testing::Test {
 protected:
  void SetUp() override {
    winsize ws{};
    ws.ws_col = 40;
    ws.ws_row = 10;
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    flags_ = fcntl(slave_, F_GETFL);
    ASSERT_GE(flags_, 0);
    ASSERT_EQ(flags_ & O_NONBLOCK, 0);
  }
  void TearDown() override {
    close(master_);
    close(slave_);
  }

  // What the terminal has been given so far.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) break;
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  int master_ = -1;
  int slave_ = -1;
  int flags_ = 0;
};

// Far more than the terminal's buffers hold, with nobody reading: a console
// that waited for the terminal would never get through this.
void flood(Console& console) {
  console.set_skip_ahead(true);
  const std::string line = "a line of the instrument 0123456789\r\n";
  for (int i = 0; i < 20000; ++i) console.write(line);
  console.write("the last one");
}

TEST_F(StalledTerminal, TheEndingGivesTheTerminalBackWithoutWaitingForIt) {
  termios before{};
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  auto console = make_console_on(slave_, slave_);
  console->clear();
  read_all();
  flood(*console);
  const auto t0 = Clock::now();
  console.reset();
  const auto took = Clock::now() - t0;
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "the ending waited for the terminal";
  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(fcntl(slave_, F_GETFL), flags_) << "blocking mode not given back";
}

TEST_F(StalledTerminal, ATerminalReadAgainShowsTheWindowAsItStands) {
  auto console = make_console_on(slave_, slave_);
  console->clear();
  read_all();
  flood(*console);
  std::string shown;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (shown.find("the last one") == std::string::npos && Clock::now() < end) {
    shown += read_all();
  }
  EXPECT_NE(shown.find("the last one"), std::string::npos);
}

}  // namespace
}  // namespace kit
