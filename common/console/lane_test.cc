/*
 * Checks LaneWindow against the reference Screen model of screen.h using random byte batches, and
 * checks ConsoleLane through a sink that a test can hold or hang up. The fixture sends every write
 * to three places: the reference model, a Renderer that builds the exact byte stream a lane that
 * skips nothing must send, and the lane itself. A small terminal emulator then replays what the
 * sink received, and it must show the model's window and cursor. The tests cover a readable rate,
 * a stalled terminal, a flood, turning skip-ahead off, a write that waits, and a hung-up terminal.
 */
#include "common/console/lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/console/screen.h"

namespace kit {
namespace {

// A terminal output that can be held: while held, nothing is taken, as from a
// terminal nobody reads. gone makes it a hung-up terminal.
class HeldSink : public LaneSink {
 public:
  // Every call is counted, even after hang-up, so a test can see whether the writer keeps
  // retrying. While held, the call waits up to wait_ms for release and returns 0 on timeout, which
  // is the sink's "not ready yet". Once free, it takes all n bytes at once.
  long write_some(const char* p, std::size_t n, int wait_ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls;
    if (gone) return -1;
    if (held && !cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return !held; })) {
      return 0;
    }
    out.append(p, n);
    return static_cast<long>(n);
  }
  void hold(bool on) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held = on;
    }
    // The notify comes after the lock is released, and a waiting write_some wakes to check held
    // again.
    cv_.notify_all();
  }
  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out;
  }
  void hang_up() {
    std::lock_guard<std::mutex> lock(mutex_);
    gone = true;
  }
  long write_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls;
  }

  bool held = false;
  bool gone = false;
  long calls = 0;
  std::string out;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// A small terminal: what the lane's output puts on a screen of width x height
// with autowrap off and output post-processing off (LF keeps the column), as
// the console sets the terminal. Cells hold code points.
class Terminal {
 public:
  Terminal(int width, int height)
      : w_(width), h_(height), cells_(static_cast<std::size_t>(width * height), U' ') {}

  void feed(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      // escape() consumes the whole sequence and returns the index just past its final byte.
      if (b == 0x1b) {
        i = escape(bytes, i);
        continue;
      }
      ++i;
      if (b == '\r') {
        col_ = 0;
      } else if (b == '\n') {
        // LF moves down and keeps the column. On the bottom row it drops the first row and appends
        // a blank one, which scrolls the screen by one line.
        if (++row_ == h_) {
          cells_.erase(cells_.begin(), cells_.begin() + w_);
          cells_.insert(cells_.end(), static_cast<std::size_t>(w_), U' ');
          row_ = h_ - 1;
        }
      } else if (b == '\b') {
        if (col_ > 0) --col_;
      } else {
        // Decodes one UTF-8 sequence from its lead byte: 0xF0 and up takes 3 continuation bytes,
        // 0xE0 and up takes 2, 0xC0 and up takes 1, and each adds 6 bits. For example E2 82 AC
        // gives 0x2, then 0x82, then 0x20AC.
        char32_t cp = b;
        int more = 0;
        if (b >= 0xF0) {
          cp = b & 0x07;
          more = 3;
        } else if (b >= 0xE0) {
          cp = b & 0x0F;
          more = 2;
        } else if (b >= 0xC0) {
          cp = b & 0x1F;
          more = 1;
        }
        for (; more > 0; --more) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i++]) & 0x3F);
        cells_[static_cast<std::size_t>(row_) * static_cast<std::size_t>(w_) +
               static_cast<std::size_t>(col_)] = cp;
        if (col_ < w_ - 1) ++col_;  // autowrap off: the last column holds the cursor
      }
    }
  }

  char32_t at(int row, int col) const {
    return cells_[static_cast<std::size_t>(row) * static_cast<std::size_t>(w_) +
                  static_cast<std::size_t>(col)];
  }
  int row() const { return row_; }
  int col() const { return col_; }

 private:
  std::size_t escape(const std::string& s, std::size_t i) {
    // ESC [ params final: H (cursor to row;col), J (clear), ?7l/?7h (ignored).
    std::size_t j = i + 2;
    std::string params;
    while (j < s.size() &&
           (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';' || s[j] == '?')) {
      params += s[j++];
    }
    const char final = s[j];
    // Positions are 1-based, so "ESC[3;5H" puts the cursor at row 2, column 4. A bare "ESC[H"
    // leaves r and c at 1, which is home.
    if (final == 'H') {
      int r = 1;
      int c = 1;
      if (!params.empty()) std::sscanf(params.c_str(), "%d;%d", &r, &c);
      row_ = r - 1;
      col_ = c - 1;
    } else if (final == 'J') {
      // J blanks every cell whatever its parameter and leaves the cursor where it is, so the clear
      // sequence "ESC[2J ESC[H" both blanks and homes.
      std::fill(cells_.begin(), cells_.end(), U' ');
    }
    return j + 1;
  }

  int w_;
  int h_;
  int col_ = 0;
  int row_ = 0;
  std::vector<char32_t> cells_;
};

