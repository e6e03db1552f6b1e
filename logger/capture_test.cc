#include "logger/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "common/testing/test_fakes.h"
#include "logger/plain_writer.h"

namespace kit {
namespace {

using testing::FakeClock;
using testing::FakeConsole;
using testing::RecordingFiles;

// One iteration of the loop as the test scripts it: the keys that are waiting
// when it starts, the bytes its port read brings (none: a time-out) and the
// clocks at that moment.
struct Step {
  std::string keys;
  std::string bytes;
  LocalTime wall;
  std::int64_t mono;
};

// A port whose reads play the script and set the clocks to each step's time,
// the moment the read returns. A read that also waits for the echo port's
// room (read_or_writable) and brings no bytes says the echo port has room when
// its step's time is one of room_at, else it has timed out. Its writes are the forwards to the echo
// port: each takes what echo_takes says (all when it is empty) and lets the time in forward_ms pass
// on the clock, as a forward that waits for the port would.
class ScriptedPorts : public Ports {
 public:
  ScriptedPorts(std::vector<Step> steps, FakeConsole& console, FakeClock& clock)
      : steps_(std::move(steps)), console_(console), clock_(clock) {
    queue_keys(0);
  }
  PortHandle open(const std::string&, Access) override { return 1; }
  bool get_state(PortHandle, DCB&) override { return true; }
  bool set_state(PortHandle, const DCB&) override { return true; }
  bool escape(PortHandle, Escape) override { return true; }
  bool set_timeouts(PortHandle, const COMMTIMEOUTS& t) override {
    read_waits.push_back(t.ReadTotalTimeoutConstant);
    return true;
  }
  bool get_timeouts(PortHandle, COMMTIMEOUTS& t) override {
    t = COMMTIMEOUTS{0, 0, 1000, 0, 0};  // as the port set-up leaves them
    return true;
  }
  bool purge(PortHandle, std::uint32_t) override { return true; }
  bool read(PortHandle, std::uint8_t* buf, std::uint32_t len, std::uint32_t& got) override {
    return play(buf, len, got, false);
  }
  bool read_or_writable(PortHandle, std::uint8_t* buf, std::uint32_t len, std::uint32_t& got,
                        PortHandle, bool& writable) override {
    const bool ok = play(buf, len, got, true);
    writable = got == 0 && room_at.count(clock_.mono) > 0;
    return ok;
  }
  bool play(std::uint8_t* buf, std::uint32_t len, std::uint32_t& got, bool both) {
    got = 0;
    if (next_ >= steps_.size()) {
      // Past the script the operator presses ESC, so a faulty loop cannot run forever.
      console_.keys.push_back(27);
      ++overrun;
      return true;
    }
    Step& s = steps_[next_];
    clock_.wall = s.wall;
    clock_.mono = s.mono;
    got = static_cast<std::uint32_t>(std::min<std::size_t>(len, s.bytes.size()));
    std::memcpy(buf, s.bytes.data(), got);
    asked.push_back(len);
    on_both.push_back(both);
    if (got < s.bytes.size()) {
      // What the read did not take arrives with the next read, at once.
      Step rest = s;
      rest.keys.clear();
      rest.bytes = s.bytes.substr(got);
      steps_.insert(steps_.begin() + static_cast<std::ptrdiff_t>(next_) + 1, rest);
    }
    ++next_;
    queue_keys(next_);
    return true;
  }
  bool write(PortHandle, const std::uint8_t* buf, std::uint32_t len, std::uint32_t& written,
             std::uint32_t max_wait_ms) override {
    written = echo_takes.empty() ? len : std::min(len, echo_takes.front());
    if (!echo_takes.empty()) echo_takes.pop_front();
    if (clock_.mono < echo_held_until) written = 0;
    if (!forward_ms.empty()) {
      clock_.advance(forward_ms.front());
      forward_ms.pop_front();
    }
    forwarded.append(reinterpret_cast<const char*>(buf), written);
    forward_waits.push_back(max_wait_ms);
    return true;
  }
  bool close(PortHandle) override { return true; }

