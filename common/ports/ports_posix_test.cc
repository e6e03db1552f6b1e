// The POSIX ports on real pseudo-terminal pairs: the test holds the master
// side as the far end of the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/console/console.h"
#include "common/platform.h"
#include "common/ports/ports.h"
#include "common/ports/termios2_posix.h"

namespace kit {

std::unique_ptr<Console> make_console_on(int in_fd, int out_fd);

namespace {

using namespace dcbflag;
using Ms = std::chrono::milliseconds;

long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start).count();
}

// A link to the line in a folder of the test's own, as a udev name
// (/dev/serial/by-id/...) stands for a device; the link and the folder go at
// the end. path is empty when they could not be made.
struct TempLink {
  char dir[24] = "/tmp/kitports.XXXXXX";
  std::string path;
  TempLink(const std::string& target, const char* name) {
    if (mkdtemp(dir) == nullptr) return;
    path = std::string(dir) + "/" + name;
    if (symlink(target.c_str(), path.c_str()) != 0) path.clear();
  }
  // Points the link at another device in one step, as udev gives a name
  // back to a device that was plugged in again.
  bool move_to(const char* target) const {
    const std::string temp = path + ".new";
    return symlink(target, temp.c_str()) == 0 && rename(temp.c_str(), path.c_str()) == 0;
  }
  ~TempLink() {
    if (!path.empty()) unlink(path.c_str());
    rmdir(dir);
  }
  TempLink(const TempLink&) = delete;
  TempLink& operator=(const TempLink&) = delete;
};

class PtyPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[128];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    name_ = name;
    ports_ = make_ports();
  }
  void TearDown() override {
    for (PortHandle h : opened_) ports_->close(h);
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }

  PortHandle open_port(Access access = Access::ReadWrite) {
    const PortHandle h = ports_->open(name_, access);
    if (h != kInvalidPort) opened_.push_back(h);
    return h;
  }
  // Opens the port by name with XON/XOFF on (and the rate, unless 0) and a
  // 150 ms read time-out; d is the block as set.
  void open_with_xon_xoff(const std::string& name, Access access, std::uint32_t baud, PortHandle& h,
                          DCB& d) {
    h = ports_->open(name, access);
    ASSERT_NE(h, kInvalidPort);
    opened_.push_back(h);
    ASSERT_TRUE(ports_->get_state(h, d));
    if (baud != 0) d.BaudRate = baud;
    d.Flags |= fOutX;
    ASSERT_TRUE(ports_->set_state(h, d));
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant = 150;
    ASSERT_TRUE(ports_->set_timeouts(h, t));
  }

  void close_port(PortHandle h) {
    ports_->close(h);
    std::erase(opened_, h);
  }

  // The port in raw 8N1 at 9600, as the programs leave it.
  PortHandle open_raw(std::uint32_t read_timeout_ms = 100) {
    const PortHandle h = open_port();
    EXPECT_NE(h, kInvalidPort);
    DCB d{};
    EXPECT_TRUE(ports_->get_state(h, d));
    d.BaudRate = 9600;
    d.ByteSize = 8;
    d.Parity = 0;
    d.StopBits = 0;
    EXPECT_TRUE(ports_->set_state(h, d));
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant = read_timeout_ms;
    EXPECT_TRUE(ports_->set_timeouts(h, t));
    return h;
  }

  // Reads what the far end receives, waiting up to 1 s for n bytes.
  std::string master_read(std::size_t n) {
    std::string got;
    const auto start = std::chrono::steady_clock::now();
    while (got.size() < n && ms_since(start) < 1000) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t k = ::read(master_, buf, sizeof buf);
      if (k > 0) got.append(buf, k);
    }
    return got;
  }

  void master_write(const std::string& s) {
    ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }

  std::string lock_path() const { return "/run/lock/LCK.." + name_.substr(name_.rfind('/') + 1); }

  int master_ = -1;
  int slave_ = -1;
  std::string name_;
  std::unique_ptr<Ports> ports_;
  std::vector<PortHandle> opened_;
};

TEST_F(PtyPorts, RatesReadBackExactly) {
  const PortHandle h = open_raw();
  for (std::uint32_t rate : {300u, 4800u, 9600u, 115200u, 921600u, 12345u, 250000u, 3000000u}) {
    DCB d{};
    ASSERT_TRUE(ports_->get_state(h, d));
    d.BaudRate = rate;
    EXPECT_TRUE(ports_->set_state(h, d)) << rate;
    DCB back{};
    ASSERT_TRUE(ports_->get_state(h, back));
    EXPECT_EQ(back.BaudRate, rate);
  }
}

