#include "common/console/pckeys.h"

#include <array>
#include <cstddef>

namespace kit {

namespace {

struct Codes {
  std::uint8_t plain, shift, ctrl, alt;
};

constexpr std::array<Codes, 25> kCodes = {{
    {0, 0, 0, 0},          // None
    {59, 84, 94, 104},     // F1
    {60, 85, 95, 105},     // F2
    {61, 86, 96, 106},     // F3
    {62, 87, 97, 107},     // F4
    {63, 88, 98, 108},     // F5
    {64, 89, 99, 109},     // F6
    {65, 90, 100, 110},    // F7
    {66, 91, 101, 111},    // F8
    {67, 92, 102, 112},    // F9
    {68, 93, 103, 113},    // F10
    {133, 135, 137, 139},  // F11
    {134, 136, 138, 140},  // F12
    {71, 71, 119, 151},    // Home
    {72, 72, 141, 152},    // Up
    {73, 73, 132, 153},    // PgUp
    {75, 75, 115, 155},    // Left
    {76, 76, 143, 76},     // Center (keypad 5)
    {77, 77, 116, 157},    // Right
    {79, 79, 117, 159},    // End
    {80, 80, 145, 160},    // Down
    {81, 81, 118, 161},    // PgDn
    {82, 82, 146, 162},    // Ins
    {83, 83, 147, 163},    // Del
    {15, 15, 148, 165},    // BackTab (Shift+Tab)
}};

}  // namespace

std::uint8_t pc_extended_code(PcKey key, PcMods mods) {
  const auto i = static_cast<std::size_t>(key);
  if (i >= kCodes.size()) return 0;
  const Codes& c = kCodes[i];
  if (mods.alt) return c.alt;
  if (mods.ctrl) return c.ctrl;
  if (mods.shift) return c.shift;
  return c.plain;
}

}  // namespace kit
