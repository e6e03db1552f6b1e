// Reading the kit's log files as records: the line header, where a header is
// recognised, the date of each line, and the text of its bytes.
//
// A log file is the concatenation of its lines: C1, eight digits (the time of
// day of the line's first byte in milliseconds), C2, then the line's bytes up
// to and including the end-of-line byte, or up to the next line's header when
// silence cut the line. Nothing is escaped, so data bytes can look like a
// header; the rules here tell the two apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kitlog {

constexpr std::uint32_t kDayMs = 86400000;
constexpr std::uint32_t kHalfDayMs = kDayMs / 2;
constexpr std::size_t kHeaderSize = 10;

// The bytes that frame a line: the two delimiters and the end-of-line byte.
struct LogFormat {
  std::uint8_t C1 = '[';
  std::uint8_t C2 = ']';
  std::uint8_t EOLCHAR = 13;
};

// The time of day of a header at p (kHeaderSize bytes), or -1 when the bytes
// are not a header: C1, eight digits of a time of day (at most 86399999), C2.
std::int32_t header_time(const LogFormat& f, const std::uint8_t* p);

// The midnight rule. Stamps carry only the time of day, so a line whose time
// is more than half a day earlier than the line before it is taken to be on
// the next day; a smaller step back is a clock set back on the same day.
inline bool next_day(std::uint32_t previous, std::uint32_t t) {
  return previous > t && previous - t > kHalfDayMs;
}
// Where a line can start inside another line's bytes (no end-of-line byte in
// front): only where the header's time, read with the midnight rule, is not
// earlier than the previous line's and at most a day later.
inline bool can_follow(std::uint32_t previous, std::uint32_t t) {
  return t >= previous || next_day(previous, t);
}

// Calendar arithmetic on the proleptic Gregorian calendar (days since
// 1970-01-01), so that dates need no time zone data of the system.
std::int64_t days_from_civil(int y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d);

// A local date and time in milliseconds since 1970-01-01 00:00 local time.
using LocalMs = std::int64_t;

// "2026-12-13T09:05:03.042" (23 bytes) into out; returns the end.
char* format_iso(LocalMs t, char* out);

// The date and time in a log file's name: it starts with YYYYMMDD_HHMMSS.
// False when it does not (or the fields are out of range).
bool name_date(std::string_view file_name, std::int64_t& days, std::uint32_t& day_ms);

// A time given by the user: HH:MM[:SS[.mmm]] (a time of day, any date) or a
// full YYYY-MM-DDTHH:MM[:SS[.mmm]] (a space may stand for the T).
struct TimeBound {
  bool set = false;
  bool time_of_day = false;
  LocalMs value = 0;  // the time of day in ms when time_of_day
};
bool parse_time_bound(std::string_view text, TimeBound& bound);
// YYYY-MM-DD as days since 1970-01-01.
bool parse_date(std::string_view text, std::int64_t& days);

// One log line (or one piece of a very long one).
struct Record {
  LocalMs time = 0;                    // date from the file name, time of day from the header
  std::uint32_t tod = 0;               // the header's time of day
  std::uint64_t line = 0;              // 1 for the file's first line
  std::uint64_t offset = 0;            // of the header in the file
  const std::uint8_t* data = nullptr;  // the line's bytes, end-of-line byte included
  std::size_t len = 0;
  bool eol = false;         // ends with the end-of-line byte
  bool partial = false;     // the file ends inside it (no end-of-line byte)
  bool headerless = false;  // bytes after an end-of-line byte that are not a header
  bool more = false;        // a piece of a line longer than kMaxPiece; more follows
};

// Records of one file, from its bytes as they are appended. The parser holds
// the current line only, so its memory is bounded by kMaxPiece whatever the
// size of the file.
class LogParser {
 public:
  static constexpr std::size_t kMaxPiece = 4u << 20;

  LogParser(const LogFormat& f, std::int64_t name_days, std::uint32_t name_ms);

  // Room for at least want more bytes; the caller fills some and commits them.
  std::uint8_t* space(std::size_t want);
  void commit(std::size_t n) { end_ += n; }
  void append(const std::uint8_t* p, std::size_t n);

  // The next complete record, or false when more bytes are needed. With
  // at_end, the bytes so far are the whole file: the last line is given too,
  // marked partial when it has no end-of-line byte. The record's bytes stay
  // valid until the next call.
  bool next(Record& r, bool at_end);

  // False when the first bytes of the file are not a header (known once ten
  // bytes, or the whole file, have been seen).
  bool is_log() const { return !not_log_; }
  std::uint64_t lines() const { return line_; }
  // The offset of the first headerless run (bytes after an end-of-line byte
  // that are not a header), or -1.
  std::int64_t first_headerless() const { return first_headerless_; }

 private:
  bool start_line(bool at_end);
  void make_room();

  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;  // the first byte not given out yet
  std::size_t end_ = 0;
  std::uint64_t base_offset_ = 0;  // file offset of buf_[0]
  std::int64_t day_;               // days since 1970 of the current line
  std::uint64_t line_ = 0;
  // The current line: its header has been read, its bytes start at data_start_.
  std::size_t data_start_ = 0;
  std::uint64_t cur_offset_ = 0;
  // Search state of the current line, so that no byte is searched twice.
  std::size_t scan_ = 0;
  std::size_t next_c1_ = 0;
  std::size_t next_eol_ = 0;
  std::int64_t first_headerless_ = -1;
  std::uint32_t prev_tod_;  // the previous line's time (the name's before the first)
  std::uint32_t cur_tod_ = 0;
  std::uint32_t pending_tod_ = 0;
  LogFormat f_;
  bool started_ = false;  // the first header has been read
  bool not_log_ = false;
  bool have_line_ = false;
  bool cur_headerless_ = false;
  // A header inside the bytes ended the previous line; it starts at begin_.
  bool pending_header_ = false;
  bool next_c1_valid_ = false;
  bool next_eol_valid_ = false;
};

// The text of a line as the console shows its bytes: Windows-1252 in UTF-8,
// control bytes and the five undefined bytes as \r, \n, \t or \xNN, and a
// backslash as \\. Appends to out; returns true when no byte needed \xNN.
bool append_text(std::string& out, const std::uint8_t* p, std::size_t n);
// The same text written at out, as it stands in a CSV field (a quote doubled)
// or in a JSON string (quote and backslash escaped); out needs room for
// kMaxTextPerByte bytes per byte. Returns the end; is_text as above.
enum class TextStyle { Plain, Csv, Json };
constexpr std::size_t kMaxTextPerByte = 8;
char* write_text(char* out, const std::uint8_t* p, std::size_t n, TextStyle style, bool& is_text);
// A byte the text shows as \xNN (control bytes but CR, LF and TAB, DEL, the
// five undefined bytes).
bool escaped_byte(std::uint8_t b);
// Not printable: control bytes (CR, LF and TAB included), DEL and the five
// undefined bytes.
inline bool unprintable_byte(std::uint8_t b) {
  // Control bytes, DEL and the five bytes Windows-1252 leaves undefined.
  return b < 0x20 || b == 0x7F || b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
}

}  // namespace kitlog
