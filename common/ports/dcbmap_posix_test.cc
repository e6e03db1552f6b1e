/*
 * Tests the DCB and termios mapping in both directions. Every mapping starts from cooked_line, a
 * line full of leftover bits, so each test also shows those bits are cleared or ignored. base_dcb
 * supplies both the block under test and the shadow for reading back. round_trip chains both
 * directions. The tests cover frame format, flow control, the fields only the shadow keeps, the
 * refusal rules and line_took's tolerance.
 */
#include "common/ports/dcbmap_posix.h"

#include <gtest/gtest.h>
#include <termios.h>

namespace kit {
namespace {

using namespace dcbflag;

// A block as a port gives it: 9600 8N1, binary, DTR and RTS enabled, XON/XOFF.
DCB base_dcb() {
  // Value-initialised so every field not set below is zero, including ErrorChar, EofChar and
  // EvtChar.
  DCB d{};
  d.DCBlength = sizeof(DCB);
  d.BaudRate = 9600;
  // DTR control code 1 and RTS enable, each shifted into its field.
  d.Flags = fBinary | (1u << kDtrControlShift) | (kRtsControlEnable << kRtsControlShift);
  d.ByteSize = 8;
  d.XonChar = 0x11;
  d.XoffChar = 0x13;
  // These limits have no termios counterpart; they come back only through the shadow.
  d.XonLim = 2048;
  d.XoffLim = 512;
  return d;
}

// A line in cooked mode with everything a program could have left set.
termios cooked_line() {
  termios t{};
  // Includes bits cfmakeraw leaves alone (IXANY, IGNPAR) and bits the block maps (IXON), so a
  // passing test shows dcb_to_termios clears them itself.
  t.c_iflag = ICRNL | IXON | IXANY | IGNPAR | ISTRIP | PARMRK | IMAXBEL;
  t.c_oflag = OPOST | ONLCR;
  // Every frame and handshake bit is set, so any bit the mapping forgets to clear shows up in the
  // frame checks.
  t.c_cflag = CS7 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL;
  t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 10;
  return t;
}

// The block's own rate is passed along, but the shadow is base_dcb, not in, so shadow-only fields
// in the result are the base block's.
DCB round_trip(const DCB& in) {
  termios t = cooked_line();
  dcb_to_termios(in, t);
  DCB out{};
  termios_to_dcb(t, in.BaudRate, base_dcb(), out);
  return out;
}

TEST(DcbMap, RawModeWithReceiverOnAndModemLinesIgnored) {
  termios t = cooked_line();
  dcb_to_termios(base_dcb(), t);
  // IXON is set on the cooked line but the base block has no fOutX, so it must be gone.
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXANY | IGNPAR | ISTRIP | PARMRK | INPCK | IXOFF), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
  // Of the frame and handshake bits only CS8 remains, although the cooked line started with CS7,
  // parity, CSTOPB and CRTSCTS.
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8));
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(t.c_cc[VSTART], 0x11);
  EXPECT_EQ(t.c_cc[VSTOP], 0x13);
}

// One frame format as the block writes it and the cflag bits it must produce.
struct FrameCase {
  std::uint8_t size, parity, stop;
  tcflag_t cflag;  // CSIZE | PARENB | PARODD | CMSPAR | CSTOPB
};

