#include "common/console/keys.h"

#include <array>

#include "common/console/pckeys.h"
#include "common/console/screen.h"

namespace kit {

namespace {

using State = KeyDecoder::State;

// The xterm modifier parameter: m - 1 has bit 0 Shift, bit 1 Alt, bit 2 Ctrl,
// bit 3 Meta (taken as Alt).
PcMods mods_from(int m) {
  PcMods mods;
  if (m < 2) return mods;
  const int bits = m - 1;
  mods.shift = (bits & 1) != 0;
  mods.alt = (bits & 10) != 0;
  mods.ctrl = (bits & 4) != 0;
  return mods;
}

constexpr std::array<std::uint8_t, 128> make_alt_codes() {
  std::array<std::uint8_t, 128> t{};
  const char* rows[] = {"qwertyuiop[]", "asdfghjkl;'`", "\\zxcvbnm,./"};
  const char* shifted[] = {"QWERTYUIOP{}", "ASDFGHJKL:\"~", "|ZXCVBNM<>?"};
  const std::uint8_t first[] = {16, 30, 43};
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; rows[r][i] != 0; ++i) {
      t[static_cast<unsigned char>(rows[r][i])] = static_cast<std::uint8_t>(first[r] + i);
      t[static_cast<unsigned char>(shifted[r][i])] = static_cast<std::uint8_t>(first[r] + i);
    }
  }
  const char* digits = "1234567890-=";
  const char* digits_shifted = "!@#$%^&*()_+";
  for (int i = 0; i < 12; ++i) {
    t[static_cast<unsigned char>(digits[i])] = static_cast<std::uint8_t>(120 + i);
    t[static_cast<unsigned char>(digits_shifted[i])] = static_cast<std::uint8_t>(120 + i);
  }
  t[' '] = 57;
  t[27] = 1;     // Esc
  t[8] = 14;     // Backspace
  t[127] = 14;   // Backspace
  t['\t'] = 15;  // Tab
  t['\r'] = 28;  // Enter
  return t;
}

constexpr std::array<std::uint8_t, 128> kAltCodes = make_alt_codes();

void push(KeyDecoder& d, Key key) {
  if (key.code == 0 || d.count == KeyDecoder::kKeyQueue) return;
  d.queue[(d.head + d.count) % KeyDecoder::kKeyQueue] = key;
  ++d.count;
}

void push_char(KeyDecoder& d, std::uint8_t code) {
  push(d, Key{code, false});
}
void push_ext(KeyDecoder& d, std::uint8_t code) {
  push(d, Key{code, true});
}

// A Unicode character as the Windows-1252 byte, or 0 when it has none.
std::uint8_t to_1252(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<std::uint8_t>(cp);
  for (unsigned b = 0x80; b < 0xA0; ++b) {
    if (glyph_code_point(static_cast<std::uint8_t>(b)) == cp && cp != 0xFFFD) {
      return static_cast<std::uint8_t>(b);
    }
  }
  return 0;
}

// A character key with modifiers, as the "CSI u" and modifyOtherKeys reports
// of newer terminals give it.
void push_char_with_mods(KeyDecoder& d, long cp, PcMods mods) {
  if (cp <= 0 || cp > 0x10FFFF) return;
  const std::uint8_t c = to_1252(static_cast<char32_t>(cp));
  if (c == 0) return;
  if (mods.alt) {
    if (c < 128) push_ext(d, kAltCodes[c]);
    return;
  }
  if (mods.ctrl) {
    if ((c >= 'a' && c <= 'z') || (c >= '@' && c <= '_')) {
      if (c == '@') {
        push_ext(d, 3);
      } else {
        push_char(d, static_cast<std::uint8_t>(c & 0x1F));
      }
    } else if (c == ' ') {
      push_ext(d, 3);
    } else if (c == '\r') {
      push_char(d, 10);
    } else if (c == '\t') {
      push_ext(d, 148);
    } else {
      push_char(d, c);
    }
    return;
  }
  if (c == '\t' && mods.shift) {
    push_ext(d, 15);
  } else if (c == 127) {
    push_char(d, 8);
  } else {
    push_char(d, c);
  }
}

// The numeric parameters of a sequence: "1;5" gives {1, 5}. Sub-parameters
// after ":" are skipped. False for a private sequence ("<", "=", ">", "?").
struct Params {
  long v[4] = {0, 0, 0, 0};
  int n = 0;
};

