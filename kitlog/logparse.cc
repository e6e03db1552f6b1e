/*
 * Splits a kit log's bytes into Records. Each line starts with a header made of C1, eight decimal
 * digits of milliseconds into the day, and C2. LogParser takes bytes through space/commit or
 * append. next then returns one record per line, or a piece of a long line, and reports when it
 * needs more bytes. The day comes from the file name's date and advances as next_day decides.
 * Helpers here also convert dates, parse time bounds, format ISO times, and render bytes as plain,
 * CSV or JSON text through a prebuilt table.
 */
#include "kitlog/logparse.h"

#include <array>
#include <cstring>

#include "common/console/screen.h"

namespace kitlog {

std::int32_t header_time(const LogFormat& f, const std::uint8_t* p) {
  // Returns -1 for a wrong delimiter, a non-digit or a value of a day or more; otherwise returns
  // the milliseconds. For example, a header with the digits 32703042 gives 32703042.
  if (p[0] != f.C1 || p[9] != f.C2) return -1;
  std::uint32_t v = 0;
  for (int i = 1; i <= 8; ++i) {
    const unsigned d = static_cast<unsigned>(p[i]) - '0';
    if (d > 9) return -1;
    v = v * 10 + d;
  }
  if (v >= kDayMs) return -1;
  return static_cast<std::int32_t>(v);
}

// Days since 1970-01-01 of a Gregorian date and back (the well-known era
// decomposition: 400-year eras of 146097 days).
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of the year.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 shifts the count from the era origin so that 1970-01-01 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  // The inverse of days_from_civil: it moves to the March-based era origin, then splits into era,
  // year and day.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0));
}

namespace {

// Writes the two lowest decimal digits only.
void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Returns false if the field runs past the end or holds a non-digit; value may be partly written
// then.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    const unsigned d = static_cast<unsigned>(s[i]) - '0';
    if (d > 9) return false;
    value = value * 10 + d;
  }
  return true;
}

unsigned days_in_month(int y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 1900 is not a leap year, 2000 is.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

bool valid_date(unsigned y, unsigned m, unsigned d) {
  return y >= 1 && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(static_cast<int>(y), m);
}

// HH:MM[:SS[.mmm]] at the whole of s.
bool parse_clock(std::string_view s, std::uint32_t& ms) {
  // "09:05" gives 32700000 and "09:05:03.100" gives 32703100. Seconds and milliseconds are
  // optional, but the whole string must be used.
  unsigned h = 0, mi = 0, sec = 0, milli = 0;
  if (!digits(s, 0, 2, h) || s.size() < 5 || s[2] != ':' || !digits(s, 3, 2, mi)) return false;
  std::size_t pos = 5;
  if (pos < s.size()) {
    if (s[pos] != ':' || !digits(s, pos + 1, 2, sec)) return false;
    pos += 3;
    if (pos < s.size()) {
      if (s[pos] != '.' || !digits(s, pos + 1, 3, milli)) return false;
      pos += 4;
    }
  }
  if (pos != s.size() || h > 23 || mi > 59 || sec > 59) return false;
  ms = ((h * 60 + mi) * 60 + sec) * 1000 + milli;
  return true;
}

}  // namespace

char* format_iso(LocalMs t, char* out) {
  // C++ division truncates toward zero, so a negative remainder is moved up by one day to get
  // floor division.
  std::int64_t days = t / kDayMs;
  std::int64_t rest = t % kDayMs;
  if (rest < 0) {
    rest += kDayMs;
    --days;
  }
  int y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  // Years below 0 print as 0000, and only the last four digits of a year are written.
  const unsigned yy = static_cast<unsigned>(y < 0 ? 0 : y);
  out[0] = static_cast<char>('0' + yy / 1000 % 10);
  out[1] = static_cast<char>('0' + yy / 100 % 10);
  put2(out + 2, yy % 100);
  out[4] = '-';
  put2(out + 5, m);
  out[7] = '-';
  put2(out + 8, d);
  out[10] = 'T';
  const auto ms = static_cast<unsigned>(rest);
  put2(out + 11, ms / 3600000);
  out[13] = ':';
  put2(out + 14, ms / 60000 % 60);
  out[16] = ':';
  put2(out + 17, ms / 1000 % 60);
  out[19] = '.';
  out[20] = static_cast<char>('0' + ms / 100 % 10);
  put2(out + 21, ms % 100);
  // Writes exactly 23 characters with no terminator and returns the end.
  return out + 23;
}