// The terminal shows the window of the output rules: every cell as its glyph,
// the cursor in the model's cell.
void expect_shows(const Terminal& term, const Screen& model) {
  // The cells are compared as glyph_code_point values, the code points that the renderer's UTF-8
  // decodes to. ASSERT_EQ returns from this helper at the first differing cell, and the cursor
  // checks are then skipped.
  for (int r = 0; r < model.height; ++r) {
    for (int c = 0; c < model.width; ++c) {
      const auto cell =
          model.cells[static_cast<std::size_t>(r) * static_cast<std::size_t>(model.width) +
                      static_cast<std::size_t>(c)];
      ASSERT_EQ(term.at(r, c), glyph_code_point(cell)) << "row " << r << " column " << c;
    }
  }
  EXPECT_EQ(term.row(), model.row);
  EXPECT_EQ(term.col(), model.col);
}

// Lines as an instrument sends them, with every kind of byte now and then.
std::string random_batch(std::mt19937& rng, std::size_t most) {
  // The length runs from 0 to most. Each byte is 5% CR, 5% LF, 2% BS, 1% BEL, 7% any byte value
  // from 0 to 255, and otherwise a lowercase letter.
  std::uniform_int_distribution<std::size_t> len(0, most);
  std::uniform_int_distribution<int> pick(0, 99);
  std::string s(len(rng), 'x');
  for (char& c : s) {
    const int p = pick(rng);
    if (p < 5) {
      c = '\r';
    } else if (p < 10) {
      c = '\n';
    } else if (p < 12) {
      c = '\b';
    } else if (p < 13) {
      c = '\a';
    } else if (p < 20) {
      c = static_cast<char>(rng() & 0xFF);
    } else {
      c = static_cast<char>('a' + p % 26);
    }
  }
  return s;
}

// Four sizes are checked, including 1x1 and a 250-column window, with 20000 batches each. Every
// tenth batch can be up to 600 bytes, long enough to wrap and scroll several times. After each
// batch the cursor and every row must equal the model.
TEST(LaneWindow, RunsCopiedIntoRowsGiveTheWindowOfTheOutputRules) {
  std::mt19937 rng(7);
  for (const auto& [w, h] :
       {std::pair{80, 25}, std::pair{7, 3}, std::pair{1, 1}, std::pair{250, 50}}) {
    SCOPED_TRACE(w);
    Screen model = make_screen(w, h);
    LaneWindow window;
    window.reset(w, h);
    for (int batch = 0; batch < 20000; ++batch) {
      const std::string bytes = random_batch(rng, batch % 10 == 0 ? 600 : 40);
      apply_bytes(model, bytes);
      window.apply(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ASSERT_EQ(window.col(), model.col);
      ASSERT_EQ(window.row(), model.row);
      for (int r = 0; r < h; ++r) {
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(window.row_cells(r)), w),
                  row_text(model, r))
            << "batch " << batch << " row " << r;
      }
    }
  }
}

