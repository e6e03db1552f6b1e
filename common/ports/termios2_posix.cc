// Only the kernel's own termios definitions here: <termios.h> must not be included.
#include "common/ports/termios2_posix.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>

namespace kit {

static_assert(NCCS == kKernelNccs, "the kernel's control-character count");

bool line_get(int fd, LineSettings& line) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  line.iflag = t.c_iflag;
  line.oflag = t.c_oflag;
  line.cflag = t.c_cflag;
  line.lflag = t.c_lflag;
  line.line = t.c_line;
  std::memcpy(line.cc, t.c_cc, sizeof line.cc);
  line.ispeed = t.c_ispeed;
  line.ospeed = t.c_ospeed;
  return true;
}

namespace {

struct StandardRate {
  std::uint32_t rate;
  unsigned code;
};

// The rates with a B constant of their own.
constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

unsigned rate_code(std::uint32_t rate) {
  for (const StandardRate& r : kStandardRates) {
    if (r.rate == rate) return r.code;
  }
  return BOTHER;
}

}  // namespace

bool line_set(int fd, const LineSettings& line) {
  struct termios2 t {};
  t.c_iflag = line.iflag;
  t.c_oflag = line.oflag;
  // A standard rate is set with its B constant, so that every tool reading the
  // line (tcgetattr, stty) sees it. Any other rate goes in c_ospeed/c_ispeed
  // with BOTHER, which tells the kernel to take it from there. The input side
  // follows the output (IBSHIFT field cleared).
  t.c_cflag = (line.cflag & ~(CBAUD | (CBAUD << IBSHIFT))) | rate_code(line.ospeed);
  t.c_lflag = line.lflag;
  t.c_line = line.line;
  std::memcpy(t.c_cc, line.cc, sizeof line.cc);
  t.c_ispeed = line.ispeed;
  t.c_ospeed = line.ospeed;
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace kit