  std::vector<std::uint32_t> asked;
  std::string forwarded;
  std::deque<std::uint32_t> echo_takes;  // how much the echo port takes of each write
  std::deque<std::int64_t> forward_ms;   // how long each write takes
  std::int64_t echo_held_until = 0;      // the echo port takes nothing before
  std::vector<std::uint32_t> forward_waits;
  std::vector<std::uint32_t> read_waits;  // every change of the read time-out
  std::set<std::int64_t> room_at;         // when the echo port shows room
  std::vector<bool> on_both;              // each read: whether it waited on both ports
  int overrun = 0;

 private:
  void queue_keys(std::size_t i) {
    if (i < steps_.size()) {
      for (char k : steps_[i].keys) console_.keys.push_back(static_cast<std::uint8_t>(k));
    }
  }
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  FakeConsole& console_;
  FakeClock& clock_;
};

LocalTime at(int h, int m, int s, int ms, int day = 24) {
  return LocalTime{2019,
                   5,
                   static_cast<std::uint16_t>(day),
                   static_cast<std::uint16_t>(h),
                   static_cast<std::uint16_t>(m),
                   static_cast<std::uint16_t>(s),
                   static_cast<std::uint16_t>(ms)};
}

struct LoopRun {
  // Set before the run: the echo edition's forward and how its port behaves,
  // and how long each log write takes.
  bool echo = false;
  std::deque<std::uint32_t> echo_takes;
  std::deque<std::int64_t> forward_ms;
  std::int64_t echo_held_until = 0;
  std::set<std::int64_t> room_at;
  std::int64_t write_ms = 0;
  // What the run leaves.
  RecordingFiles files;
  FakeConsole console;
  int overrun = 0;
  std::vector<std::uint32_t> asked;
  std::string forwarded;
  std::vector<std::uint32_t> forward_waits;
  std::vector<std::uint32_t> read_waits;
  std::vector<bool> on_both;
  LoopState state;
};

Config base_config() {
  Config cfg;
  cfg.C1 = '[';
  cfg.C2 = ']';
  cfg.EOLCHAR = 13;
  cfg.EOLTIME = 100;
  cfg.BUFSIZE = 4096;
  cfg.INIEXT = ".log";
  cfg.FZ = 'H';
  return cfg;
}

// Runs the loop with the plain edition's writer from the start of logging to
// the shut-down (ENDLOG, then the backlog's hand-over).
void run_loop(LoopRun& r, const Config& cfg, LocalTime start, std::vector<Step> steps) {
  FakeClock clock;
  clock.wall = start;
  clock.mono = 1000000;
  ScriptedPorts ports(std::move(steps), r.console, clock);
  ports.echo_takes = r.echo_takes;
  ports.forward_ms = r.forward_ms;
  ports.echo_held_until = r.echo_held_until;
  ports.room_at = r.room_at;
  r.files.clock = &clock;
  r.files.write_ms = r.write_ms;
  ConsoleStage stage(r.console, kStageCapacity);
  PlainWriter w;
  buffer_setup(w, cfg.BUFSIZE, r.files, stage, Program::Tarvik20170104, "/st/");
  CaptureIo io{r.console, ports, clock, stage};
  ClockFields t;
  const PortHandle echo = r.echo ? 2 : kInvalidPort;
  if (r.echo) {
    ASSERT_TRUE(backlog_setup(r.state.echo));
  }
  start_logging(w, r.state, t, cfg, io);
  capture_loop(w, r.state, t, cfg, io, 1, echo);
  ENDLOG(w);
  hand_over_backlog(ports, echo, r.state.echo);
  r.files.clock = nullptr;
  r.overrun = ports.overrun;
  r.asked = ports.asked;
  r.forwarded = ports.forwarded;
  r.forward_waits = ports.forward_waits;
  r.read_waits = ports.read_waits;
  r.on_both = ports.on_both;
}

// The data bytes of a log whose data hold no '[': every 10-byte header removed.
std::string without_headers(const std::string& log) {
  std::string out;
  for (std::size_t i = 0; i < log.size();) {
    if (log[i] == '[') {
      i += 10;
    } else {
      out += log[i++];
    }
  }
  return out;
}

const std::string kStart = "/st/20190524_090503.log";

TEST(CaptureLoop, FramesLinesByEolByteAndBySilence) {
  // EOLTIME is 100: a gap of 100 ms continues the line, 101 ms starts one.
  LoopRun r;
  const std::int64_t m = 1000000;
  run_loop(r, base_config(), at(9, 5, 3, 42),
           {
               {"", "ab", at(9, 5, 4, 0), m + 500},       // first byte: always a header
               {"", "c", at(9, 5, 4, 100), m + 600},      // gap 100: same line
               {"", "d", at(9, 5, 4, 201), m + 701},      // gap 101: new line
               {"", "e\r\r", at(9, 5, 4, 250), m + 750},  // two EOL bytes: the second a line
               {"", "f", at(9, 5, 4, 260), m + 760},      // after EOL: new line
               {"\x1b", "", at(9, 5, 5, 0), m + 2000},
           });
  EXPECT_EQ(r.files.content[kStart], "[32704000]abc[32704201]de\r[32704250]\r[32704260]f");
  EXPECT_EQ(r.console.out, r.files.content[kStart]);
  EXPECT_EQ(r.overrun, 0);
}

TEST(CaptureLoop, GapComesFromTheMonotonicClock) {
  LoopRun r;
  const std::int64_t m = 1000000;
  run_loop(r, base_config(), at(23, 59, 59, 0),
           {
               {"", "a", at(23, 59, 59, 950), m + 950},
               // The wall clock passes midnight (or is set back): 60 ms of real
               // silence continue the line.
               {"", "b", at(0, 0, 0, 10, 25), m + 1010},
               // Set back by an hour, but 200 ms of real silence start a line.
               {"", "c", at(23, 0, 0, 210), m + 1210},
               {"\x1b", "", at(23, 0, 1, 0), m + 2000},
           });
  EXPECT_EQ(r.files.content["/st/20190524_235959.log"], "[86399950]ab[82800210]c");
}

TEST(CaptureLoop, HourlyRotationBetweenLines) {
  LoopRun r;
  const std::int64_t m = 1000000;
  run_loop(r, base_config(), at(10, 59, 0, 0),
           {
               {"", "x", at(10, 59, 59, 900), m + 500},
               // The line goes on past the hour: it stays whole in the old file.
               {"", "y\r", at(11, 0, 0, 50), m + 560},
               {"", "z\r", at(11, 0, 0, 70), m + 580},
               {"\x1b", "", at(11, 0, 1, 0), m + 2000},
           });
  EXPECT_EQ(r.files.content["/st/20190524_105900.log"], "[39599900]xy\r");
  EXPECT_EQ(r.files.content["/st/20190524_110000.log"], "[39600070]z\r");
}

TEST(CaptureLoop, FirstByteInALaterHourLeavesTheStartFileEmpty) {
  LoopRun r;
  run_loop(r, base_config(), at(10, 30, 0, 0),
           {{"", "a\r", at(11, 2, 3, 4), 1000500}, {"\x1b", "", at(11, 2, 4, 0), 1002000}});
  EXPECT_EQ(r.files.content["/st/20190524_103000.log"], "");
  EXPECT_EQ(r.files.content["/st/20190524_110203.log"], "[39723004]a\r");
}

TEST(CaptureLoop, DailyRotationAndNoneForOtherCodes) {
  for (char fz : {'D', 'h', 'd', '0', ' '}) {
    Config cfg = base_config();
    cfg.FZ = static_cast<std::uint8_t>(fz);
    LoopRun r;
    run_loop(r, cfg, at(23, 0, 0, 0),
             {{"", "a\r", at(23, 30, 0, 0), 1000500},
              {"", "b\r", at(0, 0, 0, 0, 25), 1000600},
              {"\x1b", "", at(0, 0, 1, 0, 25), 1002000}});
    SCOPED_TRACE(fz);
    if (fz == 'D') {
      EXPECT_EQ(r.files.content["/st/20190524_230000.log"], "[84600000]a\r");
      EXPECT_EQ(r.files.content["/st/20190525_000000.log"], "[00000000]b\r");
    } else {
      EXPECT_EQ(r.files.content.size(), 1u);
      EXPECT_EQ(r.files.content["/st/20190524_230000.log"], "[84600000]a\r[00000000]b\r");
    }
  }
}

TEST(CaptureLoop, KeyCActsAtTheLineEndAndNamesByTheLastByte) {
  LoopRun r;
  run_loop(r, base_config(), at(9, 0, 0, 0),
           {
               {"", "ab", at(9, 0, 1, 0), 1000500},
               {"C", "c\rde", at(9, 0, 2, 500), 1000550},  // C mid-line: switch after "\r"
               {"", "f\r", at(9, 0, 3, 0), 1000560},
               {"\x1b", "", at(9, 0, 4, 0), 1002000},
           });
  EXPECT_EQ(r.files.content["/st/20190524_090000.log"], "[32401000]abc\r");
  EXPECT_EQ(r.files.content["/st/20190524_090002.log"], "[32402500]def\r");
}

TEST(CaptureLoop, KeyCTwiceWithinTheSecondContinuesTheFile) {
  LoopRun r;
  run_loop(r, base_config(), at(9, 0, 0, 0),
           {
               {"C", "", at(9, 0, 0, 0), 1000100},  // before the first byte: same name
               {"", "a\r", at(9, 0, 0, 500), 1000500},
               {"C", "", at(9, 0, 0, 600), 1000600},
               {"", "b\r", at(9, 0, 0, 900), 1000900},
               {"\x1b", "", at(9, 0, 1, 0), 1002000},
           });
  EXPECT_EQ(r.files.content.size(), 1u);
  EXPECT_EQ(r.files.content["/st/20190524_090000.log"], "[32400500]a\r[32400900]b\r");
}

TEST(CaptureLoop, SoftExitWaitsForTheLineEnd) {
  LoopRun r;
  run_loop(r, base_config(), at(9, 0, 0, 0),
           {
               {"", "ab", at(9, 0, 1, 0), 1000500},
               {"Q", "c", at(9, 0, 1, 10), 1000510},
               {"", "d\rlost", at(9, 0, 1, 20), 1000520},  // ends right after "\r"
           });
  EXPECT_EQ(r.files.content["/st/20190524_090000.log"], "[32401000]abcd\r");
  EXPECT_EQ(r.overrun, 0);
}

TEST(CaptureLoop, AnotherKeyCancelsAPendingQ) {
  LoopRun r;
  run_loop(r, base_config(), at(9, 0, 0, 0),
           {
               {"", "ab", at(9, 0, 1, 0), 1000500},
               {"Q", "c", at(9, 0, 1, 10), 1000510},
               {"x", "d\r", at(9, 0, 1, 20), 1000520},
               {"", "e\r", at(9, 0, 1, 30), 1000530},
               {"\x1b", "", at(9, 0, 2, 0), 1002000},
           });
  EXPECT_EQ(r.files.content["/st/20190524_090000.log"], "[32401000]abcd\r[32401030]e\r");
}

TEST(CaptureLoop, QAtALineEndEndsUnlessTheReadStartsALine) {
  {
    LoopRun r;  // Q before the first byte, silent line: ends in that iteration
    run_loop(r, base_config(), at(9, 0, 0, 0), {{"Q", "", at(9, 0, 1, 0), 1001000}});
    EXPECT_EQ(r.overrun, 0);
    EXPECT_EQ(r.files.content["/st/20190524_090000.log"], "");
  }
  {
    LoopRun r;  // the same read brings a byte: the program waits for that line's end
    run_loop(r, base_config(), at(9, 0, 0, 0),
             {{"Q", "a", at(9, 0, 1, 0), 1001000}, {"", "b\rc", at(9, 0, 1, 5), 1001005}});
    EXPECT_EQ(r.overrun, 0);
    EXPECT_EQ(r.files.content["/st/20190524_090000.log"], "[32401000]ab\r");
  }
}

TEST(CaptureLoop, EscEndsMidLineAndKeepsThePartialLine) {
  LoopRun r;
  run_loop(r, base_config(), at(9, 0, 0, 0),
           {{"", "ab", at(9, 0, 1, 0), 1000500}, {"\x1b", "cdef", at(9, 0, 1, 10), 1000510}});
  // The iteration that reads ESC takes one byte; the rest is for the purge.
  EXPECT_EQ(r.files.content["/st/20190524_090000.log"], "[32401000]abc");
  EXPECT_EQ(r.asked.back(), 1u);
}

TEST(CaptureLoop, LowerCaseAndExtendedKeys) {
  LoopRun r;
  run_loop(r, base_config(), at(9, 0, 0, 0),
           {
               {"q", "a\r", at(9, 0, 1, 0), 1000500},  // q and c do nothing
               {"c", "b\r", at(9, 0, 2, 0), 1000600},
               {std::string(1, '\0'), "", at(9, 0, 3, 0), 1001600},  // F9: 0, then 67 = C
               {"C", "", at(9, 0, 3, 0), 1002600},
               {"", "d\r", at(9, 0, 4, 0), 1003600},
               {std::string(1, '\0'), "", at(9, 0, 5, 0), 1004600},  // PgDn: 0, then 81 = Q
               {"Q", "", at(9, 0, 5, 0), 1005600},
           });
  EXPECT_EQ(r.overrun, 0);
  EXPECT_EQ(r.files.content["/st/20190524_090000.log"], "[32401000]a\r[32402000]b\r");
  EXPECT_EQ(r.files.content["/st/20190524_090002.log"], "[32404000]d\r");
}

TEST(CaptureLoop, AnyByteValueIsLoggedAndShownUnchanged) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    if (b != 13) all += static_cast<char>(b);
  }
  LoopRun r;
  run_loop(r, base_config(), at(9, 0, 0, 0),
           {{"", all, at(9, 0, 1, 0), 1000500}, {"\x1b", "", at(9, 0, 2, 0), 1002000}});
  EXPECT_EQ(r.files.content["/st/20190524_090000.log"], "[32401000]" + all);
  EXPECT_EQ(r.console.out, "[32401000]" + all);
}