TEST_F(PtyPorts, FramesAPseudoTerminalTakesOrRefuses) {
  const PortHandle h = open_raw();
  struct Case {
    std::uint8_t size, parity, stop;
    bool taken;
  };
  // A pseudo-terminal forces 8 data bits and no parity.
  const Case cases[] = {
      {8, 0, 0, true},  {8, 0, 2, true},  {7, 0, 0, false}, {8, 2, 0, false},
      {8, 1, 0, false}, {8, 3, 0, false}, {8, 4, 0, false}, {5, 0, 1, false},
      {8, 0, 1, false}, {9, 0, 0, false}, {8, 5, 0, false}, {8, 0, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.size) << "/" << int(c.parity) << "/" << int(c.stop));
    DCB d{};
    ASSERT_TRUE(ports_->get_state(h, d));
    d.ByteSize = c.size;
    d.Parity = c.parity;
    d.StopBits = c.stop;
    EXPECT_EQ(ports_->set_state(h, d), c.taken);
    DCB back{};
    ASSERT_TRUE(ports_->get_state(h, back));
    EXPECT_EQ(back.ByteSize, 8);
    EXPECT_EQ(back.Parity, 0);
    if (c.taken) {
      EXPECT_EQ(back.StopBits, c.stop);
    }
  }
}

TEST_F(PtyPorts, RefusedRateZero) {
  const PortHandle h = open_raw();
  DCB d{};
  ASSERT_TRUE(ports_->get_state(h, d));
  d.BaudRate = 0;
  EXPECT_FALSE(ports_->set_state(h, d));
  ASSERT_TRUE(ports_->get_state(h, d));
  EXPECT_EQ(d.BaudRate, 9600u);
}

TEST_F(PtyPorts, FlowControlAndShadowFieldsRoundTrip) {
  const PortHandle h = open_raw();
  struct Case {
    std::uint32_t flags;
    std::uint32_t back;
  };
  const std::uint32_t rts_hs = kRtsControlHandshake << kRtsControlShift;
  const Case cases[] = {
      {fBinary | fOutX, fBinary | fOutX},
      {fBinary | fInX, fBinary | fInX},
      {fBinary | fOutX | fInX | fParity, fBinary | fOutX | fInX | fParity},
      {fBinary | fOutxCtsFlow | rts_hs, fBinary | fOutxCtsFlow | rts_hs},
      {fBinary | rts_hs, fBinary | fOutxCtsFlow | rts_hs},
      // Kept for the port although termios has no place for them.
      {fBinary | (2u << kDtrControlShift) | fOutxDsrFlow | fDsrSensitivity | fTXContinueOnXoff |
           fErrorChar | fNull | fAbortOnError | (kRtsControlToggle << kRtsControlShift),
       fBinary | (2u << kDtrControlShift) | fOutxDsrFlow | fDsrSensitivity | fTXContinueOnXoff |
           fErrorChar | fNull | fAbortOnError | (kRtsControlToggle << kRtsControlShift)},
      {0, fBinary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    DCB d{};
    ASSERT_TRUE(ports_->get_state(h, d));
    d.Flags = c.flags;
    d.XonLim = 100;
    ASSERT_TRUE(ports_->set_state(h, d));
    DCB back{};
    ASSERT_TRUE(ports_->get_state(h, back));
    EXPECT_EQ(back.Flags, c.back);
    EXPECT_EQ(back.XonLim, 100);
    EXPECT_EQ(back.DCBlength, sizeof(DCB));
    EXPECT_EQ(back.XonChar, 0x11);
    EXPECT_EQ(back.XoffChar, 0x13);
  }
}

TEST_F(PtyPorts, FreshPortReadsBackAsADriverGivesIt) {
  const PortHandle h = open_port();
  ASSERT_NE(h, kInvalidPort);
  DCB d{};
  ASSERT_TRUE(ports_->get_state(h, d));
  EXPECT_EQ(d.DCBlength, sizeof(DCB));
  EXPECT_EQ(d.BaudRate, 38400u);  // a new pseudo-terminal's rate
  EXPECT_EQ(d.ByteSize, 8);
  EXPECT_EQ(d.Parity, 0);
  EXPECT_EQ(d.StopBits, 0);
  EXPECT_EQ(d.Flags & fBinary, fBinary);
  EXPECT_EQ((d.Flags & fDtrControlMask) >> kDtrControlShift, 1u);
  EXPECT_EQ((d.Flags & fRtsControlMask) >> kRtsControlShift, kRtsControlEnable);
}

TEST_F(PtyPorts, TimeoutsAreKeptAndReadBack) {
  const PortHandle h = open_port();
  COMMTIMEOUTS t{1, 2, 1000, 4, 5};
  EXPECT_TRUE(ports_->set_timeouts(h, t));
  COMMTIMEOUTS back{};
  EXPECT_TRUE(ports_->get_timeouts(h, back));
  EXPECT_EQ(back.ReadIntervalTimeout, 1u);
  EXPECT_EQ(back.ReadTotalTimeoutMultiplier, 2u);
  EXPECT_EQ(back.ReadTotalTimeoutConstant, 1000u);
  EXPECT_EQ(back.WriteTotalTimeoutMultiplier, 4u);
  EXPECT_EQ(back.WriteTotalTimeoutConstant, 5u);
  EXPECT_FALSE(ports_->set_timeouts(12345, t));
}

TEST_F(PtyPorts, ReadTimesOutOnASilentLine) {
  const PortHandle h = open_raw(100);
  std::uint8_t b = 0;
  std::uint32_t got = 99;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ports_->read(h, &b, 1, got));
  const long long took = ms_since(start);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(took, 95);
  EXPECT_LT(took, 600);
}

