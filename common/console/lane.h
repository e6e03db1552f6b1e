// The console lane: console output leaves the program's loop at once and a
// writer thread takes it to the terminal, so the loop never waits for the
// terminal.
//
// While the terminal keeps up and output comes no faster than a person can
// read (about a screenful per 16 ms frame), every byte goes out in order,
// rendered as the output rules say, so the terminal's scrollback holds every
// line. Above that rate, or when the terminal falls behind and the lane is
// full, the lane skips ahead: the loop only keeps the window model, and the
// writer thread draws the window as it stands, first whole, then only its
// changed rows, at most about 60 frames a second. When the rate falls again
// the lane goes back to passing every byte, from where the last frame left
// the cursor. Nothing the loop hands over is ever inserted into the data: a
// frame is drawn from the model alone.
//
// Only a terminal can be repainted. On other output (a pipe, a file) a full
// lane makes a loop that must not wait drop the output that does not fit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/console/screen.h"

namespace kit {

// The text window as the lane keeps it: the output rules of screen.h, with
// the rows in a ring so that a scroll costs one blank row, and runs of
// printable bytes copied into a row at once.
class LaneWindow {
 public:
  // Every cell blank, cursor home.
  void reset(int width, int height);
  // A new size: the bottom rows are kept, the cursor stays in the window.
  void resize(int width, int height);
  void apply(const std::uint8_t* bytes, std::size_t n);
  // The cells of one row, row 0 at the top.
  const std::uint8_t* row_cells(int row) const;

  int width() const { return width_; }
  int height() const { return height_; }
  int col() const { return col_; }
  int row() const { return row_; }

 private:
  void scroll();

  int width_ = 80;
  int height_ = 25;
  int col_ = 0;
  int row_ = 0;
  int top_ = 0;  // the index in cells_ of the row shown at the top
  std::vector<std::uint8_t> cells_;
};

// Where the lane's writer thread puts its output.
class LaneSink {
 public:
  virtual ~LaneSink() = default;
  // Writes some of the bytes, waiting at most wait_ms for the output to take
  // any. Returns the number taken (0: not ready yet), or -1 when the output
  // is gone for good (a hung-up terminal).
  virtual long write_some(const char* bytes, std::size_t n, int wait_ms) = 0;
};

class ConsoleLane {
 public:
  // terminal: the output is a terminal that understands cursor positioning,
  // so it can be repainted.
  ConsoleLane(LaneSink& sink, int width, int height, bool terminal);
  ~ConsoleLane();
  ConsoleLane(const ConsoleLane&) = delete;
  ConsoleLane& operator=(const ConsoleLane&) = delete;

  // Starts the writer thread. Until then, and after stop(), output is written
  // by the caller.
  void start();
  // Waits at most ms for everything handed over to be out; true when it is.
  bool drain(int ms);
  // Ends the writer thread; what it has not written is dropped.
  void stop();

  // Output by the rules, as one operation.
  void write(std::string_view bytes);
  // Appends the bytes as they are, outside the rules (the failure reports,
  // the clear sequence); the window model is told by model_bytes.
  void write_raw(std::string_view raw, std::string_view model_bytes);
  // Blank window, cursor home.
  void clear();
  void resize(int width, int height);
  // On: the lane may skip ahead (the capture loops, which must never wait).
  // Off: nothing is skipped. Until it is first turned on, a write returns
  // once the terminal has taken its bytes; afterwards (a capture's shut-down)
  // writes never wait, and what a full lane has no room for is dropped.
  void set_skip_ahead(bool on);

  // The column the rendered output has reached.
  int column();
  // For tests and benchmarks: frames drawn, and whether the lane skips now.
  int frames();
  bool skipping();

  // The rendered output waiting for the terminal.
  static constexpr std::size_t kRingBytes = 64 * 1024;
  // One frame of the skipping lane.
  static constexpr std::chrono::milliseconds kFrame{16};

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  bool take_room(std::unique_lock<std::mutex>& lock, std::size_t n);
  void wait_written(std::unique_lock<std::mutex>& lock);
  void send_scratch(std::unique_lock<std::mutex>& lock);
  bool hand_on_scratch(std::unique_lock<std::mutex>& lock);
  void push(const char* p, std::size_t n);
  void enter_skip();
  void count_rate(std::size_t n, Clock::time_point now);
  // Writes everything; false when the lane is stopping or the output is gone.
  bool write_all(const char* p, std::size_t n);
  void build_frame(std::string& out);
  bool idle() const;
  // The window as it stands becomes the next frame.
  void take_snapshot();
  // Every byte again, from the cursor the window has.
  void leave_skip();

  LaneSink& sink_;
  const bool terminal_;
  std::mutex mutex_;
  std::condition_variable work_;  // the writer thread has something to do
  std::condition_variable room_;  // the ring has room, or everything is out

  LaneWindow window_;
  Renderer renderer_;
  std::string scratch_;  // rendered output of one write, reused
  std::vector<char> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;

  bool skip_ahead_ = false;
  bool synchronous_ = true;  // writes wait to be written, until skip-ahead is first on
  bool skipping_ = false;
  bool dirty_ = false;          // the window changed since the last frame
  bool frame_pending_ = false;  // pending_ is to be drawn before the ring
  bool busy_ = false;           // the writer thread holds output not yet written
  bool started_ = false;
  bool stopping_ = false;
  std::atomic<bool> abort_{false};  // the writer gives up what it holds
  std::atomic<bool> gone_{false};   // the output is gone: everything is dropped
  int frames_ = 0;

  // The rate: bytes handed over in the current 16 ms period, and since the
  // last frame.
  Clock::time_point period_start_{};
  std::size_t period_bytes_ = 0;
  Clock::time_point frame_start_{};
  std::size_t frame_bytes_ = 0;

  // The next frame, taken under the lock.
  std::vector<std::uint8_t> pending_;
  int pending_width_ = 0;
  int pending_height_ = 0;
  int pending_col_ = 0;
  int pending_row_ = 0;

  // Owned by the writer thread: what the terminal shows after the last frame.
  std::vector<std::uint8_t> image_;
  int image_width_ = 0;
  int image_height_ = 0;
  bool image_valid_ = false;
  std::vector<std::uint8_t> snapshot_;
  int snap_width_ = 0;
  int snap_height_ = 0;
  int snap_col_ = 0;
  int snap_row_ = 0;

  std::thread thread_;
};

}  // namespace kit
