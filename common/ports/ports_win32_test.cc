// The Windows side of the ports seam on a real COM port: under Wine a COM name
// linked to a pseudo-terminal whose far end loops every byte back
// (tools/with-com-loopback.py sets KIT_TEST_COM; without it these tests skip).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/platform.h"

namespace kit {
namespace {

// Milliseconds on the kit's monotonic clock (Wine's tick count lags on a busy
// machine).
std::int64_t now_ms() {
  static const auto clock = make_clock();
  return clock->mono_ms();
}

std::string test_com() {
  const char* com = std::getenv("KIT_TEST_COM");
  return com ? com : "";
}

const std::uint8_t* bytes(const char* s) {
  return reinterpret_cast<const std::uint8_t*>(s);
}

struct Win32PortsTest : ::testing::Test {
  void SetUp() override {
    if (test_com().empty()) GTEST_SKIP() << "no COM port given (KIT_TEST_COM)";
    h = ports->open(test_com(), Access::ReadWrite);
    ASSERT_NE(h, kInvalidPort) << test_com();
    const COMMTIMEOUTS to{0, 0, 1000, 0, 0};
    ASSERT_TRUE(ports->set_timeouts(h, to));
    // What an earlier test left on the line goes.
    Sleep(300);
    ports->purge(h, kPurgeTxRx);
  }
  void TearDown() override {
    if (h != kInvalidPort) ports->close(h);
  }
  // Reads until n bytes have come or 5 s have passed.
  std::string read_n(std::size_t n) {
    std::string out;
    const ULONGLONG end = GetTickCount64() + 5000;
    std::uint8_t buf[256];
    while (out.size() < n && GetTickCount64() < end) {
      std::uint32_t got = 0;
      ports->read(h, buf, sizeof buf, got);
      out.append(reinterpret_cast<const char*>(buf), got);
    }
    return out;
  }
  std::unique_ptr<Ports> ports = make_ports();
  PortHandle h = kInvalidPort;
};

TEST_F(Win32PortsTest, SettingsAndTimeoutsReadBackAsSet) {
  DCB d;
  ASSERT_TRUE(ports->get_state(h, d));
  EXPECT_EQ(d.DCBlength, 28u);  // the port's own block, as the system fills it
  d.BaudRate = 19200;
  d.StopBits = 2;
  d.Flags = (d.Flags & ~0x3F00u) | 0x0100u;  // the line-control flag adjustment
  ASSERT_TRUE(ports->set_state(h, d));
  DCB back;
  ASSERT_TRUE(ports->get_state(h, back));
  EXPECT_EQ(back.BaudRate, 19200u);
  EXPECT_EQ(back.StopBits, 2);
  // fOutX set, fInX clear. (fRtsControl reads back as RTS_CONTROL_ENABLE
  // under Wine on a pseudo-terminal, whatever was set.)
  EXPECT_EQ(back.Flags & 0x0300u, 0x0100u);

  // A bounded write installs the write fields; the report still shows the
  // read fields and the write fields as the program set them.
  std::uint32_t written = 0;
  ASSERT_TRUE(ports->write(h, bytes("x"), 1, written, 1000));
  EXPECT_EQ(written, 1u);
  COMMTIMEOUTS to{};
  ASSERT_TRUE(ports->get_timeouts(h, to));
  EXPECT_EQ(to.ReadIntervalTimeout, 0u);
  EXPECT_EQ(to.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(to.ReadTotalTimeoutConstant, 1000u);
  EXPECT_EQ(to.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(to.WriteTotalTimeoutConstant, 0u);
}

TEST_F(Win32PortsTest, ReadWaitsOutItsTimeOutThenTakesWhatIsQueuedInOneBatch) {
  std::uint8_t buf[64];
  std::uint32_t got = 99;
  std::int64_t t0 = now_ms();
  EXPECT_TRUE(ports->read(h, buf, sizeof buf, got));
  EXPECT_EQ(got, 0u);
  const std::int64_t waited = now_ms() - t0;
  EXPECT_GE(waited, 900);
  EXPECT_LT(waited, 3000);

  std::uint32_t written = 0;
  ASSERT_TRUE(ports->write(h, bytes("hello world"), 11, written, kWaitForever));
  EXPECT_EQ(written, 11u);
  Sleep(300);  // the echo is back and queued
  t0 = now_ms();
  ASSERT_TRUE(ports->read(h, buf, sizeof buf, got));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "hello world");
  EXPECT_LT(now_ms() - t0, 500);

  // At most len bytes; the rest stays queued for the next read.
  ASSERT_TRUE(ports->write(h, bytes("abcdef"), 6, written, 1000));
  Sleep(300);
  ASSERT_TRUE(ports->read(h, buf, 4, got));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "abcd");
  EXPECT_EQ(read_n(2), "ef");
}

TEST_F(Win32PortsTest, PurgeDiscardsWhatWaits) {
  std::uint32_t written = 0;
  ASSERT_TRUE(ports->write(h, bytes("junk"), 4, written, 1000));
  Sleep(300);
  EXPECT_TRUE(ports->purge(h, kPurgeTxRx));
  std::uint8_t buf[16];
  std::uint32_t got = 99;
  ports->read(h, buf, sizeof buf, got);
  EXPECT_EQ(got, 0u);
}

// Last: the far end stalls and stops answering for the rest of the run.
// The read that also watches an output port's room, here the line itself:
// under Wine its transmit queue always reads empty, so the port shows room
// after the first short slice, long before the read time-out; bytes that come
// end it with the bytes; afterwards a plain read waits the whole time-out
// again and the time-outs read back as the program set them. (Before the
// stalled-line test, after which the far end answers nothing.)
TEST_F(Win32PortsTest, ReadOrWritableEndsOnRoomAndGivesTheTimeoutsBack) {
  std::uint8_t buf[64];
  std::uint32_t got = 99;
  bool writable = false;
  std::int64_t start = now_ms();
  ASSERT_TRUE(ports->read_or_writable(h, buf, sizeof buf, got, h, writable));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(writable);
  EXPECT_LT(now_ms() - start, 500);

  std::uint32_t written = 0;
  ASSERT_TRUE(ports->write(h, bytes("abc"), 3, written, 1000));
  std::string all;
  start = now_ms();
  while (all.size() < 3 && now_ms() - start < 3000) {
    ASSERT_TRUE(ports->read_or_writable(h, buf, sizeof buf, got, h, writable));
    all.append(reinterpret_cast<const char*>(buf), got);
  }
  EXPECT_EQ(all, "abc");

  COMMTIMEOUTS back{};
  ASSERT_TRUE(ports->get_timeouts(h, back));
  EXPECT_EQ(back.ReadTotalTimeoutConstant, 1000u);
  start = now_ms();
  ASSERT_TRUE(ports->read(h, buf, sizeof buf, got));
  EXPECT_EQ(got, 0u);
  EXPECT_GE(now_ms() - start, 950);
}

TEST_F(Win32PortsTest, WritesAreBoundedOnAStalledLine) {
  std::uint32_t written = 0;
  ASSERT_TRUE(ports->write(h, bytes("\x02"), 1, written, 1000));  // stall the far end
  Sleep(300);
  const std::vector<std::uint8_t> big(1 << 20, 'z');
  std::int64_t t0 = now_ms();
  ports->write(h, big.data(), static_cast<std::uint32_t>(big.size()), written, 500);
  std::int64_t took = now_ms() - t0;
  EXPECT_LT(written, big.size());
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 2500);
  // 0: what the port takes at once, without waiting.
  t0 = now_ms();
  ports->write(h, big.data(), static_cast<std::uint32_t>(big.size()), written, 0);
  took = now_ms() - t0;
  EXPECT_LT(written, big.size());
  EXPECT_LT(took, 500);
}

}  // namespace
}  // namespace kit