bool name_date(std::string_view name, std::int64_t& days, std::uint32_t& day_ms) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Only the first 15 characters, YYYYMMDD_HHMMSS, are read; anything after, such as the
  // extension, is ignored.
  if (name.size() < 15 || name[8] != '_' || !digits(name, 0, 4, y) || !digits(name, 4, 2, mo) ||
      !digits(name, 6, 2, d) || !digits(name, 9, 2, h) || !digits(name, 11, 2, mi) ||
      !digits(name, 13, 2, s)) {
    return false;
  }
  if (!valid_date(y, mo, d) || h > 23 || mi > 59 || s > 59) return false;
  days = days_from_civil(static_cast<int>(y), mo, d);
  // A name ending in 090503 gives 32703000.
  day_ms = ((h * 60 + mi) * 60 + s) * 1000;
  return true;
}

bool parse_date(std::string_view s, std::int64_t& days) {
  unsigned y = 0, m = 0, d = 0;
  // Needs exactly ten characters and a real calendar date.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(s, 0, 4, y) || !digits(s, 5, 2, m) ||
      !digits(s, 8, 2, d) || !valid_date(y, m, d)) {
    return false;
  }
  days = days_from_civil(static_cast<int>(y), m, d);
  return true;
}

bool parse_time_bound(std::string_view s, TimeBound& b) {
  std::uint32_t ms = 0;
  // A bare clock bound is a time of day, marked by the second field; the date-time form below
  // gives an absolute time.
  if (parse_clock(s, ms)) {
    b = TimeBound{true, true, ms};
    return true;
  }
  std::int64_t days = 0;
  // The date and time may be separated by T or by a space.
  if (s.size() < 16 || (s[10] != 'T' && s[10] != ' ') || !parse_date(s.substr(0, 10), days) ||
      !parse_clock(s.substr(11), ms)) {
    return false;
  }
  b = TimeBound{true, false, days * kDayMs + ms};
  return true;
}

LogParser::LogParser(const LogFormat& f, std::int64_t name_days, std::uint32_t name_ms)
    : day_(name_days), prev_tod_(name_ms), f_(f) {}

void LogParser::make_room() {
  // Drops the bytes already given out; the current line stays.
  if (begin_ == 0) return;
  // Absolute file offsets stay correct because base_offset_ grows by the bytes dropped.
  const std::size_t n = end_ - begin_;
  if (n != 0) std::memmove(buf_.data(), buf_.data() + begin_, n);
  base_offset_ += begin_;
  const std::size_t shift = begin_;
  begin_ = 0;
  end_ = n;
  // Positions below the shift are clamped to 0, and cached search results from before it become
  // invalid.
  data_start_ -= data_start_ >= shift ? shift : data_start_;
  scan_ -= scan_ >= shift ? shift : scan_;
  next_c1_valid_ = next_c1_valid_ && next_c1_ >= shift;
  if (next_c1_valid_) next_c1_ -= shift;
  next_eol_valid_ = next_eol_valid_ && next_eol_ >= shift;
  if (next_eol_valid_) next_eol_ -= shift;
}

std::uint8_t* LogParser::space(std::size_t want) {
  // Compacts first and grows the buffer only if there is still not enough room. The pointer
  // returned stays valid until the next call, and the caller commits the bytes written.
  if (buf_.size() - end_ < want) {
    make_room();
    if (buf_.size() - end_ < want) buf_.resize(end_ + want);
  }
  return buf_.data() + end_;
}

void LogParser::append(const std::uint8_t* p, std::size_t n) {
  std::memcpy(space(n), p, n);
  commit(n);
}

bool LogParser::start_line(bool at_end) {
  const std::size_t avail = end_ - begin_;
  bool headerless = false;
  // The previous line ended at a header that was already checked, and its time is in pending_tod_.
  if (pending_header_) {
    pending_header_ = false;
  } else {
    // Waits for a complete header unless the input has ended.
    if (avail == 0 || (avail < kHeaderSize && !at_end)) return false;
    const std::int32_t t = avail >= kHeaderSize ? header_time(f_, buf_.data() + begin_) : -1;
    // The first line must start with a header; otherwise the input is marked not a log, and next
    // returns false from then on.
    if (t < 0 && !started_) {
      not_log_ = true;
      return false;
    }
    headerless = t < 0;
    if (!headerless) pending_tod_ = static_cast<std::uint32_t>(t);
  }
  if (headerless) {
    // Bytes after an end-of-line byte that do not start with a header: they
    // are kept as a line of their own with the previous line's time.
    if (first_headerless_ < 0) first_headerless_ = static_cast<std::int64_t>(base_offset_ + begin_);
    cur_tod_ = prev_tod_;
    data_start_ = begin_;
  } else {
    // next_day decides whether the new time belongs to the following day; if so, day_ advances.
    if (next_day(prev_tod_, pending_tod_)) ++day_;
    prev_tod_ = pending_tod_;
    cur_tod_ = pending_tod_;
    data_start_ = begin_ + kHeaderSize;
  }
  cur_headerless_ = headerless;
  started_ = true;
  have_line_ = true;
  cur_offset_ = base_offset_ + begin_;
  scan_ = data_start_;
  ++line_;
  return true;
}

