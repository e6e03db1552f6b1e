#include "common/console/lane.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kit {

namespace {

// The bytes with a control meaning in the output rules: BEL, BS, LF, CR.
constexpr std::array<bool, 256> make_controls() {
  std::array<bool, 256> t{};
  t[7] = t[8] = t[10] = t[13] = true;
  return t;
}
constexpr std::array<bool, 256> kControl = make_controls();

// The most the writer thread takes from the ring at once.
constexpr std::size_t kChunk = 16 * 1024;
// How long one wait of the writer for the terminal lasts before it looks
// whether it is to stop.
constexpr int kSinkWaitMs = 50;

void append_number(std::string& out, int n) {
  char digits[12];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (len > 0) out += digits[--len];
}

// Cursor to a cell, counted from 0.
void append_goto(std::string& out, int row, int col) {
  out += "\x1b[";
  append_number(out, row + 1);
  out += ';';
  append_number(out, col + 1);
  out += 'H';
}

}  // namespace

void LaneWindow::reset(int width, int height) {
  width_ = std::max(width, 1);
  height_ = std::max(height, 1);
  cells_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), ' ');
  col_ = 0;
  row_ = 0;
  top_ = 0;
}

void LaneWindow::resize(int width, int height) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  if (width == width_ && height == height_) return;
  std::vector<std::uint8_t> cells(
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height), ' ');
  // The rows that end with the cursor's row are kept, as many as fit.
  const int first = std::max(0, row_ + 1 - height);
  const int keep = std::min(height_ - first, height);
  const auto copy = static_cast<std::size_t>(std::min(width, width_));
  for (int r = 0; r < keep; ++r) {
    std::memcpy(cells.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(width),
                row_cells(first + r), copy);
  }
  cells_.swap(cells);
  width_ = width;
  height_ = height;
  top_ = 0;
  row_ -= first;
  col_ = std::min(col_, width_ - 1);
}

const std::uint8_t* LaneWindow::row_cells(int row) const {
  const int index = (top_ + row) % height_;
  return cells_.data() + static_cast<std::size_t>(index) * static_cast<std::size_t>(width_);
}

void LaneWindow::scroll() {
  top_ = (top_ + 1) % height_;
  std::memset(const_cast<std::uint8_t*>(row_cells(height_ - 1)), ' ',
              static_cast<std::size_t>(width_));
}

void LaneWindow::apply(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (kControl[b]) {
      ++i;
      if (b == 13) {
        col_ = 0;
      } else if (b == 10) {
        if (++row_ == height_) {
          scroll();
          row_ = height_ - 1;
        }
      } else if (b == 8 && col_ > 0) {
        --col_;
      }
      continue;
    }
    // A run of cells: up to the next control byte or the end of the row.
    const std::size_t limit = std::min(n, i + static_cast<std::size_t>(width_ - col_));
    std::size_t j = i + 1;
    while (j < limit && !kControl[p[j]]) ++j;
    std::memcpy(const_cast<std::uint8_t*>(row_cells(row_)) + col_, p + i, j - i);
    col_ += static_cast<int>(j - i);
    i = j;
    if (col_ >= width_) {
      col_ = 0;
      if (++row_ == height_) {
        scroll();
        row_ = height_ - 1;
      }
    }
  }
}

ConsoleLane::ConsoleLane(LaneSink& sink, int width, int height, bool terminal)
    : sink_(sink), terminal_(terminal), ring_(kRingBytes) {
  window_.reset(width, height);
  renderer_.width = window_.width();
  renderer_.terminal = terminal;
  scratch_.reserve(4096);
}

ConsoleLane::~ConsoleLane() {
  stop();
}

void ConsoleLane::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

void ConsoleLane::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    stopping_ = true;
    abort_ = true;
  }
  work_.notify_all();
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = false;
  size_ = 0;
  head_ = 0;
  skipping_ = false;
}

bool ConsoleLane::idle() const {
  return size_ == 0 && !busy_ && !frame_pending_ && !(skipping_ && dirty_);
}

void ConsoleLane::take_snapshot() {
  pending_width_ = window_.width();
  pending_height_ = window_.height();
  pending_col_ = window_.col();
  pending_row_ = window_.row();
  const auto w = static_cast<std::size_t>(pending_width_);
  pending_.resize(w * static_cast<std::size_t>(pending_height_));
  for (int r = 0; r < pending_height_; ++r) {
    std::memcpy(pending_.data() + static_cast<std::size_t>(r) * w, window_.row_cells(r), w);
  }
  frame_pending_ = true;
  dirty_ = false;
}

void ConsoleLane::leave_skip() {
  skipping_ = false;
  renderer_.col = window_.col();
}

