#include "common/console/winconsole.h"

#include "common/console/pckeys.h"
#include "common/console/screen.h"

namespace kit {

namespace {

using namespace con;

bool is_modifier(std::uint16_t vk) {
  return vk == kVkShift || vk == kVkControl || vk == kVkMenu || vk == kVkCapital ||
         vk == kVkNumLock || vk == kVkScroll || (vk >= kVkLShift && vk <= kVkRMenu);
}

bool is_alt(std::uint16_t vk) {
  return vk == kVkMenu || vk == 0xA4 || vk == kVkRMenu;
}

// The digit of a numeric-keypad key, or -1: the digit keys with Num Lock, and
// the keypad's cursor keys (not of the enhanced block) without it.
int keypad_digit(const KeyEvent& e) {
  if (e.vk >= kVkNumpad0 && e.vk <= kVkNumpad9) return e.vk - kVkNumpad0;
  if ((e.state & kEnhanced) != 0) return -1;
  switch (e.vk) {
    case kVkInsert:
      return 0;
    case kVkEnd:
      return 1;
    case kVkDown:
      return 2;
    case kVkNext:
      return 3;
    case kVkLeft:
      return 4;
    case kVkClear:
      return 5;
    case kVkRight:
      return 6;
    case kVkHome:
      return 7;
    case kVkUp:
      return 8;
    case kVkPrior:
      return 9;
    default:
      return -1;
  }
}

PcKey pc_key(std::uint16_t vk) {
  if (vk >= kVkF1 && vk <= kVkF12) {
    return static_cast<PcKey>(static_cast<int>(PcKey::F1) + (vk - kVkF1));
  }
  switch (vk) {
    case kVkHome:
      return PcKey::Home;
    case kVkUp:
      return PcKey::Up;
    case kVkPrior:
      return PcKey::PgUp;
    case kVkLeft:
      return PcKey::Left;
    case kVkClear:
      return PcKey::Center;
    case kVkRight:
      return PcKey::Right;
    case kVkEnd:
      return PcKey::End;
    case kVkDown:
      return PcKey::Down;
    case kVkNext:
      return PcKey::PgDn;
    case kVkInsert:
      return PcKey::Ins;
    case kVkDelete:
      return PcKey::Del;
    default:
      return PcKey::None;
  }
}

constexpr Key kNone{0, false};

Key extended(std::uint8_t code) {
  return Key{code, code != 0};
}

}  // namespace

Key translate_key_event(AltComposition& comp, const KeyEvent& e) {
  if (!e.down) {
    if (is_alt(e.vk) && comp.active) {
      const std::uint8_t value = comp.value;
      comp = AltComposition{};
      return Key{value, false};  // a composed 0 makes no code
    }
    return kNone;
  }
  if (is_modifier(e.vk)) return kNone;

  const bool left_alt = (e.state & kLeftAlt) != 0;
  PcMods mods;
  mods.shift = (e.state & kShift) != 0;
  mods.ctrl = (e.state & (kLeftCtrl | kRightCtrl)) != 0;
  mods.alt = (e.state & (kLeftAlt | kRightAlt)) != 0;

  if (mods.alt) {
    const int digit = keypad_digit(e);
    if (digit >= 0) {
      if (!comp.active) comp = AltComposition{true, 0};
      comp.value = static_cast<std::uint8_t>(comp.value * 10 + digit);
      return kNone;
    }
  }

  // ESC is told by its virtual-key code, with or without a character. Alt+ESC
  // never reaches a program on Windows (the system takes it); under Wine two
  // quick ESCs on a terminal come as one Alt+ESC, which still has to end the
  // loops.
  if (e.vk == kVkEscape) return Key{27, false};
  if (const PcKey key = pc_key(e.vk); key != PcKey::None) {
    return extended(pc_extended_code(key, mods));
  }
  if (e.vk == kVkTab && (mods.shift || mods.ctrl || mods.alt)) {
    return extended(pc_extended_code(PcKey::BackTab, mods));
  }
  if (left_alt) {
    // The PC convention: the digit row's scan codes 2 to 13 move to 120 to
    // 131; every other key gives its scan code. A console that reports no
    // scan code falls back on the US layout's code of the character.
    if (e.scan >= 2 && e.scan <= 13) return extended(static_cast<std::uint8_t>(e.scan + 118));
    if (e.scan != 0 && e.scan < 256) return extended(static_cast<std::uint8_t>(e.scan));
    return extended(alt_code(e.ch));
  }
  if (e.ch != 0) return Key{e.ch, false};
  if (mods.ctrl && (e.vk == '2' || e.vk == kVkSpace)) return extended(3);
  return kNone;
}

char16_t console_cell_char(std::uint8_t byte, char32_t ansi) {
  if (byte < 0x20 || byte == 0x7F) return static_cast<char16_t>(glyph_code_point(byte));
  constexpr char16_t kMark = 0xFFFD;
  if (ansi == kNoCharacter || ansi < 0x20 || (ansi >= 0x7F && ansi < 0xA0) || ansi > 0xFFFF ||
      (ansi >= 0xD800 && ansi < 0xE000)) {
    return kMark;
  }
  if (ansi == 0xA0) return u' ';
  if (ansi == 0xAD) return u'-';
  return static_cast<char16_t>(ansi);
}

}  // namespace kit
