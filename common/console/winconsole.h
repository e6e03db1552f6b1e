// The platform-free pieces of the Windows console, kept apart from the Win32
// calls so that every system's tests check them: the translation of console
// key events into PC key codes, and the character a console cell shows for
// each byte.
#pragma once

#include <cstdint>

#include "common/console/keys.h"

namespace kit {

// A key event as the console's input queue holds it: the fields of the
// system's key event record, the character already in the ANSI code page.
struct KeyEvent {
  bool down = true;
  std::uint16_t repeat = 1;
  std::uint16_t vk = 0;     // virtual-key code
  std::uint16_t scan = 0;   // keyboard scan code
  std::uint8_t ch = 0;      // the character the key produced, 0 for none
  std::uint32_t state = 0;  // control-key state flags (values below)
};

// The control-key state flags and virtual-key codes, with the system's values.
namespace con {
constexpr std::uint32_t kRightAlt = 0x0001;
constexpr std::uint32_t kLeftAlt = 0x0002;
constexpr std::uint32_t kRightCtrl = 0x0004;
constexpr std::uint32_t kLeftCtrl = 0x0008;
constexpr std::uint32_t kShift = 0x0010;
constexpr std::uint32_t kNumLock = 0x0020;
constexpr std::uint32_t kCapsLock = 0x0080;
constexpr std::uint32_t kEnhanced = 0x0100;

constexpr std::uint16_t kVkBack = 0x08;
constexpr std::uint16_t kVkTab = 0x09;
constexpr std::uint16_t kVkClear = 0x0C;
constexpr std::uint16_t kVkReturn = 0x0D;
constexpr std::uint16_t kVkShift = 0x10;
constexpr std::uint16_t kVkControl = 0x11;
constexpr std::uint16_t kVkMenu = 0x12;  // Alt
constexpr std::uint16_t kVkCapital = 0x14;
constexpr std::uint16_t kVkEscape = 0x1B;
constexpr std::uint16_t kVkSpace = 0x20;
constexpr std::uint16_t kVkPrior = 0x21;  // Page Up
constexpr std::uint16_t kVkNext = 0x22;   // Page Down
constexpr std::uint16_t kVkEnd = 0x23;
constexpr std::uint16_t kVkHome = 0x24;
constexpr std::uint16_t kVkLeft = 0x25;
constexpr std::uint16_t kVkUp = 0x26;
constexpr std::uint16_t kVkRight = 0x27;
constexpr std::uint16_t kVkDown = 0x28;
constexpr std::uint16_t kVkInsert = 0x2D;
constexpr std::uint16_t kVkDelete = 0x2E;
constexpr std::uint16_t kVkNumpad0 = 0x60;
constexpr std::uint16_t kVkNumpad9 = 0x69;
constexpr std::uint16_t kVkF1 = 0x70;
constexpr std::uint16_t kVkF12 = 0x7B;
constexpr std::uint16_t kVkNumLock = 0x90;
constexpr std::uint16_t kVkScroll = 0x91;
constexpr std::uint16_t kVkLShift = 0xA0;
constexpr std::uint16_t kVkRMenu = 0xA5;
}  // namespace con

// The Alt composition in progress: keypad digits typed while Alt is held.
struct AltComposition {
  bool active = false;
  std::uint8_t value = 0;
};

// The key one event makes, or a key with code 0 when it makes none.
//  - Releases make none, except the release of Alt, which gives the composed
//    number (unless it is 0).
//  - Presses of Shift, Ctrl, Alt, Caps Lock, Num Lock and Scroll Lock make none;
//    a keypad digit while Alt is held is a step of the composition.
//  - ESC gives 27 by its virtual-key code (the console may give no character),
//    also with Alt (Wine's form of two quick ESCs).
//  - Function, cursor and editing keys (of the enhanced block or of the keypad
//    without Num Lock) give the extended code with Shift, Ctrl or Alt; Tab with
//    a modifier is the back-tab key (Shift+Tab 15).
//  - A key pressed with the left Alt key gives the extended code of its scan
//    code: the digit row "1" to "=" 120 to 131, every other key its scan code.
//  - A key with a character gives it: the right Alt key (AltGr) included; Ctrl
//    with "2" or Space and no character is Ctrl+@ (extended 3).
//  - Any other key (no character, no code: Windows keys, dead keys) makes none.
Key translate_key_event(AltComposition& composition, const KeyEvent& event);

// No character in the code page for a byte.
constexpr char32_t kNoCharacter = 0xFFFFFFFF;

// The character a console cell shows for a byte, given the character the
// ANSI code page assigns the byte (kNoCharacter when none): a control byte
// (0x00-0x1F, 0x7F) its PC glyph as on the other systems; a byte the page
// leaves undefined, maps to a control character or beyond 16 bits (a lead
// byte of a double-byte page) one replacement mark; the no-break space a blank
// and the soft hyphen a hyphen (they are invisible or zero-width on some
// consoles); every other byte the page's character. For Windows-1252 the
// result equals glyph_code_point of screen.h for all 256 bytes.
char16_t console_cell_char(std::uint8_t byte, char32_t ansi);

}  // namespace kit
