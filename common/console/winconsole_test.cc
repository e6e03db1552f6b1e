/*
 * Checks the platform-free console pieces on every system by sending short sequences of key event
 * records through translate_key_event and comparing the codes they give, and by comparing
 * console_cell_char against glyph_code_point. Each EventCase runs through codes_of with a fresh
 * AltComposition, so composition state carries only between the events of one case. An extended
 * key is written as 0 followed by its code, so an expected list reads like the codes of successive
 * key reads. The cell tests pair a Windows-1252 model of the code page with direct checks of the
 * replacement mark, blank and hyphen rules.
 */
#include "common/console/winconsole.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "common/console/screen.h"

namespace kit {
namespace {

using namespace con;
using Codes = std::vector<int>;

// A key event: press unless up is set.
struct Ev {
  std::uint16_t vk;
  std::uint16_t scan;
  std::uint8_t ch;
  std::uint32_t state;
  // Defaulted so that a four-value brace list in the cases is a press; a fifth value of true makes
  // it a release.
  bool up = false;
};

// The codes the key reads give for the events, in order.
Codes codes_of(const std::vector<Ev>& events) {
  // One composition for the whole sequence, so an Alt press, keypad digits and the Alt release in
  // one case build a single number, while each case starts again from zero.
  AltComposition comp;
  Codes codes;
  for (const Ev& ev : events) {
    // repeat keeps its default of 1, since Ev has no field for it.
    KeyEvent e;
    e.down = !ev.up;
    e.vk = ev.vk;
    e.scan = ev.scan;
    e.ch = ev.ch;
    e.state = ev.state;
    const Key key = translate_key_event(comp, e);
    // Code 0 means the event made no key (a release, a modifier, a composition step), so it adds
    // nothing to the list.
    if (key.code == 0) continue;
    // An extended key is recorded as a 0 and then its code: F1 gives {0, 59}, while Enter gives
    // just {13}.
    if (key.extended) codes.push_back(0);
    codes.push_back(key.code);
  }
  return codes;
}

// One named sequence of events and the codes expected from it; an empty codes list means every
// event in the sequence is dropped.
struct EventCase {
  const char* name;
  std::vector<Ev> events;
  Codes codes;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const EventCase& c, std::ostream* os) {
  *os << c.name;
}

class KeyEvents : public testing::TestWithParam<EventCase> {};

// Compares whole vectors, so an extra, missing or reordered code fails the case, not only a wrong
// value.
TEST_P(KeyEvents, GiveCodes) {
  EXPECT_EQ(codes_of(GetParam().events), GetParam().codes);
}

// Test names come from EventCase::name, so each name must be a valid gtest name and unique within
// its suite.
std::string name_of(const testing::TestParamInfo<EventCase>& info) {
  return info.param.name;
}

// AltGr arrives as right Alt plus left Ctrl together; with it the cases check that the pair still
// gives the character (AltGrAt, AltGrEuro) and still counts as Alt for function keys (AltGrF1
// gives 104 like AltF1).
constexpr std::uint32_t kAltGr = kRightAlt | kLeftCtrl;

// Records as Wine's console gives them for keys typed on a terminal (probed),
// and as a Windows console gives them.
INSTANTIATE_TEST_SUITE_P(
    Characters, KeyEvents,
    testing::Values(
        EventCase{
            "LowerQPressAndRelease", {{0x51, 0x10, 'q', 0}, {0x51, 0x10, 'q', 0, true}}, {113}},
        EventCase{"ShiftQ",
                  {{kVkShift, 0x2A, 0, kShift},
                   {0x51, 0x10, 'Q', kShift},
                   {0x51, 0x10, 'Q', kShift, true},
                   {kVkShift, 0x2A, 0, 0, true}},
                  {81}},
        EventCase{"CapsLockQ", {{kVkCapital, 0x3A, 0, 0}, {0x51, 0x10, 'Q', kCapsLock}}, {81}},
        EventCase{"EscapeWithoutCharacter", {{kVkEscape, 0x01, 0, 0}}, {27}},
        EventCase{"EscapeWithCharacter", {{kVkEscape, 0x01, 27, 0}}, {27}},
        EventCase{"WineEscEscAsAltEsc", {{kVkEscape, 0x01, 27, kLeftAlt}}, {27}},
        EventCase{"Enter", {{kVkReturn, 0x1C, 13, 0}}, {13}},
        EventCase{"KeypadEnter", {{kVkReturn, 0x1C, 13, kEnhanced}}, {13}},
        EventCase{"CtrlEnter", {{kVkReturn, 0x1C, 10, kLeftCtrl}}, {10}},
        EventCase{"Backspace", {{kVkBack, 0x0E, 8, 0}}, {8}},
        EventCase{"Tab", {{kVkTab, 0x0F, 9, 0}}, {9}},
        EventCase{"CtrlA", {{kVkControl, 0x1D, 0, kLeftCtrl}, {0x41, 0x1E, 1, kLeftCtrl}}, {1}},
        EventCase{"CtrlZ", {{0x5A, 0x2C, 26, kRightCtrl}}, {26}},
        EventCase{"CtrlAt", {{0x32, 0x03, 0, kLeftCtrl}}, {0, 3}},
        EventCase{"KeypadDigitWithNumLock", {{0x67, 0x47, '7', kNumLock}}, {55}},
        EventCase{"KeypadSlash", {{0x6F, 0x35, '/', kEnhanced}}, {47}},
        EventCase{"AltGrAt", {{0x51, 0x10, '@', kAltGr}}, {64}},
        EventCase{"AltGrEuro", {{0x45, 0x12, 0x80, kAltGr}}, {128}},
        EventCase{"NonAsciiWithoutVirtualKey", {{0, 0, 0xE9, 0}}, {233}}),
    name_of);

// Events that must give no code at all: modifier and lock-key presses (the side-specific left
// Shift code 0xA0 included), releases, keys with neither a character nor a known code, and an Alt
// release after no keypad digit.
INSTANTIATE_TEST_SUITE_P(
    Dropped, KeyEvents,
    testing::Values(EventCase{"Modifiers",
                              {{kVkShift, 0x2A, 0, kShift},
                               {kVkControl, 0x1D, 0, kLeftCtrl},
                               {kVkMenu, 0x38, 0, kLeftAlt},
                               {kVkMenu, 0x38, 0, kRightAlt | kEnhanced},
                               {kVkCapital, 0x3A, 0, 0},
                               {kVkNumLock, 0x45, 0, 0},
                               {kVkScroll, 0x46, 0, 0},
                               {0xA0, 0x2A, 0, kShift}},
                              {}},
                    EventCase{
                        "Releases", {{0x41, 0x1E, 'a', 0, true}, {0x70, 0x3B, 0, 0, true}}, {}},
                    EventCase{"WindowsKey", {{0x5B, 0x5B, 0, kEnhanced}}, {}},
                    EventCase{"DeadKey", {{0xDE, 0x28, 0, 0}}, {}},
                    EventCase{"UnknownSequence", {{0, 0, 0, 0}}, {}},
                    EventCase{"AltReleaseWithoutComposition",
                              {{kVkMenu, 0x38, 0, kLeftAlt}, {kVkMenu, 0x38, 0, 0, true}},
                              {}}),
    name_of);

// F1 to F10 give their scan code (F1 0x3B is 59), and the modifiers shift it: Shift 84, Ctrl 94,
// Alt 104 for F1; F11 and F12 expect 133 and 134 instead. Cursor keys expect the same code with or
// without kEnhanced, and ShiftUp expects 72 like Up.
INSTANTIATE_TEST_SUITE_P(
    Extended, KeyEvents,
    testing::Values(EventCase{"F1", {{0x70, 0x3B, 0, 0}}, {0, 59}},
                    EventCase{"F9", {{0x78, 0x43, 0, 0}}, {0, 67}},
                    EventCase{"F10", {{0x79, 0x44, 0, 0}}, {0, 68}},
                    EventCase{"F11", {{0x7A, 0x57, 0, 0}}, {0, 133}},
                    EventCase{"F12", {{0x7B, 0x58, 0, 0}}, {0, 134}},
                    EventCase{"ShiftF1", {{0x70, 0x3B, 0, kShift}}, {0, 84}},
                    EventCase{"CtrlF1", {{0x70, 0x3B, 0, kLeftCtrl}}, {0, 94}},
                    EventCase{"AltF1", {{0x70, 0x3B, 0, kLeftAlt}}, {0, 104}},
                    EventCase{"AltGrF1", {{0x70, 0x3B, 0, kAltGr}}, {0, 104}},
                    EventCase{"ShiftF12", {{0x7B, 0x58, 0, kShift}}, {0, 136}},
                    EventCase{"Home", {{kVkHome, 0x47, 0, kEnhanced}}, {0, 71}},
                    EventCase{"Up", {{kVkUp, 0x48, 0, kEnhanced}}, {0, 72}},
                    EventCase{"PageUp", {{kVkPrior, 0x49, 0, kEnhanced}}, {0, 73}},
                    EventCase{"Left", {{kVkLeft, 0x4B, 0, kEnhanced}}, {0, 75}},
                    EventCase{"Right", {{kVkRight, 0x4D, 0, kEnhanced}}, {0, 77}},
                    EventCase{"End", {{kVkEnd, 0x4F, 0, kEnhanced}}, {0, 79}},
                    EventCase{"Down", {{kVkDown, 0x50, 0, kEnhanced}}, {0, 80}},
                    EventCase{"PageDown", {{kVkNext, 0x51, 0, kEnhanced}}, {0, 81}},
                    EventCase{"Insert", {{kVkInsert, 0x52, 0, kEnhanced}}, {0, 82}},
                    EventCase{"Delete", {{kVkDelete, 0x53, 0, kEnhanced}}, {0, 83}},
                    EventCase{"WineUpWithoutEnhancedFlag", {{kVkUp, 0x48, 0, 0}}, {0, 72}},
                    EventCase{"ShiftUp", {{kVkUp, 0x48, 0, kShift | kEnhanced}}, {0, 72}},
                    EventCase{"CtrlRight", {{kVkRight, 0x4D, 0, kLeftCtrl | kEnhanced}}, {0, 116}},
                    EventCase{
                        "CtrlPageUp", {{kVkPrior, 0x49, 0, kRightCtrl | kEnhanced}}, {0, 132}},
                    EventCase{"AltUp", {{kVkUp, 0x48, 0, kLeftAlt | kEnhanced}}, {0, 152}},
                    EventCase{"KeypadHomeWithoutNumLock", {{kVkHome, 0x47, 0, 0}}, {0, 71}},
                    EventCase{"KeypadFiveWithoutNumLock", {{kVkClear, 0x4C, 0, 0}}, {0, 76}},
                    EventCase{"KeypadDeleteWithoutNumLock", {{kVkDelete, 0x53, 0, 0}}, {0, 83}},
                    EventCase{"ShiftTab", {{kVkTab, 0x0F, 9, kShift}}, {0, 15}},
                    EventCase{"CtrlTab", {{kVkTab, 0x0F, 0, kLeftCtrl}}, {0, 148}}),
    name_of);

// Left Alt with a character key gives the key's scan code as the extended code: AltQ, scan 0x10,
// gives 16, and AltX, scan 0x2D, gives 45 with or without Shift. The digit row is remapped: '1'
// (scan 0x02) gives 120 and '0' (0x0B) gives 129. AltWithoutScanCode still expects 45, so the
// result does not rest on the scan field alone.
INSTANTIATE_TEST_SUITE_P(
    LeftAlt, KeyEvents,
    testing::Values(EventCase{"AltX",
                              {{kVkMenu, 0x38, 0, kLeftAlt},
                               {0x58, 0x2D, 'x', kLeftAlt},
                               {0x58, 0x2D, 'x', kLeftAlt, true},
                               {kVkMenu, 0x38, 0, 0, true}},
                              {0, 45}},
                    EventCase{"AltShiftX", {{0x58, 0x2D, 'X', kLeftAlt | kShift}}, {0, 45}},
                    EventCase{"AltQ", {{0x51, 0x10, 'q', kLeftAlt}}, {0, 16}},
                    EventCase{"AltDigitRow",
                              {{0x31, 0x02, '1', kLeftAlt},
                               {0x30, 0x0B, '0', kLeftAlt},
                               {0xBD, 0x0C, '-', kLeftAlt},
                               {0xBB, 0x0D, '=', kLeftAlt}},
                              {0, 120, 0, 129, 0, 130, 0, 131}},
                    EventCase{"AltEnter", {{kVkReturn, 0x1C, 13, kLeftAlt}}, {0, 28}},
                    EventCase{"AltBackspace", {{kVkBack, 0x0E, 8, kLeftAlt}}, {0, 14}},
                    EventCase{"AltWithoutScanCode", {{0x58, 0, 'x', kLeftAlt}}, {0, 45}},
                    EventCase{"AltKeyWithoutCode", {{0x5B, 0, 0, kLeftAlt}}, {}}),
    name_of);

// Alt held, digits typed on the numeric keypad, Alt released: one code.
INSTANTIATE_TEST_SUITE_P(
    AltComposition, KeyEvents,
    testing::Values(EventCase{"NumLockOn",
                              {{kVkMenu, 0x38, 0, kLeftAlt | kNumLock},
                               {0x66, 0x4D, '6', kLeftAlt | kNumLock},
                               {0x66, 0x4D, '6', kLeftAlt | kNumLock, true},
                               {0x65, 0x4C, '5', kLeftAlt | kNumLock},
                               {0x65, 0x4C, '5', kLeftAlt | kNumLock, true},
                               {kVkMenu, 0x38, 0, kNumLock, true}},
                              {65}},
                    EventCase{"NumLockOffKeypadCursorKeys",
                              {{kVkMenu, 0x38, 0, kLeftAlt},
                               {kVkRight, 0x4D, 0, kLeftAlt},
                               {kVkClear, 0x4C, 0, kLeftAlt},
                               {kVkMenu, 0x38, 0, 0, true}},
                              {65}},
                    EventCase{"ThreeDigitsModulo256",
                              {{0x63, 0x51, '3', kLeftAlt},
                               {0x62, 0x50, '2', kLeftAlt},
                               {0x61, 0x4F, '1', kLeftAlt},
                               {kVkMenu, 0x38, 0, 0, true}},
                              {65}},
                    EventCase{"LeadingZeroAndHighByte",
                              {{0x60, 0x52, '0', kLeftAlt},
                               {0x62, 0x50, '2', kLeftAlt},
                               {0x63, 0x51, '3', kLeftAlt},
                               {0x63, 0x51, '3', kLeftAlt},
                               {kVkMenu, 0x38, 0, 0, true}},
                              {233}},
                    EventCase{"ZeroGivesNothing",
                              {{0x60, 0x52, '0', kLeftAlt}, {kVkMenu, 0x38, 0, 0, true}},
                              {}},
                    EventCase{"Wraps256ToNothing",
                              {{0x62, 0x50, '2', kLeftAlt},
                               {0x65, 0x4C, '5', kLeftAlt},
                               {0x66, 0x4D, '6', kLeftAlt},
                               {kVkMenu, 0x38, 0, 0, true}},
                              {}},
                    EventCase{"RightAltComposes",
                              {{0x64, 0x4B, '4', kRightAlt},
                               {0x68, 0x48, '8', kRightAlt},
                               {kVkMenu, 0x38, 0, kEnhanced, true}},
                              {48}},
                    EventCase{"SecondCompositionStartsAtZero",
                              {{0x67, 0x47, '7', kLeftAlt},
                               {kVkMenu, 0x38, 0, 0, true},
                               {0x69, 0x49, '9', kLeftAlt},
                               {kVkMenu, 0x38, 0, 0, true}},
                              {7, 9}},
                    EventCase{"GreyArrowWithAltIsNoDigit",
                              {{kVkUp, 0x48, 0, kLeftAlt | kEnhanced}, {kVkMenu, 0x38, 0, 0, true}},
                              {0, 152}}),
    name_of);

// Windows-1252 as MultiByteToWideChar gives it: the five undefined bytes come
// back as the C1 control characters of the same value.
char32_t windows_1252(std::uint8_t b) {
  // In this model only bytes 0x80 to 0x9F differ from their own value; every other byte maps to
  // the code point of the same number.
  static constexpr char32_t k80[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  // For example byte 0x41 returns 0x41, and byte 0x85 returns k80[5].
  return b >= 0x80 && b < 0xA0 ? k80[b - 0x80] : b;
}

// Walks all 256 bytes, so the two sides must agree on every byte, the control bytes and the ones
// the model returns as C1 controls included.
TEST(ConsoleCells, Windows1252ShowsWhatTheTerminalSideShows) {
  // b is an int so the loop can reach 256 and stop; a uint8_t counter would wrap to 0 and never
  // end.
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    EXPECT_EQ(static_cast<char32_t>(console_cell_char(byte, windows_1252(byte))),
              glyph_code_point(byte))
        << "byte " << b;
  }
}

TEST(ConsoleCells, BytesWithoutAPrintableCharacter) {
  // 0x81 given as its own C1 control character yields the mark; the later checks compare against
  // this same value, so every unprintable case must share one mark.
  const char16_t mark = console_cell_char(0x81, 0x81);
  EXPECT_EQ(mark, 0xFFFD);
  EXPECT_EQ(console_cell_char(0x81, kNoCharacter), mark) << "a lead byte of a double-byte page";
  // 0x1F600 is beyond one UTF-16 unit; 0xD800 fits in 16 bits but is still expected to give the
  // mark.
  EXPECT_EQ(console_cell_char(0xC0, 0x1F600), mark) << "beyond one UTF-16 unit";
  EXPECT_EQ(console_cell_char(0xC0, 0xD800), mark);
  // Control bytes take the PC glyph rule, not the page's character, so 0x00 and 0x01 show visible
  // symbols.
  EXPECT_EQ(console_cell_char(0x01, 0x01), u'\u263A') << "control bytes keep the PC glyphs";
  EXPECT_EQ(console_cell_char(0x00, 0x00), u'\u2400');
  // A letter from another code page passes through unchanged, so console_cell_char does not assume
  // Windows-1252.
  EXPECT_EQ(console_cell_char(0xC0, 0x0410), u'\u0410') << "another page's letter (1251: A)";
  EXPECT_EQ(console_cell_char(0xA0, 0xA0), u' ');
  EXPECT_EQ(console_cell_char(0xAD, 0xAD), u'-');
}

}  // namespace
}  // namespace kit