TEST(CaptureLoop, BufferFlushesKeepTheFillBounded) {
  // Each case: BUFSIZE, and the most bytes one flush may carry.
  struct Case {
    std::int32_t bufsize;
    std::size_t most;
  };
  for (const Case c : {Case{1, 11}, Case{0, 11}, Case{-5, 11}, Case{7, 17}, Case{4096, 4106}}) {
    SCOPED_TRACE(c.bufsize);
    Config cfg = base_config();
    cfg.BUFSIZE = c.bufsize;
    std::string data;
    for (int i = 0; i < 300; ++i) data += (i % 9 == 8) ? '\r' : static_cast<char>('a' + i % 26);
    LoopRun r;
    run_loop(r, cfg, at(9, 0, 0, 0),
             {{"", data, at(9, 0, 1, 0), 1000500},
              {"", data, at(9, 0, 1, 1), 1000501},
              {"\x1b", "", at(9, 0, 2, 0), 1002000}});
    const std::string& log = r.files.content["/st/20190524_090000.log"];
    EXPECT_EQ(log.size(), 600u + 10u * (600 / 9 + 1));
    for (std::size_t n : r.files.write_sizes) EXPECT_LE(n, c.most);
  }
}

TEST(CaptureLoop, BatchesAreAskedInFullAndShownInOneWrite) {
  LoopRun r;
  run_loop(r, base_config(), at(9, 0, 0, 0),
           {{"", std::string(10000, 'x'), at(9, 0, 1, 0), 1000500},
            {"\x1b", "", at(9, 0, 2, 0), 1002000}});
  EXPECT_EQ(r.asked[0], kBatch);
  EXPECT_EQ(r.files.content["/st/20190524_090000.log"], "[32401000]" + std::string(10000, 'x'));
}

