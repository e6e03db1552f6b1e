// XON/XOFF output flow control done by the program for a port it only reads.
// On such a port the only effect a user can see of the kernel's IXON is that
// the two flow-control characters never reach the program; IXON also takes
// the tty off its raw fast path (every received byte handled on its own), so
// the port leaves IXON off and drops the two characters from each batch here.
#pragma once

#include <cstdint>
#include <cstring>

namespace kit {

// Removes every xon and xoff byte from buf[0, n), keeping the order of the
// others; returns how many remain. Two memchr scans over the batch, each
// resumed only past the byte it found, and one memmove per kept run: no call
// per byte, no allocation.
inline std::uint32_t drop_flow_chars(std::uint8_t* buf, std::uint32_t n, std::uint8_t xon,
                                     std::uint8_t xoff) {
  std::uint8_t* const end = buf + n;
  auto next = [end](std::uint8_t* from, std::uint8_t c) {
    void* hit = std::memchr(from, c, static_cast<std::size_t>(end - from));
    return hit ? static_cast<std::uint8_t*>(hit) : end;
  };
  std::uint8_t* on = next(buf, xon);
  std::uint8_t* off = next(buf, xoff);
  std::uint8_t* hit = on < off ? on : off;
  if (hit == end) return n;
  std::uint8_t* out = hit;  // the first byte dropped: the kept bytes go from here
  while (hit < end) {
    std::uint8_t* from = hit + 1;
    if (on == hit) on = next(from, xon);
    if (off == hit) off = next(from, xoff);
    hit = on < off ? on : off;
    const std::size_t run = static_cast<std::size_t>(hit - from);
    if (run > 0) std::memmove(out, from, run);
    out += run;
  }
  return static_cast<std::uint32_t>(out - buf);
}

}  // namespace kit
