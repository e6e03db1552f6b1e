// Arbitrary bytes as a log file. The first three bytes choose the left and
// right delimiter and the end-of-line byte, the fourth the size of the pieces
// the bytes arrive in. Checks that the parser accounts for every byte (each
// line's header and bytes, in order, make the file again), that reading in
// pieces as a follower does gives the same lines as reading the whole file,
// and that the text of every line fits the room the writers give it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kitlog/logparse.h"

namespace {

struct Line {
  std::string bytes;  // header and data, as in the file
  kitlog::LocalMs time;
  std::uint64_t number;
  bool eol, partial, headerless;
  bool operator==(const Line&) const = default;
};

std::vector<Line> parse(const kitlog::LogFormat& f, const std::uint8_t* data, std::size_t size,
                        std::size_t chunk, bool& is_log) {
  kitlog::LogParser p(f, 20000, 0);
  std::vector<Line> lines;
  kitlog::Record r;
  std::string text;
  std::string pending;
  auto take = [&](bool at_end) {
    while (p.next(r, at_end)) {
      if (r.tod >= kitlog::kDayMs) std::abort();
      text.clear();
      kitlog::append_text(text, r.data, r.len);
      if (text.size() > r.len * kitlog::kMaxTextPerByte) std::abort();
      if (pending.empty() && !r.headerless) {
        // The header in front of the line's first piece.
        pending.assign(reinterpret_cast<const char*>(r.data) - kitlog::kHeaderSize,
                       kitlog::kHeaderSize);
        if (kitlog::header_time(f, r.data - kitlog::kHeaderSize) != static_cast<int>(r.tod)) {
          std::abort();
        }
      }
      pending.append(reinterpret_cast<const char*>(r.data), r.len);
      if (r.more) continue;
      lines.push_back({pending, r.time, r.line, r.eol, r.partial, r.headerless});
      pending.clear();
    }
  };
  for (std::size_t i = 0; i < size; i += chunk) {
    p.append(data + i, size - i < chunk ? size - i : chunk);
    take(false);
  }
  take(true);
  is_log = p.is_log();
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const kitlog::LogFormat f{data[0], data[1], data[2]};
  const std::size_t chunk = 1 + data[3] % 16;
  data += 4;
  size -= 4;
  bool whole_log = false, piece_log = false;
  const std::vector<Line> whole = parse(f, data, size, size == 0 ? 1 : size, whole_log);
  const std::vector<Line> pieces = parse(f, data, size, chunk, piece_log);
  if (whole != pieces || whole_log != piece_log) std::abort();
  if (whole_log) {
    std::string again;
    for (const Line& l : whole) again += l.bytes;
    if (again != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
  } else if (!whole.empty()) {
    std::abort();
  }
  return 0;
}