// Returns false when more bytes are needed, or at the end. The scan looks for the earlier of an
// end-of-line byte and a C1 that starts a valid header that can_follow the previous time.
bool LogParser::next(Record& r, bool at_end) {
  if (not_log_) return false;
  if (!have_line_ && !start_line(at_end)) return false;

  const std::uint8_t* b = buf_.data();
  std::size_t stop = 0;
  bool found = false;
  bool by_header = false;
  bool wait = false;  // an undecided header at the end of the bytes so far
  std::size_t undecided = end_;
  while (scan_ < end_) {
    // Search results are cached across calls, so bytes already searched are not searched again
    // when more arrive.
    if (!next_eol_valid_ || next_eol_ < scan_) {
      const void* e = std::memchr(b + scan_, f_.EOLCHAR, end_ - scan_);
      next_eol_ =
          e != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(e) - b) : end_;
      next_eol_valid_ = e != nullptr;
    }
    // A header inside the line needs at least one byte of the line before it.
    std::size_t from = scan_ > data_start_ ? scan_ : data_start_ + 1;
    std::size_t c1 = end_;
    if (from < end_) {
      if (!next_c1_valid_ || next_c1_ < from) {
        const void* c = std::memchr(b + from, f_.C1, end_ - from);
        next_c1_ =
            c != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(c) - b) : end_;
        next_c1_valid_ = c != nullptr;
      }
      c1 = next_c1_valid_ ? next_c1_ : end_;
    }
    const std::size_t eol = next_eol_valid_ ? next_eol_ : end_;
    // An end-of-line byte at or before the next candidate header ends the line, and the byte is
    // kept in the data.
    if (eol < end_ && eol <= c1) {
      // With the end-of-line byte as the left delimiter, the byte either ends
      // this line or starts the next line's header after a silence: it ends
      // the line when a header follows it, else it starts one if it can.
      if (f_.C1 == f_.EOLCHAR && eol > data_start_) {
        if (eol + 1 + kHeaderSize > end_ && !at_end) {
          wait = true;
          undecided = eol;
          scan_ = eol;
          break;
        }
        const bool header_after =
            eol + 1 + kHeaderSize <= end_ && header_time(f_, b + eol + 1) >= 0;
        const std::int32_t t = eol + kHeaderSize <= end_ ? header_time(f_, b + eol) : -1;
        if (!header_after && t >= 0 && can_follow(prev_tod_, static_cast<std::uint32_t>(t))) {
          stop = eol;
          found = true;
          by_header = true;
          pending_tod_ = static_cast<std::uint32_t>(t);
          break;
        }
      }
      // The end-of-line byte is included, so r.eol can be read from the data's last byte.
      stop = eol + 1;
      found = true;
      break;
    }
    if (c1 == end_) {
      scan_ = end_;
      break;
    }
    // A C1 before any end-of-line byte: a header only where a line can start.
    if (c1 + kHeaderSize > end_) {
      if (!at_end) {
        wait = true;
        undecided = c1;
        scan_ = c1;
        break;
      }
      scan_ = end_;
      break;
    }
    const std::int32_t t = header_time(f_, b + c1);
    if (t >= 0 && can_follow(prev_tod_, static_cast<std::uint32_t>(t))) {
      stop = c1;
      found = true;
      by_header = true;
      pending_tod_ = static_cast<std::uint32_t>(t);
      break;
    }
    // This C1 is not a header, so scanning resumes after it.
    scan_ = c1 + 1;
  }

  if (!found) {
    if (at_end && !wait) {
      stop = end_;
    } else {
      // The line goes on; give out a piece when it has grown too long.
      const std::size_t cut = wait ? undecided : end_;
      // Pieces share the line number and offset and carry more=true. Moving begin_ lets make_room
      // drop them.
      if (cut - data_start_ < kMaxPiece) return false;
      r.time = day_ * kDayMs + cur_tod_;
      r.tod = cur_tod_;
      r.line = line_;
      r.offset = cur_offset_;
      r.data = b + data_start_;
      r.len = cut - data_start_;
      r.eol = false;
      r.partial = false;
      r.headerless = cur_headerless_;
      r.more = true;
      begin_ = cut;
      data_start_ = cut;
      if (scan_ < cut) scan_ = cut;
      return true;
    }
  }

  r.time = day_ * kDayMs + cur_tod_;
  r.tod = cur_tod_;
  r.line = line_;
  r.offset = cur_offset_;
  r.data = b + data_start_;
  r.len = stop - data_start_;
  // A line ended by a header has no end-of-line byte. A line ended neither by that byte nor by a
  // header was cut by the end of the bytes, and so is partial.
  r.eol = !by_header && r.len > 0 && b[stop - 1] == f_.EOLCHAR;
  r.partial = !r.eol && !by_header;
  r.headerless = cur_headerless_;
  r.more = false;
  have_line_ = false;
  pending_header_ = by_header;
  begin_ = stop;
  return true;
}