bool ConsoleLane::drain(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) return true;
  work_.notify_all();
  return room_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return idle() || gone_; });
}

void ConsoleLane::push(const char* p, std::size_t n) {
  const std::size_t tail = (head_ + size_) % kRingBytes;
  const std::size_t first = std::min(n, kRingBytes - tail);
  std::memcpy(ring_.data() + tail, p, first);
  std::memcpy(ring_.data(), p + first, n - first);
  size_ += n;
}

void ConsoleLane::enter_skip() {
  skipping_ = true;
  dirty_ = true;
  size_ = 0;  // what the terminal has not taken yet is drawn by the next frame
  head_ = 0;
  frame_start_ = Clock::now();
  frame_bytes_ = 0;
  work_.notify_one();
}

void ConsoleLane::count_rate(std::size_t n, Clock::time_point now) {
  if (now - period_start_ >= kFrame) {
    period_start_ = now;
    period_bytes_ = 0;
  }
  period_bytes_ += n;
  frame_bytes_ += n;
  const auto screenful =
      static_cast<std::size_t>(window_.width()) * static_cast<std::size_t>(window_.height());
  if (skip_ahead_ && terminal_ && !skipping_ && period_bytes_ > screenful) enter_skip();
}

// Puts rendered output into the ring. A lane that may skip ahead never waits:
// without room it skips (a terminal) or drops what does not fit (other
// output). A lane that has skipped once (a capture's shut-down) keeps what
// fits and never waits. Otherwise the caller waits for room, as for a
// terminal write.
bool ConsoleLane::take_room(std::unique_lock<std::mutex>& lock, std::size_t n) {
  if (skip_ahead_) {
    if (kRingBytes - size_ >= n) return true;
    if (terminal_) enter_skip();
    return false;
  }
  if (!synchronous_) {
    push(scratch_.data(), std::min(n, kRingBytes - size_));
    return false;
  }
  std::size_t done = 0;
  while (done < n) {
    room_.wait(lock, [this] { return size_ < kRingBytes || gone_ || abort_; });
    if (gone_ || abort_) return false;
    const std::size_t k = std::min(n - done, kRingBytes - size_);
    push(scratch_.data() + done, k);
    done += k;
    work_.notify_one();
  }
  return false;  // already in the ring
}