TEST(CaptureLoop, InterruptEndsThroughTheShutDown) {
  LoopRun r;
  r.console.interrupt = true;  // Ctrl+C arrives while the read waits
  run_loop(r, base_config(), at(9, 0, 0, 0), {{"", "abc", at(9, 0, 1, 0), 1000500}});
  EXPECT_TRUE(r.state.interrupted);
  EXPECT_EQ(r.overrun, 0);
  EXPECT_EQ(r.files.content["/st/20190524_090000.log"], "[32401000]abc");
}

TEST(CaptureLoop, QuietLineIsFlushedOnceAtTheReadTimeOut) {
  const std::int64_t m = 1000000;
  {
    LoopRun r;
    run_loop(r, base_config(), at(9, 0, 0, 0),
             {
                 {"", "ab", at(9, 0, 1, 0), m + 1000},
                 {"", "", at(9, 0, 2, 0), m + 2000},  // time-out: "ab" goes to the file
                 {"", "", at(9, 0, 3, 0), m + 3000},  // nothing new: no write
                 {"", "cd\r", at(9, 0, 3, 500), m + 3500},
                 {"\x1b", "", at(9, 0, 4, 500), m + 4500},  // flushed, then ESC
             });
    EXPECT_EQ(r.files.content["/st/20190524_090000.log"], "[32401000]ab[32403500]cd\r");
    EXPECT_EQ(r.files.write_sizes, (std::vector<std::size_t>{12, 13}));
  }
  {
    LoopRun r;  // a busy line makes no write of its own before the buffer fills
    run_loop(r, base_config(), at(9, 0, 0, 0),
             {{"", "ab\r", at(9, 0, 1, 0), m + 1000},
              {"", "cd\r", at(9, 0, 1, 500), m + 1500},
              {"\x1b", "ef", at(9, 0, 1, 900), m + 1900}});
    EXPECT_EQ(r.files.write_sizes, (std::vector<std::size_t>{37}));
  }
}