bool parse_params(const KeyDecoder& d, Params& p) {
  if (d.seq_len > 0 && d.seq[0] >= 0x3C) return false;
  if (d.seq_len == 0) return true;
  p.n = 1;
  bool sub = false;
  for (std::size_t i = 0; i < d.seq_len; ++i) {
    const std::uint8_t b = d.seq[i];
    if (b == ';') {
      sub = false;
      if (p.n == 4) return true;
      ++p.n;
    } else if (b == ':') {
      sub = true;
    } else if (b >= '0' && b <= '9') {
      if (!sub) {
        long& v = p.v[p.n - 1];
        if (v < 0x1000000) v = v * 10 + (b - '0');
      }
    } else {
      return false;
    }
  }
  return true;
}

// The keys of "CSI n ~" by n: the editing block and F1 to F12.
constexpr std::array<PcKey, 25> make_tilde_keys() {
  std::array<PcKey, 25> t{};
  t[1] = t[7] = PcKey::Home;
  t[2] = PcKey::Ins;
  t[3] = PcKey::Del;
  t[4] = t[8] = PcKey::End;
  t[5] = PcKey::PgUp;
  t[6] = PcKey::PgDn;
  constexpr int kF[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};  // F1 to F12
  for (int i = 0; i < 12; ++i) t[kF[i]] = static_cast<PcKey>(static_cast<int>(PcKey::F1) + i);
  return t;
}
constexpr std::array<PcKey, 25> kTildeKeys = make_tilde_keys();

// Shift+F1 to Shift+F8 as the Linux console and rxvt send them (F13 to F20),
// by n - 25.
constexpr std::array<PcKey, 10> kShiftedFKeys = {
    PcKey::F1,   PcKey::F2, PcKey::None, PcKey::F3, PcKey::F4,
    PcKey::None, PcKey::F5, PcKey::F6,   PcKey::F7, PcKey::F8,
};

// Final bytes shared by CSI and SS3 sequences; rxvt's lower-case arrows
// (Shift with CSI, Ctrl with SS3) apart.
constexpr std::array<PcKey, 128> make_letter_keys(bool rxvt) {
  std::array<PcKey, 128> t{};
  if (rxvt) {
    t['a'] = PcKey::Up;
    t['b'] = PcKey::Down;
    t['c'] = PcKey::Right;
    t['d'] = PcKey::Left;
    return t;
  }
  t['A'] = PcKey::Up;
  t['B'] = PcKey::Down;
  t['C'] = PcKey::Right;
  t['D'] = PcKey::Left;
  t['E'] = t['G'] = PcKey::Center;
  t['F'] = PcKey::End;
  t['H'] = PcKey::Home;
  t['P'] = PcKey::F1;
  t['Q'] = PcKey::F2;
  t['R'] = PcKey::F3;
  t['S'] = PcKey::F4;
  return t;
}
constexpr std::array<PcKey, 128> kLetterKeys = make_letter_keys(false);
constexpr std::array<PcKey, 128> kRxvtArrows = make_letter_keys(true);

// SS3 finals of VT100's F5 to F10 and of the application keypad, which gives
// characters (Enter, the operators).
struct Ss3Final {
  PcKey key = PcKey::None;
  std::uint8_t character = 0;
};
constexpr std::array<Ss3Final, 128> make_ss3_finals() {
  std::array<Ss3Final, 128> t{};
  t['t'].key = PcKey::F5;
  t['u'].key = PcKey::F6;
  t['v'].key = PcKey::F7;
  t['l'].key = PcKey::F8;
  t['w'].key = PcKey::F9;
  t['x'].key = PcKey::F10;
  t['M'].character = 13;
  t['j'].character = '*';
  t['k'].character = '+';
  t['m'].character = '-';
  t['n'].character = '.';
  t['o'].character = '/';
  t['X'].character = '=';
  return t;
}
constexpr std::array<Ss3Final, 128> kSs3Finals = make_ss3_finals();

PcKey tilde_key(long n) {
  return n >= 0 && n < static_cast<long>(kTildeKeys.size())
             ? kTildeKeys[static_cast<std::size_t>(n)]
             : PcKey::None;
}

PcKey shifted_f_key(long n) {
  const long i = n - 25;
  return i >= 0 && i < static_cast<long>(kShiftedFKeys.size())
             ? kShiftedFKeys[static_cast<std::size_t>(i)]
             : PcKey::None;
}

PcKey letter_key(std::uint8_t f) {
  return f < 128 ? kLetterKeys[f] : PcKey::None;
}

