/*
 * Turns parsed records into output text and writes it in large blocks. Out collects bytes in one
 * string and writes them once the string reaches 1 MiB. RecordWriter first checks each record
 * against a Selection, then formats a CSV or JSON line directly into the tail of Out's buffer.
 * Between records it reuses the date text and the escaped station and file fields. Raw format
 * copies the record bytes unchanged. Calling header before the first write puts the CSV column
 * line first.
 */
#include "kitlog/output.h"

#include <cstring>

namespace kitlog {

// Any short write or failed fflush sets failed_, and it stays set. The buffer is cleared even
// after a failure, so those bytes are dropped.
void Out::flush() {
  if (buf_.empty()) return;
  if (std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) failed_ = true;
  buf_.clear();
  if (std::fflush(f_) != 0) failed_ = true;
}

// On false, f is left as it was.
bool parse_format(std::string_view s, Format& f) {
  if (s == "csv") {
    f = Format::Csv;
  } else if (s == "jsonl") {
    f = Format::Jsonl;
  } else if (s == "raw") {
    f = Format::Raw;
  } else {
    return false;
  }
  return true;
}

// From is inclusive and to is exclusive. A time-of-day bound is compared with the milliseconds
// since local midnight, any other bound with the full time.
bool Selection::time_ok(LocalMs t) const {
  if (from.set && to.set && from.time_of_day && to.time_of_day && from.value > to.value) {
    // A window of the day across midnight (--from 23:00 --to 01:00).
    const LocalMs tod = ((t % kDayMs) + kDayMs) % kDayMs;
    // With from 23:00 (82800000) and to 01:00 (3600000), a record at 00:30 (1800000) passes
    // because it is below to.
    return tod >= from.value || tod < to.value;
  }
  const LocalMs tod = ((t % kDayMs) + kDayMs) % kDayMs;
  // Mixed bounds, one time of day and one full time, are each compared in their own terms.
  if (from.set && (from.time_of_day ? tod : t) < from.value) return false;
  if (to.set && (to.time_of_day ? tod : t) >= to.value) return false;
  return true;
}

void json_escape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

void csv_field(std::string& out, std::string_view s, bool always_quote) {
  const bool quote = always_quote || s.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out.append(s);
    return;
  }
  out.push_back('"');
  std::size_t start = 0;
  // Each pass copies up to and including a quote and then adds a second quote, so a"b becomes
  // "a""b".
  for (std::size_t q = s.find('"'); q != std::string_view::npos; q = s.find('"', q + 1)) {
    out.append(s.substr(start, q + 1 - start));
    out.push_back('"');
    start = q + 1;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// Lines end in CR LF, and the columns are those that write emits in the same order.
void RecordWriter::header() {
  if (format_ != Format::Csv) return;
  out_.put(station_ ? "time,station,file,line,bytes,text,partial\r\n"
                    : "time,file,line,bytes,text,partial\r\n");
}

namespace {

// Digits are built backwards from the end of tmp. 24 bytes hold the 20 digits of the largest
// uint64, and the do-while writes "0" for zero. Nothing is terminated, and o must have room.
char* put_number(char* o, std::uint64_t v) {
  char tmp[24];
  char* p = tmp + sizeof tmp;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const auto n = static_cast<std::size_t>(tmp + sizeof tmp - p);
  std::memcpy(o, p, n);
  return o + n;
}

char* put(char* o, std::string_view s) {
  std::memcpy(o, s.data(), s.size());
  return o + s.size();
}

// Correct only for v below 100.
void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

// The division rounds toward minus infinity, so t = -1 falls on day -1, not day 0. The output is
// 23 characters: the first 11 of format_iso's text for that midnight, then the clock.
char* RecordWriter::put_time(char* o, LocalMs t) {
  // The date part changes once a day: it is made once and copied.
  const LocalMs day = t >= 0 ? t / kDayMs : (t - kDayMs + 1) / kDayMs;
  if (day != day_ || !day_set_) {
    format_iso(day * kDayMs, day_text_);
    day_ = day;
    day_set_ = true;
  }
  std::memcpy(o, day_text_, 11);
  const auto ms = static_cast<unsigned>(t - day * kDayMs);
  // Tracing 45296789 ms gives hours 12, minutes 754 % 60 = 34, seconds 45296 % 60 = 56 and
  // milliseconds 7 then 89, so the clock reads 12:34:56.789.
  put2(o + 11, ms / 3600000);
  o[13] = ':';
  put2(o + 14, ms / 60000 % 60);
  o[16] = ':';
  put2(o + 17, ms / 1000 % 60);
  o[19] = '.';
  o[20] = static_cast<char>('0' + ms % 1000 / 100);
  put2(o + 21, ms % 100);
  return o + 23;
}

void RecordWriter::names(std::string_view station, std::string_view file) {
  // The escaped station and file fields, made again only when they change.
  if (station != station_name_ || file != file_name_ || !names_set_) {
    station_name_.assign(station);
    file_name_.assign(file);
    names_set_ = true;
    names_.clear();
    // The CSV text ends with a comma and the JSON text with "line":, so write puts the line number
    // straight after it.
    if (format_ == Format::Csv) {
      if (station_) {
        csv_field(names_, station);
        names_ += ',';
      }
      csv_field(names_, file);
      names_ += ',';
    } else {
      if (station_) {
        names_ += ",\"station\":\"";
        json_escape(names_, station);
        names_ += '"';
      }
      names_ += ",\"file\":\"";
      json_escape(names_, file);
      names_ += "\",\"line\":";
    }
  }
}

void RecordWriter::write(const Record& r, std::string_view station, std::string_view file,
                         const Selection& sel) {
  if (!sel.time_ok(r.time)) return;
  // The text: the bytes without the end-of-line byte that ends the line.
  const std::size_t text_len = r.eol ? r.len - 1 : r.len;
  if (sel.grep_set) {
    text_.clear();
    append_text(text_, r.data, text_len);
    if (!std::regex_search(text_, sel.grep)) return;
  }
  std::string& b = out_.buffer();
  if (format_ == Format::Raw) {
    b.append(reinterpret_cast<const char*>(r.data), r.len);
    out_.maybe_flush();
    return;
  }
  names(station, file);
  const std::size_t at = b.size();
  // This reserves an upper bound: 128 bytes for the fixed parts, plus the names, kMaxTextPerByte
  // per text byte and two hex digits per byte. o points into b, so nothing may append to b until
  // the final resize.
  b.resize(at + 128 + names_.size() + text_len * kMaxTextPerByte + r.len * 2);
  char* o = b.data() + at;
  bool is_text = true;
  if (format_ == Format::Csv) {
    o = put_time(o, r.time);
    *o++ = ',';
    o = put(o, names_);
    o = put_number(o, r.line);
    *o++ = ',';
    o = put_number(o, r.len);
    *o++ = ',';
    *o++ = '"';
    o = write_text(o, r.data, text_len, TextStyle::Csv, is_text);
    o = put(o, r.partial ? "\",1\r\n" : "\",0\r\n");
  } else {
    o = put(o, "{\"time\":\"");
    o = put_time(o, r.time);
    *o++ = '"';
    o = put(o, names_);
    o = put_number(o, r.line);
    o = put(o, ",\"bytes\":");
    o = put_number(o, r.len);
    o = put(o, ",\"text\":\"");
    o = write_text(o, r.data, text_len, TextStyle::Json, is_text);
    *o++ = '"';
    // write_text clears is_text when the bytes cannot be shown as text. The hex field then carries
    // all len bytes, including the end-of-line byte.
    if (!is_text) {
      static constexpr char kHex[] = "0123456789abcdef";
      o = put(o, ",\"hex\":\"");
      for (std::size_t i = 0; i < r.len; ++i) {
        *o++ = kHex[r.data[i] >> 4];
        *o++ = kHex[r.data[i] & 15];
      }
      *o++ = '"';
    }
    if (r.partial) o = put(o, ",\"partial\":true");
    o = put(o, "}\n");
  }
  // Shrinking to the end actually written removes the unused headroom, so the next record starts
  // right after this one.
  b.resize(static_cast<std::size_t>(o - b.data()));
  out_.maybe_flush();
}

}  // namespace kitlog