TEST_F(PtyPorts, ReadWithIntervalMaxReturnsAtOnce) {
  const PortHandle h = open_raw();
  COMMTIMEOUTS t{0xFFFFFFFFu, 0, 0, 0, 0};
  ASSERT_TRUE(ports_->set_timeouts(h, t));
  std::uint8_t b = 0;
  std::uint32_t got = 99;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ports_->read(h, &b, 1, got));
  EXPECT_EQ(got, 0u);
  // Against the waits a wrong reading would give (a second's pause, a wait
  // for a byte), with room for a busy machine's scheduling.
  EXPECT_LT(ms_since(start), 500);
}

TEST_F(PtyPorts, ReadTakesABatchAndOneByteAtATime) {
  const PortHandle h = open_raw(1000);
  master_write("hello world");
  std::uint8_t buf[64];
  std::uint32_t got = 0;
  std::string all;
  // The first read may come as soon as the first bytes are there.
  while (all.size() < 11) {
    ASSERT_TRUE(ports_->read(h, buf, sizeof buf, got));
    ASSERT_GT(got, 0u);
    all.append(reinterpret_cast<char*>(buf), got);
  }
  EXPECT_EQ(all, "hello world");

  master_write("xyz");
  all.clear();
  while (all.size() < 3) {
    ASSERT_TRUE(ports_->read(h, buf, 1, got));
    ASSERT_EQ(got, 1u);
    all += static_cast<char>(buf[0]);
  }
  EXPECT_EQ(all, "xyz");
}

TEST_F(PtyPorts, BytesPassUnchanged) {
  const PortHandle h = open_raw(1000);
  std::string bytes;
  // XON/XOFF left out: with fOutX they would be flow control.
  for (int i = 0; i < 256; ++i) {
    if (i != 0x11 && i != 0x13) bytes += static_cast<char>(i);
  }
  master_write(bytes);
  std::string all;
  std::uint8_t buf[512];
  std::uint32_t got = 0;
  while (all.size() < bytes.size()) {
    ASSERT_TRUE(ports_->read(h, buf, sizeof buf, got));
    ASSERT_GT(got, 0u);
    all.append(reinterpret_cast<char*>(buf), got);
  }
  EXPECT_EQ(all, bytes);

  std::uint32_t written = 0;
  ASSERT_TRUE(ports_->write(h, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            static_cast<std::uint32_t>(bytes.size()), written, kWaitForever));
  EXPECT_EQ(written, bytes.size());
  EXPECT_EQ(master_read(bytes.size()), bytes);
}

TEST_F(PtyPorts, BoundedWriteToALineNobodyReadsReturnsInTime) {
  // A bound of 0 takes what the line takes at once.
  for (const std::uint32_t bound : {200u, 0u}) {
    SCOPED_TRACE(bound);
    const PortHandle h = open_raw();
    std::vector<std::uint8_t> block(256 * 1024, 'a');
    std::uint32_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        ports_->write(h, block.data(), static_cast<std::uint32_t>(block.size()), written, bound));
    const long long took = ms_since(start);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, block.size());
    EXPECT_GE(took, static_cast<long long>(bound) - 10);
    EXPECT_LT(took, bound + 800);
    close_port(h);
    tcflush(master_, TCIFLUSH);
  }
}