TEST(CaptureLoop, BufferIsWrittenWhenItsOldestByteIsASecondOld) {
  // A 30-byte line every 300 ms for 10 s never falls silent for a second: each
  // write carries the lines of about a second (at most five, 1.2 s), and there
  // is at most one such write a second.
  const std::int64_t m = 1000000;
  const std::string line = std::string(29, 'x') + "\r";
  std::vector<Step> steps;
  for (int i = 1; i <= 33; ++i) {
    const int ms = i * 300;
    steps.push_back({"", line, at(9, 0, ms / 1000, ms % 1000), m + ms});
  }
  steps.push_back({"\x1b", "", at(9, 0, 10, 500), m + 10500});
  LoopRun r;
  run_loop(r, base_config(), at(9, 0, 0, 0), steps);
  EXPECT_EQ(r.files.content["/st/20190524_090000.log"].size(), 33u * 40u);
  ASSERT_GE(r.files.write_sizes.size(), 7u);
  for (std::size_t i = 0; i + 1 < r.files.write_sizes.size(); ++i) {
    EXPECT_EQ(r.files.write_sizes[i], 5u * 40u) << "write " << i;
  }
  EXPECT_LE(r.files.write_sizes.size(), 11u);
}

TEST(CaptureLoop, FloodMakesNoWriteBeyondTheFullBuffers) {
  // 100 batches of 1000 bytes within 2 s, BUFSIZE 1000: every write is a full
  // buffer; the age never adds one, as the buffer fills faster than a second.
  const std::int64_t m = 1000000;
  Config cfg = base_config();
  cfg.BUFSIZE = 1000;
  cfg.EOLCHAR = '\n';
  std::vector<Step> steps;
  for (int i = 0; i < 100; ++i) {
    steps.push_back({"", std::string(1000, 'y'), at(9, 0, 1, 0), m + 1000 + i * 20});
  }
  steps.push_back({"\x1b", "", at(9, 0, 4, 0), m + 4000});
  LoopRun r;
  run_loop(r, cfg, at(9, 0, 0, 0), steps);
  const std::size_t total = r.files.content["/st/20190524_090000.log"].size();
  EXPECT_EQ(total, 100000u + 10u);
  ASSERT_EQ(r.files.write_sizes.size(), total / 1000 + 1);  // the full buffers and ENDLOG
  for (std::size_t i = 0; i + 1 < r.files.write_sizes.size(); ++i) {
    EXPECT_EQ(r.files.write_sizes[i], 1000u) << "write " << i;
  }
}

