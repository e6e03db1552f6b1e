// The PC BIOS keyboard convention shared by the key decoders of every system:
// the extended code of each function, cursor and editing key, alone and with
// Shift, Ctrl or Alt held. Such a key reaches a program as two codes, 0 and
// then the extended code.
#pragma once

#include <cstdint>

namespace kit {

// The keys that give an extended code.
enum class PcKey : std::uint8_t {
  None,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  Home,
  Up,
  PgUp,
  Left,
  Center,  // keypad 5 without Num Lock
  Right,
  End,
  Down,
  PgDn,
  Ins,
  Del,
  BackTab,  // Shift+Tab
};

// Modifiers held with a key. Alt wins over Ctrl, Ctrl over Shift.
struct PcMods {
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
};

// The extended code of a key with modifiers (F1 59, Shift+F1 84, Ctrl+Right
// 116, Alt+Up 152); 0 for PcKey::None. Shift does not change the cursor keys.
std::uint8_t pc_extended_code(PcKey key, PcMods mods);

}  // namespace kit