// A Linux device (and a fresh pseudo-terminal) starts cooked: IXON, ICRNL,
// OPOST, ICANON. The port opens as a Windows port does: raw, no flow control,
// so that a block filled from it asks for none either.
TEST_F(PtyPorts, FreshPortOpensRawWithoutFlowControl) {
  termios before{};
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  ASSERT_TRUE(before.c_iflag & IXON) << "the pseudo-terminal did not start cooked";
  const PortHandle h = open_port();
  ASSERT_NE(h, kInvalidPort);
  DCB d{};
  ASSERT_TRUE(ports_->get_state(h, d));
  EXPECT_EQ(d.Flags & (fOutX | fInX | fOutxCtsFlow), 0u);
  termios now{};
  ASSERT_EQ(tcgetattr(slave_, &now), 0);
  EXPECT_EQ(now.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(now.c_oflag & OPOST, 0u);
  EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(now.c_cflag & CRTSCTS, 0u);

  // The programs change only the rate and the framing: XON, XOFF and CR pass
  // as data, and an XOFF from the far end stalls nothing.
  d.BaudRate = 9600;
  ASSERT_TRUE(ports_->set_state(h, d));
  COMMTIMEOUTS t{};
  t.ReadTotalTimeoutConstant = 1000;
  ASSERT_TRUE(ports_->set_timeouts(h, t));
  master_write(std::string("\x11\x13\r\x03\x1a", 5));
  std::string all;
  std::uint8_t buf[16];
  while (all.size() < 5) {
    std::uint32_t got = 0;
    ASSERT_TRUE(ports_->read(h, buf, sizeof buf, got));
    ASSERT_GT(got, 0u);
    all.append(reinterpret_cast<char*>(buf), got);
  }
  EXPECT_EQ(all, std::string("\x11\x13\r\x03\x1a", 5));
  const std::string msg = "after XOFF\r\n";
  std::uint32_t written = 0;
  EXPECT_TRUE(ports_->write(h, reinterpret_cast<const std::uint8_t*>(msg.data()),
                            static_cast<std::uint32_t>(msg.size()), written, 500));
  EXPECT_EQ(master_read(msg.size()), msg);
}

TEST_F(PtyPorts, StandardRatesReadBackThroughTermiosOthersThroughTermios2) {
  constexpr speed_t kBother = 0010000;  // the kernel's BOTHER, which glibc reports
  const PortHandle h = open_raw();
  struct Case {
    std::uint32_t rate;
    speed_t code;  // what tcgetattr (and so stty) shows
  };
  for (const Case& c : {Case{9600, B9600}, Case{4800, B4800}, Case{115200, B115200},
                        Case{921600, B921600}, Case{12345, kBother}}) {
    SCOPED_TRACE(c.rate);
    DCB d{};
    ASSERT_TRUE(ports_->get_state(h, d));
    d.BaudRate = c.rate;
    ASSERT_TRUE(ports_->set_state(h, d));
    termios t{};
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.code);
    LineSettings line;
    ASSERT_TRUE(line_get(slave_, line));
    EXPECT_EQ(line.ospeed, c.rate);
  }
}

// A returned write(2) has only queued its bytes; the closing purge lets them
// reach the far end. On a pseudo-terminal TCOFLUSH would discard what the far
// end has not read yet.
TEST_F(PtyPorts, ClosingPurgeKeepsWhatWasWritten) {
  const PortHandle h = open_raw();
  std::string data(8000, 'w');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::uint32_t written = 0;
  ASSERT_TRUE(ports_->write(h, reinterpret_cast<const std::uint8_t*>(data.data()),
                            static_cast<std::uint32_t>(data.size()), written, 1000));
  ASSERT_EQ(written, data.size());
  EXPECT_TRUE(ports_->purge(h, kPurgeTxRx));
  close_port(h);
  EXPECT_EQ(master_read(data.size()), data);
}

// A line that hangs up (an unplugged adapter) is let go; when its device path
// opens again (here a link moved to a new pseudo-terminal, as a udev name comes
// back) the port is reopened under the same handle with its settings, line
// control and time-outs.
TEST_F(PtyPorts, VanishedPortComesBackWithItsSettings) {
  const TempLink link(name_, "ttyUSB0");
  ASSERT_FALSE(link.path.empty());
  PortHandle h = kInvalidPort;
  DCB d{};
  ASSERT_NO_FATAL_FAILURE(open_with_xon_xoff(link.path, Access::ReadWrite, 19200, h, d));

  ::close(master_);  // unplugged
  master_ = -1;
  std::uint8_t buf[64];
  for (int i = 0; i < 2; ++i) {
    std::uint32_t got = 99;
    const auto start = std::chrono::steady_clock::now();
    ports_->read(h, buf, sizeof buf, got);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(ms_since(start), 140) << "read " << i << " came back at once";
  }
  // The device is let go, so that it can come back under its name.
  char target[PATH_MAX] = {};
  ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(h)).c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
  const bool locks = access("/run/lock", W_OK) == 0;
  if (locks) {
    EXPECT_NE(access(lock_path().c_str(), F_OK), 0) << "the gone device stays locked";
  }

  // Plugged in again.
  int master2 = -1;
  int slave2 = -1;
  char name2[128];
  ASSERT_EQ(openpty(&master2, &slave2, name2, nullptr, nullptr), 0);
  termios fresh{};
  ASSERT_EQ(tcgetattr(slave2, &fresh), 0);
  fresh.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // what comes before the reopen is not echoed
  ASSERT_EQ(tcsetattr(slave2, TCSANOW, &fresh), 0);
  ASSERT_TRUE(link.move_to(name2));
  ASSERT_EQ(::write(master2, "back", 4), 4);
  std::string all;
  const auto start = std::chrono::steady_clock::now();
  while (all.size() < 4 && ms_since(start) < 3000) {
    std::uint32_t got = 0;
    ports_->read(h, buf, sizeof buf, got);
    all.append(reinterpret_cast<char*>(buf), got);
  }
  EXPECT_EQ(all, "back");
  const std::string lock2 = std::string("/run/lock/LCK..") + (std::strrchr(name2, '/') + 1);
  if (locks) {
    EXPECT_EQ(access(lock2.c_str(), F_OK), 0) << "the device came back unlocked";
  }
  termios now{};
  ASSERT_EQ(tcgetattr(slave2, &now), 0);
  EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B19200));
  EXPECT_TRUE(now.c_iflag & IXON);
  EXPECT_EQ(now.c_lflag & ICANON, 0u);
  std::uint32_t got = 99;
  const auto quiet = std::chrono::steady_clock::now();
  ports_->read(h, buf, sizeof buf, got);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(ms_since(quiet), 140);
  EXPECT_LT(ms_since(quiet), 1000);
  const std::string out = "out";
  std::uint32_t written = 0;
  EXPECT_TRUE(ports_->write(h, reinterpret_cast<const std::uint8_t*>(out.data()), 3, written, 500));
  char reply[8] = {};
  pollfd p{master2, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_EQ(::read(master2, reply, sizeof reply), 3);
  EXPECT_STREQ(reply, "out");

  close_port(h);
  if (locks) {
    EXPECT_NE(access(lock2.c_str(), F_OK), 0);
  }
  ::close(master2);
  ::close(slave2);
}