PcKey rxvt_arrow(std::uint8_t f) {
  return f < 128 ? kRxvtArrows[f] : PcKey::None;
}

void push_nav(KeyDecoder& d, PcKey nav, PcMods mods) {
  if (nav != PcKey::None) push_ext(d, pc_extended_code(nav, mods));
}

void finish_csi(KeyDecoder& d, std::uint8_t f) {
  Params p;
  if (d.overlong || !parse_params(d, p)) return;
  switch (f) {
    case '~':
    case '^':
    case '$':
    case '@': {
      PcMods mods = mods_from(p.v[1]);
      if (f == '^' || f == '@') mods.ctrl = true;
      if (f == '$' || f == '@') mods.shift = true;
      if (p.v[0] == 27 && p.n >= 3) {
        push_char_with_mods(d, p.v[2], mods_from(p.v[1]));
        return;
      }
      if (const PcKey shifted = shifted_f_key(p.v[0]); shifted != PcKey::None) {
        mods.shift = true;
        push_nav(d, shifted, mods);
        return;
      }
      push_nav(d, tilde_key(p.v[0]), mods);
      return;
    }
    case 'u':
      push_char_with_mods(d, p.v[0], mods_from(p.v[1]));
      return;
    case 'Z':
      push_nav(d, PcKey::BackTab, mods_from(p.v[1]));
      return;
    default:
      break;
  }
  if (const PcKey nav = rxvt_arrow(f); nav != PcKey::None) {
    push_nav(d, nav, PcMods{true, false, false});
    return;
  }
  push_nav(d, letter_key(f), mods_from(p.v[1]));
}

void finish_ss3(KeyDecoder& d, std::uint8_t f) {
  Params p;
  if (d.overlong || !parse_params(d, p)) return;
  // A single parameter of an SS3 key is the modifier (ESC O 5 P: Ctrl+F1).
  const PcMods mods = mods_from(p.n >= 2 ? p.v[1] : p.v[0]);
  if (f < 128 && kSs3Finals[f].key != PcKey::None) return push_nav(d, kSs3Finals[f].key, mods);
  if (f < 128 && kSs3Finals[f].character != 0) return push_char(d, kSs3Finals[f].character);
  if (const PcKey nav = rxvt_arrow(f); nav != PcKey::None) {
    push_nav(d, nav, PcMods{false, false, true});
    return;
  }
  push_nav(d, letter_key(f), mods);
}

// ESC and one byte: Alt with that key.
void push_alt(KeyDecoder& d, std::uint8_t b) {
  if (b >= 1 && b <= 26 && b != 8 && b != 9 && b != 13) {
    push_ext(d, kAltCodes['a' + b - 1]);  // Ctrl+Alt+letter
  } else if (b < 128) {
    push_ext(d, kAltCodes[b]);
  }
}

void start_sequence(KeyDecoder& d, State state) {
  d.state = state;
  d.seq_len = 0;
  d.overlong = false;
}

