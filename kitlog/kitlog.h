// kit-log: the kit's log files as records, merged stations, statistics, a
// picture of the lines per minute, and a follower of a station's log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kitlog/logparse.h"

namespace kitlog {

// Runs one command line (args without the program name); returns the exit
// status: 0 done, 1 bad input (told on err), 2 wrong use.
int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The figures of `stats` for one file or a whole run.
struct Stats {
  std::uint64_t files = 0;
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  bool any = false;
  LocalMs first = 0, last = 0;    // earliest and latest line times
  std::uint64_t cut = 0;          // lines without the end-of-line byte
  std::uint64_t partial = 0;      // of them, lines the file's end cut
  std::uint64_t unprintable = 0;  // data bytes without a printable character
  LocalMs longest_gap = -1;       // between the starts of two lines
  LocalMs gap_from = 0;           // time of the line before it
  std::string gap_file;
  std::uint64_t gap_line = 0;                        // the line before it
  std::map<std::int64_t, std::uint64_t> per_minute;  // lines by minute since 1970
  // The previous line, for the gaps.
  bool have_prev = false;
  LocalMs prev_time = 0;
  std::string prev_file;
  std::uint64_t prev_line = 0;
  std::int64_t cur_minute_ = 0;
  std::uint64_t cur_count_ = 0;

  void add(const Record& r, const std::string& file);
  // Puts the minute being counted into per_minute; before the figures are read.
  void flush_minute();
  std::uint64_t median_per_minute() const;
  std::uint64_t largest_per_minute() const;
};

// Lines per minute of each station and the silences longer than the gap, as
// an SVG picture.
struct PlotRow {
  std::string station;
  std::map<std::int64_t, std::uint64_t> per_minute;
  std::vector<std::pair<LocalMs, LocalMs>> silences;
  bool any = false;
  LocalMs first = 0, last = 0;
};
std::string plot_svg(const std::vector<PlotRow>& rows, std::uint32_t gap_seconds);

}  // namespace kitlog