// Keys typed while a loop waits in a port read are taken as they arrive: an ESC
// followed by another key a while later is two keys, not Alt with that key.
// The read still waits out its time-out.
TEST_F(PtyPorts, KeysTypedDuringAReadKeepTheirTiming) {
  int kb_master = -1;
  int kb_slave = -1;
  ASSERT_EQ(openpty(&kb_master, &kb_slave, nullptr, nullptr, nullptr), 0);
  {
    auto console = make_console_on(kb_slave, kb_slave);
    const PortHandle h = open_raw(800);
    std::thread typist([&] {
      std::this_thread::sleep_for(Ms(100));
      (void)!::write(kb_master, "\x1b", 1);
      std::this_thread::sleep_for(Ms(300));
      (void)!::write(kb_master, "x", 1);
    });
    std::uint8_t b = 0;
    std::uint32_t got = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ports_->read(h, &b, 1, got));
    EXPECT_GE(ms_since(start), 780) << "a key ended the read";
    typist.join();
    EXPECT_EQ(got, 0u);
    ASSERT_TRUE(console->key_test());
    EXPECT_EQ(console->key_read(), 27);
    EXPECT_EQ(console->key_read(), 'x');
  }
  ::close(kb_master);
  ::close(kb_slave);
}

// A signal that ends the program removes its lock files too.
TEST_F(PtyPorts, FatalSignalRemovesTheLockFiles) {
  if (access("/run/lock", W_OK) != 0) GTEST_SKIP() << "no writable /run/lock";
  int kb_master = -1;
  int kb_slave = -1;
  ASSERT_EQ(openpty(&kb_master, &kb_slave, nullptr, nullptr, nullptr), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The console installs the signal handling that ends the program.
    [[maybe_unused]] const auto console = make_console_on(kb_slave, kb_slave);
    auto ports = make_ports();
    const bool opened = ports->open(name_, Access::Write) != kInvalidPort;
    (void)!::write(ready[1], opened ? "o" : "f", 1);
    pause();
    _exit(3);
  }
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  EXPECT_EQ(r, 'o');
  EXPECT_EQ(access(lock_path().c_str(), F_OK), 0);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_NE(access(lock_path().c_str(), F_OK), 0) << "lock file left behind";
  unlink(lock_path().c_str());
  for (int fd : {ready[0], ready[1], kb_master, kb_slave}) ::close(fd);
}

TEST_F(PtyPorts, PurgeDiscardsWaitingInput) {
  const PortHandle h = open_raw(100);
  master_write("stale bytes");
  usleep(50 * 1000);  // the pseudo-terminal passes them on asynchronously
  EXPECT_TRUE(ports_->purge(h, kPurgeTxRx));
  std::uint8_t buf[64];
  std::uint32_t got = 99;
  ports_->read(h, buf, sizeof buf, got);
  EXPECT_EQ(got, 0u);
}

TEST_F(PtyPorts, LineControlIsRefusedByAPseudoTerminal) {
  const PortHandle h = open_raw();
  EXPECT_FALSE(ports_->escape(h, Escape::SetRts));
  EXPECT_FALSE(ports_->escape(h, Escape::ClrDtr));
}