// One byte in the current state. False when the byte ended an incomplete
// sequence without being part of it: it is then taken again in the ground state.
bool step(KeyDecoder& d, std::uint8_t b) {
  switch (d.state) {
    case State::Ground:
      if (b == 0x1B) {
        d.state = State::Esc;
      } else if (b == 0) {
        push_ext(d, 3);  // Ctrl+@ / Ctrl+Space
      } else if (b == 0x7F) {
        push_char(d, 8);
      } else if (b >= 0xC2 && b <= 0xF4) {
        d.state = State::Utf8;
        d.utf8_need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
        d.utf8_value = b & (b >= 0xF0 ? 0x07 : b >= 0xE0 ? 0x0F : 0x1F);
        d.utf8_lead = b;
      } else {
        // ASCII, or a byte that cannot start UTF-8 (an 8-bit terminal's key).
        push_char(d, b);
      }
      return true;

    case State::Esc:
      if (b == 0x1B) {
        push_char(d, 27);  // ESC ESC: the first is a key; the second starts anew
      } else if (b == '[') {
        start_sequence(d, State::Csi);
      } else if (b == 'O') {
        start_sequence(d, State::Ss3);
      } else if (b >= 0x80) {
        d.state = State::Ground;
        return false;  // Alt with a non-ASCII character: the character alone
      } else {
        push_alt(d, b);
        d.state = State::Ground;
      }
      return true;

    case State::Csi:
    case State::Ss3:
      if (d.state == State::Csi && d.seq_len == 0 && !d.overlong && b == '[') {
        d.state = State::CsiLinux;
      } else if (b >= 0x30 && b <= 0x3F) {
        if (d.seq_len < KeyDecoder::kSeqMax) {
          d.seq[d.seq_len++] = b;
        } else {
          d.overlong = true;
        }
      } else if (b >= 0x20 && b <= 0x7E) {
        // Intermediate bytes count as finals: no key sends them except rxvt's
        // "$", which ends its Shift sequences.
        if (d.state == State::Csi) {
          finish_csi(d, b);
        } else {
          finish_ss3(d, b);
        }
        d.state = State::Ground;
      } else if (b == 0x1B) {
        d.state = State::Esc;  // the incomplete sequence is dropped
      } else {
        d.state = State::Ground;
        return false;
      }
      return true;

    case State::CsiLinux:
      if (b >= 'A' && b <= 'E') {
        push_nav(d, static_cast<PcKey>(static_cast<int>(PcKey::F1) + (b - 'A')), PcMods{});
      } else if (b == 0x1B) {
        d.state = State::Esc;
        return true;
      } else if (b < 0x20 || b > 0x7E) {
        d.state = State::Ground;
        return false;
      }
      d.state = State::Ground;
      return true;

    case State::Utf8:
      if (b < 0x80 || b > 0xBF) {
        // Not UTF-8 after all: a lone first byte is a key of an 8-bit
        // terminal; a broken character is dropped.
        d.state = State::Ground;
        if (d.utf8_lead != 0) push_char(d, d.utf8_lead);
        return false;
      }
      d.utf8_lead = 0;
      d.utf8_value = (d.utf8_value << 6) | (b & 0x3F);
      if (--d.utf8_need == 0) {
        d.state = State::Ground;
        const std::uint8_t c = to_1252(d.utf8_value);
        if (c != 0) push_char(d, c == 0x7F ? 8 : c);
      }
      return true;
  }
  return true;
}

}  // namespace

void feed_keys(KeyDecoder& d, std::string_view bytes) {
  for (const char ch : bytes) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (!step(d, b)) step(d, b);
  }
}

bool awaiting_more(const KeyDecoder& d) {
  return d.state != State::Ground;
}

void time_out_keys(KeyDecoder& d) {
  switch (d.state) {
    case State::Esc:
      push_char(d, 27);
      break;
    case State::Csi:
      if (d.seq_len == 0 && !d.overlong) push_ext(d, kAltCodes['[']);
      break;
    case State::Ss3:
      if (d.seq_len == 0 && !d.overlong) push_ext(d, kAltCodes['O']);
      break;
    case State::Utf8:
      if (d.utf8_lead != 0) push_char(d, d.utf8_lead);
      break;
    default:
      break;
  }
  d.state = State::Ground;
}

bool key_ready(KeyDecoder& d) {
  if (d.pending != 0) return true;
  if (d.count == 0) return false;
  const Key key = d.queue[d.head];
  d.head = (d.head + 1) % KeyDecoder::kKeyQueue;
  --d.count;
  d.pending = key.code;
  d.extended = key.extended;
  return true;
}

std::uint8_t take_key(KeyDecoder& d) {
  if (!key_ready(d)) return 0;
  if (d.extended) {
    d.extended = false;
    return 0;
  }
  const std::uint8_t code = d.pending;
  d.pending = 0;
  return code;
}

void make_pending(KeyDecoder& d, Key key) {
  d.pending = key.code;
  d.extended = key.extended;
}

std::size_t feed_room(const KeyDecoder& d, std::size_t most) {
  const std::size_t free = KeyDecoder::kKeyQueue - d.count;
  const std::size_t room = free > 1 ? (free - 1) / 2 : 0;
  return room < most ? room : most;
}

void TerminalInput::feed(std::string_view bytes, std::int64_t now) {
  if (bytes.empty()) return;
  if (awaiting_more(keys_) && now - last_arrival_ >= kEscapeTimeoutMs) time_out_keys(keys_);
  feed_keys(keys_, bytes);
  last_arrival_ = now;
}

std::int64_t TerminalInput::wait_left(std::int64_t now) const {
  if (!awaiting_more(keys_)) return -1;
  const std::int64_t left = kEscapeTimeoutMs - (now - last_arrival_);
  return left > 0 ? left : 0;
}

bool TerminalInput::expire(std::int64_t now) {
  if (wait_left(now) != 0) return false;
  time_out_keys(keys_);
  return true;
}

std::uint8_t alt_code(std::uint8_t character) {
  return character < 128 ? kAltCodes[character] : 0;
}

}  // namespace kit