TEST(CaptureLoop, EchoRoomIsNoSilenceButTheBufferGoesByItsAge) {
  // The echo port holds a backlog, so the reads also end when it shows room;
  // such an end is no silence. A byte that waits through them reaches the file
  // once it is a second old, before the line has been silent for the whole
  // read time-out.
  const std::int64_t m = 1000000;
  LoopRun r;
  r.echo = true;
  r.echo_takes = std::deque<std::uint32_t>(20, 0);
  r.room_at = {m + 1690, m + 1880, m + 2070};
  std::vector<Step> steps = {
      {"", "ab", at(9, 0, 1, 0), m + 1000},   {"", "cd", at(9, 0, 1, 500), m + 1500},
      {"", "", at(9, 0, 1, 690), m + 1690},   {"", "gh", at(9, 0, 1, 800), m + 1800},
      {"", "", at(9, 0, 1, 880), m + 1880},   {"", "", at(9, 0, 2, 70), m + 2070},  // "ab": 1070 ms
      {"", "ef", at(9, 0, 2, 200), m + 2200}, {"\x1b", "", at(9, 0, 2, 300), m + 2300}};
  run_loop(r, base_config(), at(9, 0, 0, 0), steps);
  EXPECT_EQ(r.files.write_sizes, (std::vector<std::size_t>{36, 12}));
}