TEST(DcbMap, ByteSizeParityAndStopBitsBothWays) {
  // Each row covers one size, parity code and stop code. For example {7, 3, 0} is mark parity:
  // PARENB | CMSPAR | PARODD on CS7. The last row is the only one-and-a-half-stop-bits form.
  const FrameCase cases[] = {
      {8, 0, 0, CS8},
      {7, 0, 0, CS7},
      {6, 0, 0, CS6},
      {5, 0, 0, CS5},
      {8, 1, 0, CS8 | PARENB | PARODD},
      {8, 2, 0, CS8 | PARENB},
      {7, 3, 0, CS7 | PARENB | PARODD | CMSPAR},
      {7, 4, 0, CS7 | PARENB | CMSPAR},
      {8, 0, 2, CS8 | CSTOPB},
      {6, 2, 2, CS6 | PARENB | CSTOPB},
      {5, 0, 1, CS5 | CSTOPB},  // one and a half stop bits
  };
  constexpr tcflag_t kFrameBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
  for (const FrameCase& c : cases) {
    // Labels any failure with size/parity/stop, since one loop checks every row.
    SCOPED_TRACE(::testing::Message() << int(c.size) << "/" << int(c.parity) << "/" << int(c.stop));
    DCB d = base_dcb();
    d.ByteSize = c.size;
    d.Parity = c.parity;
    d.StopBits = c.stop;
    // A row the driver would refuse stops the test rather than checking a mapping no port would
    // perform.
    ASSERT_TRUE(dcb_expressible(d));
    termios t = cooked_line();
    dcb_to_termios(d, t);
    EXPECT_EQ(t.c_cflag & kFrameBits, c.cflag);
    DCB back{};
    // The shadow is 8N1, so the sizes, parities and stop bits read back can only have come from t.
    termios_to_dcb(t, d.BaudRate, base_dcb(), back);
    EXPECT_EQ(back.ByteSize, c.size);
    EXPECT_EQ(back.Parity, c.parity);
    EXPECT_EQ(back.StopBits, c.stop);
  }
}