namespace {

// Each byte's text in the three styles, up to 8 bytes each, so that a line is
// written with one fixed-size copy per byte.
struct TextTable {
  // Each entry is up to 8 bytes and len is the count used; write_text always copies all 8.
  struct Entry {
    std::array<char, 8> bytes{};
    std::uint8_t len = 0;
  };
  // The styles are indexed as plain, CSV and JSON, in the order of TextStyle.
  std::array<std::array<Entry, 256>, 3> style{};
  std::array<bool, 256> escaped{};

  static void add(Entry& e, char c) { e.bytes[e.len++] = c; }

  TextTable() {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned b = 0; b < 256; ++b) {
      Entry plain;
      const bool undefined = b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
      // These bytes get two-character escapes and do not mark a line as non-text.
      if (b == '\r' || b == '\n' || b == '\t' || b == '\\') {
        add(plain, '\\');
        add(plain, b == '\r' ? 'r' : b == '\n' ? 'n' : b == '\t' ? 't' : '\\');
      } else if (b < 0x20 || b == 0x7F || undefined) {
        for (const char c : {'\\', 'x', kHex[b >> 4], kHex[b & 15]}) add(plain, c);
        escaped[b] = true;
      } else if (b < 0x80) {
        add(plain, static_cast<char>(b));
      } else {
        // Other high bytes take the text kit::glyph gives.
        for (const char c : kit::glyph(static_cast<std::uint8_t>(b))) add(plain, c);
      }
      Entry csv, json;
      // CSV doubles quotes, and JSON backslash-escapes quotes and backslashes, both on top of the
      // plain text.
      for (std::uint8_t i = 0; i < plain.len; ++i) {
        const char c = plain.bytes[i];
        if (c == '"') add(csv, '"');
        add(csv, c);
        if (c == '"' || c == '\\') add(json, '\\');
        add(json, c);
      }
      style[0][b] = plain;
      style[1][b] = csv;
      style[2][b] = json;
    }
  }
};

const TextTable& text_table() {
  // The table is built once, on first use.
  static const TextTable table;
  return table;
}

}  // namespace

bool escaped_byte(std::uint8_t b) {
  return text_table().escaped[b];
}

char* write_text(char* out, const std::uint8_t* p, std::size_t n, TextStyle style, bool& is_text) {
  const TextTable& t = text_table();
  const auto& table = t.style[static_cast<std::size_t>(style)];
  bool escaped = false;
  for (std::size_t i = 0; i < n; ++i) {
    const TextTable::Entry& e = table[p[i]];
    // Copying a fixed 8 bytes means out needs room for a whole entry past the last byte written.
    std::memcpy(out, e.bytes.data(), 8);
    out += e.len;
    escaped = escaped || t.escaped[p[i]];
  }
  // is_text is false if any byte had a \xHH escape.
  is_text = !escaped;
  return out;
}

bool append_text(std::string& out, const std::uint8_t* p, std::size_t n) {
  const std::size_t old = out.size();
  // Sized for the largest text per byte, then trimmed to what was written.
  out.resize(old + n * kMaxTextPerByte);
  bool is_text = true;
  char* end = write_text(out.data() + old, p, n, TextStyle::Plain, is_text);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return is_text;
}

}  // namespace kitlog