TEST_F(PtyPorts, HungUpLineWaitsOutTheTimeout) {
  const PortHandle h = open_raw(150);
  ::close(master_);
  master_ = -1;
  std::uint8_t buf[16];
  for (int i = 0; i < 2; ++i) {
    std::uint32_t got = 99;
    const auto start = std::chrono::steady_clock::now();
    ports_->read(h, buf, sizeof buf, got);
    const long long took = ms_since(start);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(took, 140) << "read " << i << " came back at once";
    EXPECT_LT(took, 1000);
  }
  // The block keeps what it held when the line cannot be read back.
  DCB d{};
  d.BaudRate = 777;
  EXPECT_FALSE(ports_->get_state(h, d));
  EXPECT_EQ(d.BaudRate, 777u);
  std::uint32_t written = 99;
  const std::uint8_t byte = 'x';
  EXPECT_FALSE(ports_->write(h, &byte, 1, written, kWaitForever));
}

void on_alarm(int) {}

TEST_F(PtyPorts, SignalEndsAReadAtOnce) {
  const PortHandle h = open_raw(5000);
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = on_alarm;  // no SA_RESTART
  sigaction(SIGALRM, &sa, &old);
  itimerval timer{};
  timer.it_value.tv_usec = 100 * 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  std::uint8_t b = 0;
  std::uint32_t got = 99;
  const auto start = std::chrono::steady_clock::now();
  ports_->read(h, &b, 1, got);
  const long long took = ms_since(start);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(got, 0u);
  EXPECT_LT(took, 2000);
}

TEST_F(PtyPorts, OpenIsExclusiveAlsoThroughALink) {
  const PortHandle h = open_port(Access::Read);
  ASSERT_NE(h, kInvalidPort);
  EXPECT_EQ(ports_->open(name_, Access::Write), kInvalidPort);
  // A second Ports stands for a second program.
  auto other = make_ports();
  EXPECT_EQ(other->open(name_, Access::ReadWrite), kInvalidPort);

  const TempLink link(name_, "ttyLINK");
  ASSERT_FALSE(link.path.empty());
  EXPECT_EQ(other->open(link.path, Access::ReadWrite), kInvalidPort);

  close_port(h);
  const PortHandle again = other->open(link.path, Access::ReadWrite);
  EXPECT_NE(again, kInvalidPort);
  other->close(again);
}

TEST_F(PtyPorts, LockFileHoldsThePidAndGoesAtClose) {
  if (access("/run/lock", W_OK) != 0) GTEST_SKIP() << "no writable /run/lock";
  const PortHandle h = open_port();
  ASSERT_NE(h, kInvalidPort);
  std::ifstream in(lock_path());
  std::stringstream text;
  text << in.rdbuf();
  char expected[16];
  std::snprintf(expected, sizeof expected, "%10d\n", static_cast<int>(getpid()));
  EXPECT_EQ(text.str(), expected);
  close_port(h);
  EXPECT_NE(access(lock_path().c_str(), F_OK), 0);
}

// An ending that closes nothing leaves the port to the system; its lock file
// goes with the ports object, the device stays held until the process ends.
TEST_F(PtyPorts, EndingWithoutCloseRemovesOnlyTheLockFile) {
  if (access("/run/lock", W_OK) != 0) GTEST_SKIP() << "no writable /run/lock";
  auto program = make_ports();
  const PortHandle h = program->open(name_, Access::Read);
  ASSERT_NE(h, kInvalidPort);
  EXPECT_EQ(access(lock_path().c_str(), F_OK), 0);
  program.reset();
  EXPECT_NE(access(lock_path().c_str(), F_OK), 0);
  EXPECT_EQ(ports_->open(name_, Access::Read), kInvalidPort);
  ::close(static_cast<int>(h));  // the handle is the descriptor: what process exit does
  EXPECT_NE(open_port(), kInvalidPort);
}

TEST_F(PtyPorts, StaleLockIsTakenOverLiveLockRefuses) {
  if (access("/run/lock", W_OK) != 0) GTEST_SKIP() << "no writable /run/lock";
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  auto write_lock = [&](pid_t pid) {
    std::ofstream out(lock_path());
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    out << text;
  };

  write_lock(child);  // gone
  const PortHandle h = open_port();
  EXPECT_NE(h, kInvalidPort);
  close_port(h);

  write_lock(getppid());  // a running process
  EXPECT_EQ(open_port(), kInvalidPort);
  unlink(lock_path().c_str());
  EXPECT_NE(open_port(), kInvalidPort);
}

TEST_F(PtyPorts, OnlyTerminalsOpen) {
  EXPECT_EQ(ports_->open("/dev/null", Access::ReadWrite), kInvalidPort);
  EXPECT_EQ(ports_->open("/dev/no-such-port", Access::ReadWrite), kInvalidPort);
  EXPECT_EQ(ports_->open("", Access::Read), kInvalidPort);
}