// Each case changes one field of a valid block, so every refusal is caused by that change alone.
TEST(DcbMap, RefusedValues) {
  struct Case {
    const char* what;
    void (*change)(DCB&);
  };
  const Case cases[] = {
      {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
      {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
      {"0 data bits", [](DCB& d) { d.ByteSize = 0; }},
      {"parity 5", [](DCB& d) { d.Parity = 5; }},
      {"stop bits 3", [](DCB& d) { d.StopBits = 3; }},
      {"1.5 stop bits with 8 data bits", [](DCB& d) { d.StopBits = 1; }},
      {"1.5 stop bits with 6 data bits",
       [](DCB& d) {
         // One and a half stop bits are refused with 6 data bits as well as with 8; only 5 allows
         // them.
         d.StopBits = 1;
         d.ByteSize = 6;
       }},
      {"2 stop bits with 5 data bits",
       [](DCB& d) {
         // The converse rule: two stop bits need 6 to 8 data bits.
         d.StopBits = 2;
         d.ByteSize = 5;
       }},
      {"rate 0", [](DCB& d) { d.BaudRate = 0; }},
      {"DTR control 3", [](DCB& d) { d.Flags |= fDtrControlMask; }},
      {"XON equal to XOFF", [](DCB& d) { d.XoffChar = d.XonChar; }},
      {"a zeroed block", [](DCB& d) { d = DCB{}; }},
  };
  // Checks that the base block passes, so the loop below tests only the changed field.
  EXPECT_TRUE(dcb_expressible(base_dcb()));
  for (const Case& c : cases) {
    DCB d = base_dcb();
    c.change(d);
    EXPECT_FALSE(dcb_expressible(d)) << c.what;
  }
}

TEST(DcbMap, FlowControlFlags) {
  struct Case {
    std::uint32_t set;  // flags asked for, over the base block
    tcflag_t iflag;     // INPCK | IXON | IXOFF expected
    bool crtscts;
    std::uint32_t back;  // the flag word read back
  };
  // DTR control code 1 in its field, as base_dcb sets it.
  const std::uint32_t dtr = 1u << kDtrControlShift;
  const std::uint32_t rts_enable = kRtsControlEnable << kRtsControlShift;
  const std::uint32_t rts_hs = kRtsControlHandshake << kRtsControlShift;
  // In the last row CTS flow alone turns RTS enable into RTS handshake on read-back, because
  // CRTSCTS covers both directions.
  const Case cases[] = {
      {0, 0, false, fBinary | dtr | rts_enable},
      {fOutX, IXON, false, fBinary | dtr | rts_enable | fOutX},
      {fInX, IXOFF, false, fBinary | dtr | rts_enable | fInX},
      {fOutX | fInX, IXON | IXOFF, false, fBinary | dtr | rts_enable | fOutX | fInX},
      {fParity, INPCK, false, fBinary | dtr | rts_enable | fParity},
      {fOutxCtsFlow, 0, true, fBinary | dtr | fOutxCtsFlow | rts_hs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    DCB d = base_dcb();
    d.Flags |= c.set;
    termios t = cooked_line();
    dcb_to_termios(d, t);
    EXPECT_EQ(t.c_iflag & (INPCK | IXON | IXOFF), c.iflag);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.crtscts);
    DCB back{};
    // d serves as its own shadow. The shadow's line flags are cleared before the line's are
    // applied, so each flag appears only if the line holds it.
    termios_to_dcb(t, d.BaudRate, d, back);
    EXPECT_EQ(back.Flags, c.back);
  }
}

// An RTS handshake without fOutxCtsFlow still has to set CRTSCTS.
TEST(DcbMap, RtsHandshakeIsCrtsctsAndBack) {
  DCB d = base_dcb();
  d.Flags = (d.Flags & ~fRtsControlMask) | (kRtsControlHandshake << kRtsControlShift);
  termios t = cooked_line();
  dcb_to_termios(d, t);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);

  // The handshake switched off on the line: RTS reads back as enabled.
  t.c_cflag &= ~CRTSCTS;
  DCB back{};
  // The shadow still holds the RTS handshake. With CRTSCTS off, termios_to_dcb turns that into
  // plain RTS enable and leaves fOutxCtsFlow clear.
  termios_to_dcb(t, 9600, d, back);
  EXPECT_EQ((back.Flags & fRtsControlMask) >> kRtsControlShift, kRtsControlEnable);
  EXPECT_EQ(back.Flags & fOutxCtsFlow, 0u);
}

// Gives every field termios lacks a distinctive value, so each one read back can only have come
// from the shadow.
TEST(DcbMap, FieldsTermiosCannotHoldComeFromTheShadow) {
  DCB shadow = base_dcb();
  shadow.DCBlength = 1234;
  shadow.XonLim = 77;
  shadow.XoffLim = 88;
  shadow.ErrorChar = '?';
  shadow.EofChar = 26;
  shadow.EvtChar = 10;
  // DTR code 2, RTS toggle and a bit with no name here all have to survive unchanged.
  shadow.Flags = fBinary | fOutxDsrFlow | (2u << kDtrControlShift) | fDsrSensitivity |
                 fTXContinueOnXoff | fErrorChar | fNull | (kRtsControlToggle << kRtsControlShift) |
                 fAbortOnError | fParity | fOutX | (1u << 20);
  termios t = cooked_line();
  // A line with no parity check and no XON/XOFF, while the shadow has fParity and fOutX set.
  dcb_to_termios(base_dcb(), t);  // the line: no parity check, no XON/XOFF
  DCB back{};
  // 12345 matches no rate in either block, so BaudRate must come from the argument.
  termios_to_dcb(t, 12345, shadow, back);
  EXPECT_EQ(back.DCBlength, 1234u);
  EXPECT_EQ(back.XonLim, 77);
  EXPECT_EQ(back.XoffLim, 88);
  EXPECT_EQ(back.ErrorChar, '?');
  EXPECT_EQ(back.EofChar, 26);
  EXPECT_EQ(back.EvtChar, 10);
  EXPECT_EQ(back.BaudRate, 12345u);
  // fParity and fOutX follow the line, not the shadow; the rest is the shadow's.
  EXPECT_EQ(back.Flags, shadow.Flags & ~(fParity | fOutX));
}

// A block with fBinary cleared still reads back with it set.
TEST(DcbMap, BinaryAlwaysReadsBackSet) {
  DCB d = base_dcb();
  d.Flags &= ~fBinary;
  // termios_to_dcb sets fBinary unconditionally, whatever the input block held.
  EXPECT_NE(round_trip(d).Flags & fBinary, 0u);
}

// The XON and XOFF characters go through VSTART and VSTOP and come back unchanged.
TEST(DcbMap, XonXoffCharactersTravel) {
  DCB d = base_dcb();
  d.XonChar = 'A';
  d.XoffChar = 'B';
  const DCB back = round_trip(d);
  EXPECT_EQ(back.XonChar, 'A');
  EXPECT_EQ(back.XoffChar, 'B');
}

// Starts from a request where every compared bit is set, so clearing any one of them must be
// noticed.
TEST(DcbMap, LineTookComparesWhatTheBlockMapsTo) {
  DCB d = base_dcb();
  d.Parity = 2;
  // Even parity and every flow flag, so PARENB, INPCK, IXON, IXOFF and CRTSCTS are all set in
  // wanted.
  d.Flags |= fOutX | fInX | fParity | fOutxCtsFlow;
  termios wanted = cooked_line();
  dcb_to_termios(d, wanted);
  EXPECT_TRUE(line_took(wanted, 9600, wanted, 9600));

  struct Case {
    const char* what;
    void (*change)(termios&);
  };
  const Case changed[] = {
      {"CS8 forced", [](termios& t) { t.c_cflag = (t.c_cflag & ~CSIZE) | CS7; }},
      {"parity cleared", [](termios& t) { t.c_cflag &= ~PARENB; }},
      {"odd for even", [](termios& t) { t.c_cflag |= PARODD; }},
      {"stop bits", [](termios& t) { t.c_cflag |= CSTOPB; }},
      {"handshake", [](termios& t) { t.c_cflag &= ~CRTSCTS; }},
      {"IXON", [](termios& t) { t.c_iflag &= ~IXON; }},
      {"IXOFF", [](termios& t) { t.c_iflag &= ~IXOFF; }},
      {"INPCK", [](termios& t) { t.c_iflag &= ~INPCK; }},
      {"VSTART", [](termios& t) { t.c_cc[VSTART] = 1; }},
  };
  // Each case changes one compared field in a copy of wanted.
  for (const Case& c : changed) {
    termios got = wanted;
    c.change(got);
    EXPECT_FALSE(line_took(wanted, 9600, got, 9600)) << c.what;
  }

  // Other bits of the line do not count: CREAD, CLOCAL, HUPCL, VMIN.
  termios got = wanted;
  // HUPCL and CLOCAL lie outside both compared masks, so toggling them does not count as a
  // difference.
  got.c_cflag ^= HUPCL | CLOCAL;
  got.c_cc[VMIN] = 5;
  EXPECT_TRUE(line_took(wanted, 9600, got, 9600));
}

// Mark/space bits are compared only when parity is on.
TEST(DcbMap, MarkSpaceBitsCountOnlyWithParity) {
  termios wanted = cooked_line();
  dcb_to_termios(base_dcb(), wanted);  // no parity
  termios got = wanted;
  got.c_cflag |= CMSPAR | PARODD;  // a pseudo-terminal keeps CMSPAR
  EXPECT_TRUE(line_took(wanted, 9600, got, 9600));
}

// The rate tolerance tested on its own: the termios pair is identical in every case.
TEST(DcbMap, RatesReadBackWithinTwoPercent) {
  termios t = cooked_line();
  dcb_to_termios(base_dcb(), t);
  struct Case {
    std::uint32_t wanted, got;
    bool took;
  };
  // Includes exact matches up to 4e9, which needs the 64-bit arithmetic, a device's rounding
  // within 2 %, misses beyond it, and zero wanted rates.
  const Case cases[] = {
      {9600, 9600, true},     {115200, 115200, true}, {12345, 12345, true},
      {4800, 4800, true},     {921600, 921600, true}, {3000000, 3000000, true},
      {115200, 115384, true},  // a device that rounds to a rate it can make
      {12345, 12800, false},   // too far off
      {9600, 38400, false},    // the request did not take
      {9600, 0, false},       {0, 0, false},          {4000000000u, 4000000000u, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line_took(t, c.wanted, t, c.got), c.took) << c.wanted << " read back " << c.got;
  }
}

}  // namespace
}  // namespace kit