// Rows r0 to r3 fill the 10x4 window and leave the cursor at row 3, column 5. Shrinking to 5x2
// keeps the bottom two rows cut to 5 columns, moves the cursor's row to 1, and puts column 5,
// which no longer fits, at the last column, 4.
TEST(LaneWindow, ResizeKeepsTheCursorsRowInTheWindow) {
  LaneWindow window;
  window.reset(10, 4);
  const std::string text = "r0\r\nr1\r\nr2\r\nr3abc";
  window.apply(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  window.resize(5, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(window.row_cells(0)), 5), "r2   ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(window.row_cells(1)), 5), "r3abc");
  EXPECT_EQ(window.row(), 1);
  EXPECT_EQ(window.col(), 4);
}

// The model, the renderer and the lane see the same bytes in the same order, so rendered is
// exactly what the sink must receive when nothing is skipped.
struct LaneFixture : ::testing::Test {
  static constexpr int kW = 40;
  static constexpr int kH = 10;
  HeldSink sink;
  Screen model = make_screen(kW, kH);
  ConsoleLane lane{sink, kW, kH, true};
  std::string rendered;  // every byte rendered, in order
  Renderer renderer{kW, 0, true};

  // Until start(), writes would go out from the caller's thread. Every test here runs with the
  // writer thread.
  void SetUp() override { lane.start(); }
  void write(const std::string& bytes) {
    apply_bytes(model, bytes);
    render_append(renderer, bytes, rendered);
    lane.write(bytes);
  }
  // Draining first means the sink holds everything. A fresh terminal then replays the whole output
  // from the start, which must end at the model's window whether bytes were passed through or
  // frames were drawn.
  void expect_terminal_shows_the_window() {
    ASSERT_TRUE(lane.drain(5000));
    Terminal term(kW, kH);
    term.feed(sink.output());
    expect_shows(term, model);
  }
};

TEST_F(LaneFixture, AReadableRateShowsEveryByteInOrder) {
  lane.set_skip_ahead(true);
  for (int i = 0; i < 20; ++i) {
    write("line " + std::to_string(i) + "\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(lane.drain(5000));
  EXPECT_EQ(sink.output(), rendered);
  EXPECT_EQ(lane.frames(), 0);
  expect_terminal_shows_the_window();
}

TEST_F(LaneFixture, AStalledTerminalNeverHoldsTheWriterAndIsRepaintedAfter) {
  // The terminal takes nothing; the writes go on far beyond the lane's room
  // (a lane that waited would never return here), then the terminal reads again.
  lane.set_skip_ahead(true);
  write("before the stall\r\n");
  ASSERT_TRUE(lane.drain(5000));
  sink.hold(true);
  std::mt19937 rng(3);
  std::size_t total = 0;
  while (total < 8 * ConsoleLane::kRingBytes) {
    const std::string batch = random_batch(rng, 4000);
    total += batch.size();
    write(batch);
  }
  write("\r\nthe last line");
  // More than eight times the ring has been written to a terminal that takes nothing, so the lane
  // must be skipping. After release, at least one frame must bring the terminal to the model's
  // window.
  EXPECT_TRUE(lane.skipping());
  sink.hold(false);
  expect_terminal_shows_the_window();
  EXPECT_GE(lane.frames(), 1);
  EXPECT_LT(sink.output().size(), total) << "skipped output was written all the same";
}

// 3000 batches of up to 200 bytes each, with no pause, exceed the readable rate. The 100 ms of
// quiet that follows is more than six frames, which is enough for the lane to leave skipping.
TEST_F(LaneFixture, AFloodIsShownInFramesAndEveryByteAgainWhenItEnds) {
  lane.set_skip_ahead(true);
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) write(random_batch(rng, 200));
  // The flood is over: a line a while later goes out byte for byte again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(lane.drain(5000));
  const int frames = lane.frames();
  EXPECT_GE(frames, 1);
  EXPECT_FALSE(lane.skipping());
  write("\r\nquiet again\r\n");
  ASSERT_TRUE(lane.drain(5000));
  // The frame count must not grow: the quiet line goes out as bytes, so the output ends with its
  // 15 bytes (2 + 11 + 2).
  EXPECT_EQ(lane.frames(), frames);
  const std::string out = sink.output();
  EXPECT_EQ(out.substr(out.size() - 15), "\r\nquiet again\r\n");
  expect_terminal_shows_the_window();
}

// Two hundred lines of 502 bytes each fill the 64 KiB ring while the sink is held. Once skip-ahead
// is off, the window must be drawn first and the 12-byte report must end the output unchanged.
TEST_F(LaneFixture, TurningSkipAheadOffDrawsTheWindowThenEveryByte) {
  lane.set_skip_ahead(true);
  sink.hold(true);
  for (int i = 0; i < 200; ++i) write(std::string(500, 'z') + "\r\n");
  lane.set_skip_ahead(false);
  write("the report\r\n");
  sink.hold(false);
  ASSERT_TRUE(lane.drain(5000));
  const std::string out = sink.output();
  EXPECT_EQ(out.substr(out.size() - 12), "the report\r\n");
  expect_terminal_shows_the_window();
}

// Skip-ahead is never turned on, so the lane stays synchronous. A write of twice the ring must not
// return while the sink is held, and once released the output must equal rendered exactly.
TEST_F(LaneFixture, WithoutSkipAheadAWriteWaitsForTheTerminal) {
  sink.hold(true);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    write(std::string(2 * ConsoleLane::kRingBytes, 'w'));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done) << "a write returned before the terminal could take it";
  sink.hold(false);
  writer.join();
  ASSERT_TRUE(lane.drain(5000));
  EXPECT_EQ(sink.output(), rendered);
}

// After hang-up every write_some returns -1. The thousand writes must be dropped, drain must still
// succeed within 1 s, and fewer than 20 sink calls in total show that the writer stops retrying.
TEST_F(LaneFixture, AGoneTerminalDropsTheOutputWithoutSpinning) {
  lane.set_skip_ahead(true);
  write("shown\r\n");
  ASSERT_TRUE(lane.drain(5000));
  sink.hang_up();
  for (int i = 0; i < 1000; ++i) write(std::string(300, 'g') + "\r\n");
  EXPECT_TRUE(lane.drain(1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(sink.write_calls(), 20) << "the writer kept trying a terminal that is gone";
}

}  // namespace
}  // namespace kit