TEST_F(PtyPorts, WriteOnlyPortIsConfiguredAndWritten) {
  const PortHandle h = open_port(Access::Write);
  ASSERT_NE(h, kInvalidPort);
  DCB d{};
  ASSERT_TRUE(ports_->get_state(h, d));
  d.BaudRate = 19200;
  d.ByteSize = 8;
  EXPECT_TRUE(ports_->set_state(h, d));
  const std::string msg = "message\r\n";
  std::uint32_t written = 0;
  EXPECT_TRUE(ports_->write(h, reinterpret_cast<const std::uint8_t*>(msg.data()),
                            static_cast<std::uint32_t>(msg.size()), written, kWaitForever));
  EXPECT_EQ(master_read(msg.size()), msg);
}

// A port opened for reading only does XON/XOFF output flow control itself: the
// line keeps IXON off (the kernel's raw fast path), the two characters never
// reach the reader, every other byte does, in order, across batch boundaries,
// and the block reads back as it was set.
TEST_F(PtyPorts, ReadOnlyPortDropsXonXoffItselfWithIxonOffOnTheLine) {
  const PortHandle h = open_port(Access::Read);
  ASSERT_NE(h, kInvalidPort);
  DCB d{};
  ASSERT_TRUE(ports_->get_state(h, d));
  d.BaudRate = 115200;
  d.ByteSize = 8;
  d.Flags |= fOutX;
  ASSERT_TRUE(ports_->set_state(h, d));
  COMMTIMEOUTS t{};
  t.ReadTotalTimeoutConstant = 200;
  ASSERT_TRUE(ports_->set_timeouts(h, t));
  DCB back{};
  ASSERT_TRUE(ports_->get_state(h, back));
  EXPECT_EQ(back.Flags & fOutX, fOutX);
  EXPECT_EQ(back.XonChar, 0x11);
  EXPECT_EQ(back.XoffChar, 0x13);
  termios line{};
  ASSERT_EQ(tcgetattr(slave_, &line), 0);
  EXPECT_EQ(line.c_iflag & IXON, 0u);

  // Flow characters alone, in runs, at the start and end of the kernel's
  // 4095-byte reads, and every other byte value.
  std::string sent;
  for (int i = 0; sent.size() < 20000; ++i) {
    const int k = i % 997;
    if (k < 3 || (sent.size() + 1) % 4095 == 0 || sent.size() % 4095 == 0) {
      sent += static_cast<char>(i % 2 ? 0x11 : 0x13);
    } else {
      sent += static_cast<char>(i % 256);
    }
  }
  std::string want;
  for (char c : sent) {
    if (c != 0x11 && c != 0x13) want += c;
  }
  std::string all;
  std::thread feeder([&] {
    for (std::size_t at = 0; at < sent.size();) {
      const ssize_t k =
          ::write(master_, sent.data() + at, std::min<std::size_t>(1500, sent.size() - at));
      if (k > 0) at += static_cast<std::size_t>(k);
    }
  });
  std::uint8_t buf[4095];
  const std::uint32_t sizes[] = {4095, 7, 1, 600};
  for (int i = 0; all.size() < want.size(); ++i) {
    std::uint32_t got = 0;
    ASSERT_TRUE(ports_->read(h, buf, sizes[i % 4], got));
    if (got == 0) break;  // a time-out: something went missing
    all.append(reinterpret_cast<char*>(buf), got);
  }
  feeder.join();
  EXPECT_TRUE(all == want) << all.size() << " of " << want.size();

  // A batch of flow characters alone is no byte: the read waits on for one.
  master_write("\x11\x13\x11");
  std::uint32_t got = 99;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ports_->read(h, buf, sizeof buf, got));
  EXPECT_EQ(got, 0u);
  EXPECT_GE(ms_since(start), 190);
}