TEST(CaptureLoop, StampIsTakenWhenTheReadReturns) {
  // The echo port is held back: the second forward takes 1001 ms, and the log
  // writes take 600 ms each. Neither counts as silence: 300 ms after the first
  // byte the line goes on, and every line carries the time its read returned.
  Config cfg = base_config();
  cfg.EOLTIME = 500;
  cfg.BUFSIZE = 12;  // a log write inside every batch
  LoopRun r;
  r.echo = true;
  r.forward_ms = {0, 1001, 1001};
  r.write_ms = 600;
  const std::int64_t m = 1000000;
  run_loop(r, cfg, at(9, 0, 0, 0),
           {
               {"", "T=23.5 ", at(9, 0, 1, 0), m + 1000},
               {"", "P=1013\r", at(9, 0, 1, 300), m + 1300},
               {"", "X", at(9, 0, 3, 0), m + 3000},
               {"\x1b", "", at(9, 0, 5, 0), m + 5000},
           });
  EXPECT_EQ(r.files.content["/st/20190524_090000.log"], "[32401000]T=23.5 P=1013\r[32403000]X");
}

TEST(CaptureLoop, EchoPortTakesEverythingThroughItsBacklog) {
  // Each value: what the echo port takes of one write. The loop hands over
  // the backlog first, then the new batch, and never waits for the port.
  LoopRun r;
  r.echo = true;
  r.echo_takes = {3,   // "ab\r" all
                  1,   // "cd": "d" waits
                  0,   // backlog "d": nothing; "ef" waits behind it
                  3,   // backlog "def" all,
                  3,   // then "gh\r" all
                  0,   // "ij": all wait
                  2};  // the time-out hands "ij" over
  const std::int64_t m = 1000000;
  run_loop(r, base_config(), at(9, 0, 0, 0),
           {{"", "ab\r", at(9, 0, 1, 0), m + 500},
            {"", "cd", at(9, 0, 1, 10), m + 510},
            {"", "ef", at(9, 0, 1, 20), m + 520},
            {"", "gh\r", at(9, 0, 1, 30), m + 530},
            {"", "ij", at(9, 0, 1, 40), m + 540},
            {"", "", at(9, 0, 2, 40), m + 1540},
            {"\x1b", "", at(9, 0, 3, 0), m + 2500}});
  EXPECT_EQ(r.files.content["/st/20190524_090000.log"],
            "[32401000]ab\r[32401010]cdefgh\r[32401040]ij");
  EXPECT_EQ(r.forwarded, "ab\rcdefgh\rij");
  EXPECT_EQ(r.forward_waits, std::vector<std::uint32_t>(7, 0));
  EXPECT_EQ(r.state.echo.dropped, 0u);
}

