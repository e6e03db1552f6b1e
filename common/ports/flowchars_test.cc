/*
 * Tests drop_flow_chars on a table of hand-made batches and against a byte-by-byte filter over
 * random input. The dropped helper passes a string's bytes through the function and cuts the
 * string to the returned count.
 */
#include "common/ports/flowchars.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kit {
namespace {

// Works on a copy, so the caller's string is never changed.
std::string dropped(std::string s, char xon = 0x11, char xoff = 0x13) {
  auto* p = reinterpret_cast<std::uint8_t*>(s.data());
  s.resize(drop_flow_chars(p, static_cast<std::uint32_t>(s.size()), static_cast<std::uint8_t>(xon),
                           static_cast<std::uint8_t>(xoff)));
  return s;
}

TEST(DropFlowChars, TableOfBatches) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {"\x11", ""},
      {"\x13\x11\x13", ""},
      {"\x11"
       "abc",
       "abc"},
      {"abc\x13", "abc"},
      {"a\x11"
       "b\x13"
       "c",
       "abc"},
      {"ab\x11\x11\x13"
       "cd\x13"
       "e",
       "abcde"},
      {std::string("\0\x11\x12\x13\x14", 5), std::string("\0\x12\x14", 3)},
  };
  // Labels failures by input length, since the inputs hold control bytes.
  for (const Case& c : cases) EXPECT_EQ(dropped(c.in), c.out) << "case of " << c.in.size();
}

TEST(DropFlowChars, OtherCharactersAndAgainstAByteByByteFilter) {
  EXPECT_EQ(dropped("xAyBz", 'A', 'B'), "xyz");
  EXPECT_EQ(dropped("\x11\x13", 'A', 'B'), "\x11\x13");
  // The fixed seed makes the 2000 random rounds repeat exactly. Odd rounds draw from only 0x10 to
  // 0x13, so the two flow characters are dense there; even rounds spread across 256 values.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 300, '\0');
    // Dense and sparse flow characters both.
    const unsigned range = round % 2 ? 4 : 256;
    for (char& c : s) c = static_cast<char>(0x10 + rng() % range);
    std::string want;
    for (char c : s) {
      if (c != 0x11 && c != 0x13) want += c;
    }
    ASSERT_EQ(dropped(s), want) << "round " << round;
  }
}

}  // namespace
}  // namespace kit
