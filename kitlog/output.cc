#include "kitlog/output.h"

#include <cstring>

namespace kitlog {

void Out::flush() {
  if (buf_.empty()) return;
  if (std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) failed_ = true;
  buf_.clear();
  if (std::fflush(f_) != 0) failed_ = true;
}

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

bool Selection::time_ok(LocalMs t) const {
  if (from.set && to.set && from.time_of_day && to.time_of_day && from.value > to.value) {
    // A window of the day across midnight (--from 23:00 --to 01:00).
    const LocalMs tod = ((t % kDayMs) + kDayMs) % kDayMs;
    return tod >= from.value || tod < to.value;
  }
  const LocalMs tod = ((t % kDayMs) + kDayMs) % kDayMs;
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
  for (std::size_t q = s.find('"'); q != std::string_view::npos; q = s.find('"', q + 1)) {
    out.append(s.substr(start, q + 1 - start));
    out.push_back('"');
    start = q + 1;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void RecordWriter::header() {
  if (format_ != Format::Csv) return;
  out_.put(station_ ? "time,station,file,line,bytes,text,partial\r\n"
                    : "time,file,line,bytes,text,partial\r\n");
}

namespace {

void append_number(std::string& out, std::uint64_t v) {
  char tmp[24];
  char* p = tmp + sizeof tmp;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<std::size_t>(tmp + sizeof tmp - p));
}

}  // namespace

void RecordWriter::write(const Record& r, std::string_view station, std::string_view file,
                         const Selection& sel) {
  if (!sel.time_ok(r.time)) return;
  // The text: the bytes without the end-of-line byte that ends the line.
  const std::size_t text_len = r.eol ? r.len - 1 : r.len;
  bool is_text = true;
  const bool need_text = format_ != Format::Raw || sel.needs_text();
  if (need_text) {
    text_.clear();
    is_text = append_text(text_, r.data, text_len);
    if (sel.grep_set && !std::regex_search(text_, sel.grep)) return;
  }
  std::string& o = out_.buffer();
  switch (format_) {
    case Format::Raw:
      o.append(reinterpret_cast<const char*>(r.data), r.len);
      break;
    case Format::Csv: {
      const std::size_t at = o.size();
      o.resize(at + 23);
      format_iso(r.time, o.data() + at);
      o.push_back(',');
      if (station_) {
        csv_field(o, station);
        o.push_back(',');
      }
      csv_field(o, file);
      o.push_back(',');
      append_number(o, r.line);
      o.push_back(',');
      append_number(o, r.len);
      o.push_back(',');
      csv_field(o, text_, true);
      o += r.partial ? ",1\r\n" : ",0\r\n";
      break;
    }
    case Format::Jsonl: {
      o += "{\"time\":\"";
      const std::size_t at = o.size();
      o.resize(at + 23);
      format_iso(r.time, o.data() + at);
      o += '"';
      if (station_) {
        o += ",\"station\":\"";
        json_escape(o, station);
        o += '"';
      }
      o += ",\"file\":\"";
      json_escape(o, file);
      o += "\",\"line\":";
      append_number(o, r.line);
      o += ",\"bytes\":";
      append_number(o, r.len);
      o += ",\"text\":\"";
      json_escape(o, text_);
      o += '"';
      if (!is_text) {
        static constexpr char kHex[] = "0123456789abcdef";
        o += ",\"hex\":\"";
        for (std::size_t i = 0; i < r.len; ++i) {
          o.push_back(kHex[r.data[i] >> 4]);
          o.push_back(kHex[r.data[i] & 15]);
        }
        o += '"';
      }
      if (r.partial) o += ",\"partial\":true";
      o += "}\n";
      break;
    }
  }
  out_.maybe_flush();
}

}  // namespace kitlog