TEST(CaptureLoop, BacklogGoesOnWhenTheEchoPortHasRoomOnASilentLine) {
  // While a backlog waits, each read also waits for the echo port's room and
  // hands the backlog over when it comes, long before the read time-out;
  // once the backlog is gone the reads wait for the input alone again. The
  // read time-outs are never changed, and a return for room is no silence:
  // the buffer goes to the file only after a second without bytes.
  LoopRun r;
  r.echo = true;
  r.echo_takes = {1, 0, 2};
  const std::int64_t m = 1000000;
  r.room_at = {m + 20, m + 60};
  run_loop(r, base_config(), at(9, 0, 0, 0),
           {{"", "ab\r", at(9, 0, 1, 0), m},    // "b\r" waits
            {"", "", at(9, 0, 1, 20), m + 20},  // room, but the port takes nothing
            {"", "", at(9, 0, 1, 60), m + 60},  // room: the port takes the rest
            {"", "cd", at(9, 0, 1, 150), m + 150},
            {"", "", at(9, 0, 2, 150), m + 1150},  // a second of silence: flushed
            {"\x1b", "", at(9, 0, 3, 150), m + 2150}});
  EXPECT_EQ(r.forwarded, "ab\rcd");
  EXPECT_EQ(r.on_both, (std::vector<bool>{false, true, true, false, false, false}));
  EXPECT_TRUE(r.read_waits.empty());
  EXPECT_EQ(r.files.write_sizes, (std::vector<std::size_t>{25}));
}

TEST(CaptureLoop, OnlyWhatOverflowsTheBacklogIsLostForTheEchoPort) {
  // The echo port takes nothing while the backlog's size and 4 batches more
  // arrive, then everything: it gets the first kEchoBacklog bytes in order;
  // the log gets it all. Once the backlog is nearly full, each forward waits
  // a while for the echo port.
  constexpr std::uint32_t batches = kEchoBacklog / kBatch + 4;
  const std::int64_t m = 1000000;
  LoopRun r;
  r.echo = true;
  r.echo_held_until = m + 1500;
  std::string data;
  for (int i = 0; data.size() < batches * kBatch; ++i) data += std::to_string(i) + "\r";
  data.resize(batches * kBatch);
  std::vector<Step> steps;
  for (std::uint32_t i = 0; i < batches; ++i) {
    steps.push_back({"", data.substr(i * kBatch, kBatch), at(9, 0, 1, 0), m + 500});
  }
  steps.push_back({"", "", at(9, 0, 2, 0), m + 1500});  // the port takes the backlog
  steps.push_back({"\x1b", "", at(9, 0, 3, 0), m + 2500});
  run_loop(r, base_config(), at(9, 0, 0, 0), steps);
  EXPECT_TRUE(r.forwarded == data.substr(0, kEchoBacklog));
  EXPECT_EQ(r.state.echo.dropped, data.size() - kEchoBacklog);
  EXPECT_TRUE(without_headers(r.files.content["/st/20190524_090000.log"]) == data);
  const auto waits = std::count(r.forward_waits.begin(), r.forward_waits.end(), kBacklogFullWaitMs);
  EXPECT_EQ(waits, static_cast<long>(batches - kBacklogHighWater / kBatch));
}

TEST(CaptureLoop, ShutDownHandsTheBacklogOverInOrderWithABoundedWait) {
  FakeConsole console;
  FakeClock clock;
  ScriptedPorts ports({}, console, clock);
  EchoBacklog b;
  ASSERT_TRUE(backlog_setup(b));
  // Wrapped round the end of the ring.
  b.head = kEchoBacklog - 3;
  const std::string first(3000, 'x');
  backlog_keep(b, reinterpret_cast<const std::uint8_t*>("abc"), 3);
  backlog_keep(b, reinterpret_cast<const std::uint8_t*>(first.data()), 3000);
  hand_over_backlog(ports, 2, b);
  EXPECT_EQ(ports.forwarded, "abc" + first);
  EXPECT_EQ(ports.forward_waits, (std::vector<std::uint32_t>{kBacklogHandOverMs}));
  EXPECT_EQ(b.size, 0u);
}

TEST(CaptureLoop, SoftExitForwardsOnlyWhatIsLogged) {
  Config cfg = base_config();
  cfg.EOLTIME = 5000;
  LoopRun r;
  r.echo = true;
  const std::int64_t m = 1000000;
  run_loop(r, cfg, at(9, 0, 0, 0),
           {{"", "abc", at(9, 0, 1, 0), m + 500},
            {"Q", "", at(9, 0, 2, 0), m + 1500},
            {"", "def\rghi\rjkl", at(9, 0, 2, 50), m + 1550}});
  EXPECT_EQ(r.overrun, 0);
  EXPECT_EQ(r.files.content["/st/20190524_090000.log"], "[32401000]abcdef\r");
  EXPECT_EQ(r.forwarded, "abcdef\r");
}

}  // namespace
}  // namespace kit