// A read-only port that comes back after it vanished does XON/XOFF itself again.
TEST_F(PtyPorts, RevivedReadOnlyPortStillDropsXonXoffItself) {
  const TempLink link(name_, "ttyUSB0");
  ASSERT_FALSE(link.path.empty());
  PortHandle h = kInvalidPort;
  DCB d{};
  ASSERT_NO_FATAL_FAILURE(open_with_xon_xoff(link.path, Access::Read, 0, h, d));
  ::close(master_);  // unplugged
  master_ = -1;
  std::uint8_t buf[64];
  std::uint32_t got = 99;
  ports_->read(h, buf, sizeof buf, got);
  EXPECT_EQ(got, 0u);

  int master2 = -1;
  int slave2 = -1;
  char name2[128];
  ASSERT_EQ(openpty(&master2, &slave2, name2, nullptr, nullptr), 0);
  ASSERT_TRUE(link.move_to(name2));
  std::string all;
  const auto start = std::chrono::steady_clock::now();
  bool sent = false;
  while (all.size() < 3 && ms_since(start) < 3000) {
    ports_->read(h, buf, sizeof buf, got);
    all.append(reinterpret_cast<char*>(buf), got);
    termios now{};
    // Sent once the port is back raw (before that the fresh line would echo).
    if (!sent && tcgetattr(slave2, &now) == 0 && !(now.c_lflag & ICANON)) {
      ASSERT_EQ(::write(master2,
                        "a\x11"
                        "b\x13"
                        "c",
                        5),
                5);
      sent = true;
    }
  }
  EXPECT_EQ(all, "abc");
  termios now{};
  ASSERT_EQ(tcgetattr(slave2, &now), 0);
  EXPECT_EQ(now.c_iflag & IXON, 0u);
  DCB back{};
  ASSERT_TRUE(ports_->get_state(h, back));
  EXPECT_EQ(back.Flags & fOutX, fOutX);
  close_port(h);
  ::close(master2);
  ::close(slave2);
}

// A port opened for reading and writing keeps the kernel's IXON: a received
// XOFF must hold its output.
TEST_F(PtyPorts, ReadWritePortKeepsIxonOnTheLine) {
  const PortHandle h = open_raw();
  DCB d{};
  ASSERT_TRUE(ports_->get_state(h, d));
  d.Flags |= fOutX;
  ASSERT_TRUE(ports_->set_state(h, d));
  termios line{};
  ASSERT_EQ(tcgetattr(slave_, &line), 0);
  EXPECT_NE(line.c_iflag & IXON, 0u);
}

// The read that also waits for an output port's room: bytes on the input end
// it with the bytes, room on the output ends it with writable, and with
// neither it waits out the read time-out. The output line is held by an XOFF
// from its far end (XON/XOFF on): a held line has no room at all. A line held
// by full buffers instead is no fixture: a pty's kernel worker, run late on a
// busy machine, moves buffered bytes on after a write was refused and makes
// room again without waking anyone.
TEST_F(PtyPorts, ReadOrWritableWaitsOnBothPorts) {
  const PortHandle in = open_raw(300);
  int out_master = -1;
  int out_slave = -1;
  char out_name[128];
  ASSERT_EQ(openpty(&out_master, &out_slave, out_name, nullptr, nullptr), 0);
  const PortHandle out = ports_->open(out_name, Access::Write);
  ASSERT_NE(out, kInvalidPort);
  opened_.push_back(out);
  DCB d{};
  ASSERT_TRUE(ports_->get_state(out, d));
  d.Flags |= fOutX;
  ASSERT_TRUE(ports_->set_state(out, d));
  // The XOFF holds the line once the kernel has passed it on (a worker
  // thread, so it is awaited).
  ASSERT_EQ(::write(out_master, "\x13", 1), 1);
  const auto has_room = [&] {
    pollfd p{out_slave, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
  };
  for (int i = 0; i < 5000 && has_room(); ++i) std::this_thread::sleep_for(Ms(1));
  ASSERT_FALSE(has_room());

  std::uint8_t buf[64];
  std::uint32_t got = 99;
  bool writable = true;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ports_->read_or_writable(in, buf, sizeof buf, got, out, writable));
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(writable);
  EXPECT_GE(ms_since(start), 290);

  // From here a long read time-out: what ends each wait is the event, which
  // a late worker or thread on a busy machine may delay but not replace.
  COMMTIMEOUTS t{};
  t.ReadTotalTimeoutConstant = 10000;
  ASSERT_TRUE(ports_->set_timeouts(in, t));
  master_write("in");
  ASSERT_TRUE(ports_->read_or_writable(in, buf, sizeof buf, got, out, writable));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "in");
  EXPECT_FALSE(writable);

  // The far end lets the line go after 100 ms: room.
  std::thread far_end([&] {
    std::this_thread::sleep_for(Ms(100));
    EXPECT_EQ(::write(out_master, "\x11", 1), 1);
  });
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ports_->read_or_writable(in, buf, sizeof buf, got, out, writable));
  const long long took = ms_since(start);
  far_end.join();
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(writable);
  EXPECT_GE(took, 90);
  EXPECT_LT(took, 9000);
  std::uint32_t written = 0;
  const std::string block(16, 'x');
  ports_->write(out, reinterpret_cast<const std::uint8_t*>(block.data()), 16, written, 0);
  EXPECT_EQ(written, 16u);
  close_port(out);
  ::close(out_master);
  ::close(out_slave);
}

TEST_F(PtyPorts, ClosedHandleIsRefused) {
  const PortHandle h = open_port();
  close_port(h);
  DCB d{};
  EXPECT_FALSE(ports_->get_state(h, d));
  EXPECT_FALSE(ports_->close(h));
}

}  // namespace
}  // namespace kit
