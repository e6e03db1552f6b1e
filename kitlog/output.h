// The records as kit-log prints them: CSV (RFC 4180), JSON lines or the raw
// data bytes, through one output buffer.
#pragma once

#include <cstdio>
#include <regex>
#include <string>
#include <string_view>

#include "kitlog/logparse.h"

namespace kitlog {

// Bytes to a stream in large writes.
class Out {
 public:
  explicit Out(std::FILE* f) : f_(f) { buf_.reserve(kSize + 4096); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { flush(); }
  void put(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kSize) flush();
  }
  void put(char c) { buf_.push_back(c); }
  std::string& buffer() { return buf_; }
  void maybe_flush() {
    if (buf_.size() >= kSize) flush();
  }
  void flush();
  bool failed() const { return failed_; }

 private:
  static constexpr std::size_t kSize = 1u << 20;
  std::FILE* f_;
  std::string buf_;
  bool failed_ = false;
};

enum class Format { Csv, Jsonl, Raw };
bool parse_format(std::string_view s, Format& f);

// Which records are printed: --from (inclusive), --to (exclusive), --grep.
struct Selection {
  TimeBound from, to;
  bool grep_set = false;
  std::regex grep;
  bool needs_text() const { return grep_set; }
  bool time_ok(LocalMs t) const;
};

// Formats records; the station column only when with_station.
class RecordWriter {
 public:
  RecordWriter(Out& out, Format format, bool with_station)
      : out_(out), format_(format), station_(with_station) {}
  void header();
  // Prints the record when the selection takes it.
  void write(const Record& r, std::string_view station, std::string_view file,
             const Selection& sel);

 private:
  char* put_time(char* o, LocalMs t);
  void names(std::string_view station, std::string_view file);

  Out& out_;
  Format format_;
  bool station_;
  std::string text_;  // for --grep
  LocalMs day_ = 0;
  bool day_set_ = false;
  char day_text_[24] = {};
  bool names_set_ = false;
  std::string station_name_, file_name_, names_;
};

// Appends s as the body of a JSON string (without quotes).
void json_escape(std::string& out, std::string_view s);
// Appends s as a CSV field, quoted when it holds a comma, a quote, CR or LF.
void csv_field(std::string& out, std::string_view s, bool always_quote = false);

}  // namespace kitlog