void ConsoleLane::write(std::string_view bytes) {
  if (bytes.empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  window_.apply(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (gone_) return;
  count_rate(bytes.size(), Clock::now());
  if (skipping_) {
    // The writer thread draws at its next frame; waking it for every write
    // would cost a switch of threads a batch.
    dirty_ = true;
    return;
  }
  scratch_.clear();
  render_append(renderer_, bytes, scratch_);
  send_scratch(lock);
}

void ConsoleLane::clear() {
  std::unique_lock<std::mutex> lock(mutex_);
  window_.reset(window_.width(), window_.height());
  if (gone_) return;
  if (skipping_) {
    dirty_ = true;
    work_.notify_one();
    return;
  }
  scratch_.clear();
  render_clear(renderer_, scratch_);
  send_scratch(lock);
}

// The rendered bytes in scratch_ to the terminal (hand_on_scratch), and until
// the capture begins the wait for them to be written.
void ConsoleLane::send_scratch(std::unique_lock<std::mutex>& lock) {
  if (hand_on_scratch(lock)) wait_written(lock);
}

// The rendered bytes in scratch_ on their way: written at once while there is
// no writer thread (the lock is then released; false), else queued for it.
bool ConsoleLane::hand_on_scratch(std::unique_lock<std::mutex>& lock) {
  if (!started_) {
    lock.unlock();
    write_all(scratch_.data(), scratch_.size());
    return false;
  }
  if (take_room(lock, scratch_.size())) push(scratch_.data(), scratch_.size());
  work_.notify_one();
  return true;
}

// Until the capture begins, a write returns once its bytes are on the
// terminal, as a plain terminal write does.
void ConsoleLane::wait_written(std::unique_lock<std::mutex>& lock) {
  if (!synchronous_) return;
  room_.wait(lock, [this] { return idle() || gone_ || abort_; });
}

void ConsoleLane::resize(int width, int height) {
  std::unique_lock<std::mutex> lock(mutex_);
  window_.resize(width, height);
  renderer_.width = window_.width();
  if (skip_ahead_ && terminal_ && started_) {
    // The terminal may have rewrapped its rows: draw the window anew.
    if (!skipping_) enter_skip();
    dirty_ = true;
    work_.notify_one();
    return;
  }
  if (renderer_.col >= renderer_.width) {
    // A row already past the new last column is ended first.
    renderer_.col = 0;
    scratch_.assign("\r\n");
    hand_on_scratch(lock);  // result not examined: a resize does not wait for the terminal
  }
}

void ConsoleLane::set_skip_ahead(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  skip_ahead_ = on;
  if (on) synchronous_ = false;
  if (!on && skipping_) {
    // The window as it stands, then every byte again, behind that frame.
    take_snapshot();
    leave_skip();
    work_.notify_one();
  }
}

int ConsoleLane::column() {
  std::lock_guard<std::mutex> lock(mutex_);
  return skipping_ ? window_.col() : renderer_.col;
}

int ConsoleLane::frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

bool ConsoleLane::skipping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return skipping_;
}

bool ConsoleLane::write_all(const char* p, std::size_t n) {
  while (n > 0) {
    if (abort_ || gone_) return false;
    const long r = sink_.write_some(p, n, kSinkWaitMs);
    if (r < 0) {
      gone_ = true;
      room_.notify_all();
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void ConsoleLane::build_frame(std::string& out) {
  out.clear();
  const bool whole = !image_valid_ || image_width_ != snap_width_ || image_height_ != snap_height_;
  if (whole) out += "\x1b[H\x1b[2J";
  const auto w = static_cast<std::size_t>(snap_width_);
  for (int r = 0; r < snap_height_; ++r) {
    const std::uint8_t* cells = snapshot_.data() + static_cast<std::size_t>(r) * w;
    if (!whole && std::memcmp(cells, image_.data() + static_cast<std::size_t>(r) * w, w) == 0) {
      continue;
    }
    append_goto(out, r, 0);
    for (std::size_t c = 0; c < w; ++c) out += glyph(cells[c]);
  }
  append_goto(out, snap_row_, snap_col_);
  image_.swap(snapshot_);
  image_width_ = snap_width_;
  image_height_ = snap_height_;
  image_valid_ = true;
}

void ConsoleLane::run() {
  std::string chunk;
  chunk.reserve(kChunk);
  std::string frame;
  Clock::time_point next_frame{};
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || frame_pending_ || size_ > 0 || skipping_; });
    if (stopping_) return;
    if (gone_) {
      // The terminal is gone: what it would have shown is dropped.
      size_ = 0;
      dirty_ = false;
      frame_pending_ = false;
      skipping_ = false;
      room_.notify_all();
      continue;
    }
    if (frame_pending_) {
      // A frame of the window as it stood; whatever the ring holds comes after it.
      snapshot_.swap(pending_);
      snap_width_ = pending_width_;
      snap_height_ = pending_height_;
      snap_col_ = pending_col_;
      snap_row_ = pending_row_;
      frame_pending_ = false;
      busy_ = true;
      const Clock::time_point now = Clock::now();
      lock.unlock();
      build_frame(frame);
      write_all(frame.data(), frame.size());
      next_frame = now + kFrame;
      lock.lock();
      busy_ = false;
      ++frames_;
      room_.notify_all();
      continue;
    }
    if (!skipping_) {
      // Every byte in order: the next chunk of the ring.
      const std::size_t k = std::min(size_, kChunk);
      const std::size_t first = std::min(k, kRingBytes - head_);
      chunk.assign(ring_.data() + head_, first);
      chunk.append(ring_.data(), k - first);
      head_ = (head_ + k) % kRingBytes;
      size_ -= k;
      busy_ = true;
      room_.notify_all();
      lock.unlock();
      write_all(chunk.data(), chunk.size());
      image_valid_ = false;
      lock.lock();
      busy_ = false;
      room_.notify_all();
      continue;
    }
    // Skipping: one frame a period, the first a period after the lane began
    // to skip, so that the rate is known.
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = std::max(next_frame, frame_start_ + kFrame);
    if (now < due) {
      work_.wait_until(lock, due, [this] { return stopping_ || frame_pending_; });
      continue;
    }
    // A frame when the window changed; back to every byte once the rate has
    // fallen to half a screenful a period: what comes after goes into the
    // ring behind the frame.
    if (dirty_) take_snapshot();
    const auto elapsed = std::max<Clock::duration>(now - frame_start_, kFrame);
    const auto screenful =
        static_cast<std::size_t>(window_.width()) * static_cast<std::size_t>(window_.height());
    const bool slow = static_cast<double>(frame_bytes_) * static_cast<double>(kFrame.count()) <=
                      static_cast<double>(screenful) / 2.0 *
                          std::chrono::duration<double, std::milli>(elapsed).count();
    if (slow) leave_skip();
    frame_start_ = now;
    frame_bytes_ = 0;
  }
}

}  // namespace kit
