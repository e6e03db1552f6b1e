/*
 * Implements the kit-log command line. parse_args fills an Options, and each input path becomes a
 * Station, with inputs that make_station rejects left out. lines and follow print each station's
 * records in turn through a RecordWriter. merge keeps one head record per station and always
 * writes the earliest. stats feeds every record into a per-file Stats and a total Stats. plot
 * counts lines per minute and silences into PlotRow values and writes plot_svg's text to a file.
 * Output is gathered in an Out buffer that each command flushes, and a shared Diagnostics error
 * count decides whether the exit status is 0 or 1.
 */
#include "kitlog/kitlog.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>

#include "kitlog/output.h"
#include "kitlog/sources.h"

namespace kitlog {

namespace {

// Printed to out for help with status 0, and to err after every argument error with status 2.
const char kUsage[] =
    "usage: kit-log COMMAND [options] FILE|FOLDER...\n"
    "  lines   [--format csv|jsonl|raw] [--from T] [--to T] [--grep REGEX] FILE|FOLDER...\n"
    "  merge   [--format csv|jsonl|raw] [--from T] [--to T] [--grep REGEX] STATION...\n"
    "  stats   [--json] FILE|FOLDER...\n"
    "  plot    -o FILE.svg [--gap SECONDS] STATION...\n"
    "  follow  [--format csv|jsonl|raw] [--interval MS] FOLDER\n"
    "options for every command:\n"
    "  --ini FILE       take the delimiters and the end-of-line byte from this ini file\n"
    "  --delims XY      left and right delimiter (default [])\n"
    "  --eol N          end-of-line byte value (default 13)\n"
    "  --date Y-M-D     the date of files whose names carry none\n"
    "T is HH:MM[:SS[.mmm]] (a time of day) or YYYY-MM-DDTHH:MM[:SS[.mmm]].\n";

// Defaults are CSV output, a 60-second plot gap and a 200 ms follow interval; gap, interval,
// output and json are only read by the command they belong to.
struct Options {
  std::string command;
  std::vector<std::string> inputs;
  FormatOptions fmt;
  Format format = Format::Csv;
  Selection sel;
  bool json = false;
  std::string output;
  std::uint32_t gap = 60;
  std::uint32_t interval_ms = 200;
};

// Accepts plain decimal digits only, with no sign or spaces. More than 10 digits is refused before
// summing, so the 64-bit sum cannot overflow. Example with max 255: "255" sets v to 255, while
// "256" and "" return false and leave v unchanged.
bool parse_uint(const std::string& s, std::uint32_t max, std::uint32_t& v) {
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t x = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + static_cast<unsigned>(c - '0');
  }
  if (x > max) return false;
  v = static_cast<std::uint32_t>(x);
  return true;
}

// False with a message on a wrong command line.
bool parse_args(const std::vector<std::string>& args, Options& o, std::string& why) {
  // Only the command is checked here; the missing-input checks come after the loop.
  if (args.empty()) {
    why = "a command is missing";
    return false;
  }
  o.command = args[0];
  static const char* const kCommands[] = {"lines", "merge", "stats", "plot", "follow"};
  if (std::find_if(std::begin(kCommands), std::end(kCommands),
                   [&](const char* c) { return o.command == c; }) == std::end(kCommands)) {
    why = "unknown command '" + o.command + "'";
    return false;
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the option and advances i past it, so a value such as "-1" is never
    // read as an option.
    auto value = [&](std::string& v) {
      if (i + 1 >= args.size()) {
        why = a + " needs a value";
        return false;
      }
      v = args[++i];
      return true;
    };
    std::string v;
    if (a == "--format") {
      if (!value(v)) return false;
      if (!parse_format(v, o.format)) {
        why = "--format takes csv, jsonl or raw";
        return false;
      }
    } else if (a == "--from" || a == "--to") {
      if (!value(v)) return false;
      // One parser serves both bounds; the option's name picks whether sel.from or sel.to is
      // written.
      if (!parse_time_bound(v, a == "--from" ? o.sel.from : o.sel.to)) {
        why = a + " takes HH:MM[:SS[.mmm]] or YYYY-MM-DDTHH:MM[:SS[.mmm]], not '" + v + "'";
        return false;
      }
    } else if (a == "--grep") {
      if (!value(v)) return false;
      try {
        // Compiled once here; a bad pattern comes back as regex_error and is reported as a usage
        // error (status 2) rather than escaping as an exception.
        o.sel.grep = std::regex(v, std::regex::ECMAScript | std::regex::optimize);
      } catch (const std::regex_error& e) {
        why = "--grep: not a regular expression: " + v;
        return false;
      }
      o.sel.grep_set = true;
    } else if (a == "--ini") {
      if (!value(o.fmt.ini)) return false;
    } else if (a == "--delims") {
      if (!value(v)) return false;
      if (v.size() != 2) {
        why = "--delims takes two characters, the left and the right delimiter";
        return false;
      }
      // Stored as raw bytes; the *_set flags record that the value came from the command line.
      o.fmt.given.C1 = static_cast<std::uint8_t>(v[0]);
      o.fmt.given.C2 = static_cast<std::uint8_t>(v[1]);
      o.fmt.delims_set = true;
    } else if (a == "--eol") {
      std::uint32_t n = 0;
      if (!value(v)) return false;
      if (!parse_uint(v, 255, n)) {
        why = "--eol takes a byte value, 0 to 255";
        return false;
      }
      o.fmt.given.EOLCHAR = static_cast<std::uint8_t>(n);
      o.fmt.eol_set = true;
    } else if (a == "--date") {
      if (!value(v)) return false;
      if (!parse_date(v, o.fmt.date_days)) {
        why = "--date takes YYYY-MM-DD";
        return false;
      }
      o.fmt.date_set = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "-o") {
      if (!value(o.output)) return false;
    } else if (a == "--gap") {
      if (!value(v)) return false;
      // The limit of 864000 seconds is ten days.
      if (!parse_uint(v, 864000, o.gap)) {
        why = "--gap takes whole seconds";
        return false;
      }
    } else if (a == "--interval") {
      if (!value(v)) return false;
      // Zero is refused because follow sleeps for this long between passes.
      if (!parse_uint(v, 60000, o.interval_ms) || o.interval_ms == 0) {
        why = "--interval takes milliseconds, 1 to 60000";
        return false;
      }
    } else if (a == "--") {
      // Everything after "--" is an input, even names that start with '-'.
      o.inputs.insert(o.inputs.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      args.end());
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      why = "unknown option " + a;
      return false;
    } else {
      o.inputs.push_back(a);
    }
  }
  if (o.inputs.empty()) {
    why = "no log file or folder given";
    return false;
  }
  if (o.command == "plot" && o.output.empty()) {
    why = "plot needs -o FILE.svg";
    return false;
  }
  if (o.command == "follow" && o.inputs.size() != 1) {
    why = "follow takes one station folder";
    return false;
  }
  return true;
}

// Inputs that make_station rejects are skipped, so a command still runs over the remaining
// stations.
std::vector<Station> stations(const Options& o, Diagnostics& diag) {
  std::vector<Station> all;
  for (const std::string& in : o.inputs) {
    Station st;
    if (make_station(in, o.fmt, diag, st)) all.push_back(std::move(st));
  }
  return all;
}

int status(const Diagnostics& diag, const Out& out) {
  // 1 if any error was counted or if writing the output failed; a partly bad run can still print
  // output.
  return diag.errors != 0 || out.failed() ? 1 : 0;
}

int cmd_lines(const Options& o, std::FILE* f, Diagnostics& diag) {
  Out out(f);
  // The false flag leaves the station column out of the header and rows, while merge passes true
  // and gets that column.
  RecordWriter w(out, o.format, false);
  w.header();
  for (const Station& st : stations(o, diag)) {
    StationReader reader(st, o.fmt, diag);
    Record r;
    const LogFile* file = nullptr;
    while (reader.next(r, file)) w.write(r, st.name, file->name, o.sel);
  }
  out.flush();
  return status(diag, out);
}

// One station's head record for merge: the only line it holds.
struct Head {
  std::unique_ptr<StationReader> reader;
  Record r;
  const LogFile* file = nullptr;
  // Becomes false once the reader has no more records; dead heads are passed over by the merge.
  bool live = false;
};

int cmd_merge(const Options& o, std::FILE* f, Diagnostics& diag) {
  Out out(f);
  RecordWriter w(out, o.format, true);
  w.header();
  const std::vector<Station> all = stations(o, diag);
  std::vector<Head> heads(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    heads[i].reader = std::make_unique<StationReader>(all[i], o.fmt, diag);
    // Every head is primed with its first record before the merge loop starts.
    heads[i].live = heads[i].reader->next(heads[i].r, heads[i].file);
  }
  for (;;) {
    // The earliest head; the first station in argument order wins a tie, so
    // equal times keep the order of the stations and of each station's lines.
    Head* best = nullptr;
    for (Head& h : heads) {
      // The strict < keeps the earlier head on a tie. For example, with stations b and a both at
      // 36000000, b1 wins over a1; then a1 and a2 are written before b2 at 36001000.
      if (h.live && (best == nullptr || h.r.time < best->r.time)) best = &h;
    }
    // Every station is exhausted.
    if (best == nullptr) break;
    w.write(best->r, best->reader->station().name, best->file->name, o.sel);
    // Only the winning station advances, so each reader is read once, in order.
    best->live = best->reader->next(best->r, best->file);
  }
  out.flush();
  return status(diag, out);
}

void put_stats_text(std::string& o, const Stats& s) {
  char t[32];
  // format_iso writes into t and returns the end pointer, so the string is built from the pointer
  // range.
  auto iso = [&](LocalMs v) { return std::string(t, format_iso(v, t)); };
  o += "  lines: " + std::to_string(s.lines) + "\n";
  o += "  bytes: " + std::to_string(s.bytes) + "\n";
  if (s.any) {
    o += "  first: " + iso(s.first) + "\n";
    o += "  last: " + iso(s.last) + "\n";
  }
  o += "  cut by silence (no end-of-line byte): " + std::to_string(s.cut) + ", of them at the " +
       "file's end: " + std::to_string(s.partial) + "\n";
  // longest_gap stays at -1 until a second line has been seen, so the line is left out for files
  // with fewer than two lines.
  if (s.longest_gap >= 0) {
    const LocalMs g = s.longest_gap;
    // Milliseconds are shown as seconds with three decimals: a gap of 100000 gives "100.000" and a
    // gap of 1234 gives "1.234".
    o += "  longest silence: " + std::to_string(g / 1000) + "." +
         std::string(1, static_cast<char>('0' + g / 100 % 10)) +
         std::string(1, static_cast<char>('0' + g / 10 % 10)) +
         std::string(1, static_cast<char>('0' + g % 10)) + " s after " + s.gap_file + " line " +
         std::to_string(s.gap_line) + " (" + iso(s.gap_from) + ")\n";
  }
  o += "  lines per minute: median " + std::to_string(s.median_per_minute()) + ", largest " +
       std::to_string(s.largest_per_minute()) + "\n";
  o += "  unprintable bytes: " + std::to_string(s.unprintable) + "\n";
}

void put_stats_json(std::string& o, const Stats& s) {
  char t[32];
  // Writes members without the enclosing braces; the caller adds the braces and any extra members
  // such as "file" or "files".
  auto iso = [&](LocalMs v) { return "\"" + std::string(t, format_iso(v, t)) + "\""; };
  o += "\"lines\":" + std::to_string(s.lines);
  o += ",\"bytes\":" + std::to_string(s.bytes);
  // JSON null stands in when no line was counted, because first and last are meaningless then.
  o += ",\"first\":" + (s.any ? iso(s.first) : std::string("null"));
  o += ",\"last\":" + (s.any ? iso(s.last) : std::string("null"));
  o += ",\"cut\":" + std::to_string(s.cut);
  o += ",\"partial\":" + std::to_string(s.partial);
  if (s.longest_gap >= 0) {
    o += ",\"longest_silence_ms\":" + std::to_string(s.longest_gap);
    o += ",\"longest_silence_after\":{\"file\":\"";
    json_escape(o, s.gap_file);
    o += "\",\"line\":" + std::to_string(s.gap_line) + ",\"time\":" + iso(s.gap_from) + "}";
  } else {
    o += ",\"longest_silence_ms\":null,\"longest_silence_after\":null";
  }
  o += ",\"lines_per_minute\":{\"median\":" + std::to_string(s.median_per_minute()) +
       ",\"largest\":" + std::to_string(s.largest_per_minute()) + "}";
  o += ",\"unprintable_bytes\":" + std::to_string(s.unprintable);
}

int cmd_stats(const Options& o, std::FILE* f, Diagnostics& diag) {
  Out out(f);
  // One Stats gets every file's records in order, so its gaps can span the end of one file and the
  // start of the next.
  Stats total;
  std::string& b = out.buffer();
  bool first_file = true;
  if (o.json) b += "{\"files\":[";
  for (const Station& st : stations(o, diag)) {
    for (const LogFile& lf : st.files) {
      // A FileReader opens one file at a time, so figures are kept per file and not per merged
      // station.
      FileReader reader;
      // A file that cannot be opened is left out of both the list and the total.
      if (!reader.open(lf, st.format, o.fmt, diag)) continue;
      Stats s;
      s.files = 1;
      Record r;
      while (reader.next(r)) {
        s.add(r, lf.name);
        total.add(r, lf.name);
      }
      // The minute still being counted is added before the figures are read.
      s.flush_minute();
      reader.finish(diag);
      // The per-file s.files is fixed at 1; the total counts here only the files that opened.
      ++total.files;
      if (o.json) {
        // Entries after the first are separated by commas to keep the "files" array valid.
        if (!first_file) b += ",";
        b += "{\"file\":\"";
        json_escape(b, lf.path);
        b += "\",";
        put_stats_json(b, s);
        b += "}";
      } else {
        b += lf.path + "\n";
        put_stats_text(b, s);
      }
      first_file = false;
    }
  }
  total.flush_minute();
  if (o.json) {
    b += "],\"total\":{\"files\":" + std::to_string(total.files) + ",";
    put_stats_json(b, total);
    b += "}}\n";
  } else {
    b += "total (" + std::to_string(total.files) + " files)\n";
    put_stats_text(b, total);
  }
  out.flush();
  return status(diag, out);
}

int cmd_plot(const Options& o, Diagnostics& diag) {
  std::vector<PlotRow> rows;
  // Widened before multiplying; for example, --gap 120 gives 120000 ms.
  const LocalMs gap_ms = static_cast<LocalMs>(o.gap) * 1000;
  for (const Station& st : stations(o, diag)) {
    PlotRow row;
    row.station = st.name;
    StationReader reader(st, o.fmt, diag);
    Record r;
    const LogFile* file = nullptr;
    std::int64_t minute = 0;
    std::uint64_t count = 0;
    LocalMs prev = 0;
    while (reader.next(r, file)) {
      if (r.more) continue;  // a long line's pieces count once, at its end
      // A whole-minute index counted from 1970. A run of lines in the same minute is counted
      // locally and added to the map when the minute changes.
      const std::int64_t m = r.time / 60000;
      // A silence is the span between the starts of two consecutive lines. With a 120 s gap,
      // 10:00:01 to 10:05:00 is 299000 ms, which exceeds 120000, so it is recorded.
      if (row.any && r.time - prev > gap_ms) row.silences.emplace_back(prev, r.time);
      if (!row.any || m != minute) {
        // Uses += because a later run may return to a minute that was already added.
        if (count != 0) row.per_minute[minute] += count;
        minute = m;
        count = 0;
      }
      ++count;
      // first and last are kept as minimum and maximum instead of first-seen and last-seen, so
      // lines out of time order still bound the row.
      if (!row.any || r.time < row.first) row.first = r.time;
      if (!row.any || r.time > row.last) row.last = r.time;
      row.any = true;
      prev = r.time;
    }
    // Adds the final run, which no minute change has flushed.
    if (count != 0) row.per_minute[minute] += count;
    rows.push_back(std::move(row));
  }
  const std::string svg = plot_svg(rows, o.gap);
  // Binary mode writes the SVG bytes unchanged.
  std::FILE* f = std::fopen(o.output.c_str(), "wb");
  if (f == nullptr) {
    diag.error(o.output + ": cannot create: " + std::strerror(errno));
    return 1;
  }
  const bool ok = std::fwrite(svg.data(), 1, svg.size(), f) == svg.size();
  // fclose is checked as well, since buffered data that fails to be written may only show up at
  // close.
  if (std::fclose(f) != 0 || !ok) {
    diag.error(o.output + ": write failed");
    return 1;
  }
  // No Out is involved here, so only the error count decides the status.
  return diag.errors != 0 ? 1 : 0;
}

// Runs until an error or an output failure; otherwise the loop never ends.
int cmd_follow(const Options& o, std::FILE* f, Diagnostics& diag) {
  Out out(f);
  RecordWriter w(out, o.format, false);
  Station st;
  if (!make_station(o.inputs[0], o.fmt, diag, st)) return 1;
  if (!st.is_folder) {
    diag.error(o.inputs[0] + ": follow takes a station folder");
    return 1;
  }
  // The header is flushed at once so a reader of the output sees it before any lines arrive.
  w.header();
  out.flush();
  const auto pause = std::chrono::milliseconds(o.interval_ms);
  FileReader reader;
  std::string current;  // name of the file followed; empty before the first
  bool first_pass = true;
  bool skipping = false;  // a file there at the start is printed from its end
  bool told_open = false;
  // A second Diagnostics on the same stream with its own count. Retried opens use it, so their
  // failures are not added to diag.errors.
  Diagnostics quiet{diag.out, 0};
  Record r;
  for (;;) {
    if (!reader.is_open()) {
      // The file to follow: at the start the latest, later the next by name.
      const std::vector<LogFile> files = list_logs(st);
      const LogFile* pick = nullptr;
      for (const LogFile& lf : files) {
        // With no current file, the loop runs to the end and picks the last file listed. After
        // that, it picks the first file named after current.
        if (current.empty() ? true : lf.name > current) {
          pick = &lf;
          if (!current.empty()) break;
        }
      }
      if (pick != nullptr) {
        // A file the logger holds without sharing (Windows) opens once it is
        // closed; until then the follower waits.
        if (reader.open(*pick, st.format, o.fmt, told_open ? quiet : diag)) {
          // A file that already exists on the first pass has its existing lines skipped, so only
          // new lines are printed.
          skipping = first_pass;
          current = pick->name;
          told_open = false;
        } else {
          told_open = true;
        }
      }
    }
    if (reader.is_open()) {
      // Reads everything the reader gives now with true. Lines it holds back come from the false
      // pass below, once a later file shows this one is complete.
      while (reader.next(r, true)) {
        if (!skipping) w.write(r, st.name, reader.file().name, o.sel);
      }
      // Cleared after the first drain, so lines appended later are printed.
      skipping = false;
      // A later file means this one is complete: its last line is given too.
      bool later = false;
      // The listing is read again on every pass to notice a newer file.
      for (const LogFile& lf : list_logs(st)) later = later || lf.name > current;
      if (later) {
        while (reader.next(r, false)) w.write(r, st.name, reader.file().name, o.sel);
        reader.finish(diag);
      }
    }
    first_pass = false;
    out.flush();
    // A failed write, such as a closed pipe, is the only way out of the loop once following has
    // begun.
    if (out.failed()) return 1;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

void Stats::add(const Record& r, const std::string& file) {
  bytes += r.len;
  // The end-of-line byte is counted in bytes but not checked for being printable; r.eol means len
  // is at least 1.
  const std::size_t counted = r.eol ? r.len - 1 : r.len;  // not the end-of-line byte
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < counted; ++i) n += unprintable_byte(r.data[i]) ? 1 : 0;
  unprintable += n;
  // Bytes of each piece are counted above, but the line itself is counted only at its last piece.
  if (r.more) return;  // a long line counts once, at its last piece
  ++lines;
  if (!r.eol) ++cut;
  if (r.partial) ++partial;
  if (!any || r.time < first) first = r.time;
  if (!any || r.time > last) last = r.time;
  any = true;
  // longest_gap starts at -1, so the first measured gap, even 0, is stored.
  if (have_prev && r.time - prev_time > longest_gap) {
    longest_gap = r.time - prev_time;
    gap_from = prev_time;
    gap_file = prev_file;
    gap_line = prev_line;
  }
  have_prev = true;
  prev_time = r.time;
  // The comparison skips a string copy on every line of the same file.
  if (prev_file != file) prev_file = file;
  prev_line = r.line;
  // Lines come mostly in time order: the minute is counted in place and
  // goes to the map when the next minute begins.
  const std::int64_t minute = r.time / 60000;
  // A zero count means nothing is pending, either at the start or after a flush. The first record
  // then starts a fresh minute even if the stale cur_minute_ happens to match.
  if (minute != cur_minute_ || cur_count_ == 0) {
    flush_minute();
    cur_minute_ = minute;
  }
  ++cur_count_;
}

void Stats::flush_minute() {
  // Calling this twice in a row is harmless, because the count is zeroed.
  if (cur_count_ != 0) per_minute[cur_minute_] += cur_count_;
  cur_count_ = 0;
}

std::uint64_t Stats::median_per_minute() const {
  if (per_minute.empty()) return 0;
  // Every minute from the first line's to the last line's counts, the
  // minutes without a line as 0.
  const std::int64_t span = per_minute.rbegin()->first - per_minute.begin()->first + 1;
  std::vector<std::uint64_t> counts;
  counts.reserve(per_minute.size());
  for (const auto& [m, c] : per_minute) counts.push_back(c);
  std::sort(counts.begin(), counts.end());
  // The sorted list is taken as zeros first, then the counts. For minutes with 3, 0 and 1 lines:
  // span 3, counts [1,3], zeros 1, mid 1, so the result is counts[0] = 1.
  const auto zeros = static_cast<std::uint64_t>(span) - counts.size();
  // For an even span this is the lower middle; a span of 4 gives mid 1.
  const std::uint64_t mid = (static_cast<std::uint64_t>(span) - 1) / 2;
  return mid < zeros ? 0 : counts[mid - zeros];
}

std::uint64_t Stats::largest_per_minute() const {
  std::uint64_t m = 0;
  // Returns 0 when no minute was counted.
  for (const auto& [minute, c] : per_minute) m = std::max(m, c);
  return m;
}

int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  Options o;
  std::string why;
  // Help is checked before parsing, so "help" is not refused as an unknown command.
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
    std::fputs(kUsage, out);
    return 0;
  }
  if (!parse_args(args, o, why)) {
    std::fprintf(err, "kit-log: %s\n%s", why.c_str(), kUsage);
    return 2;
  }
  Diagnostics diag{err, 0};
  if (o.command == "lines") return cmd_lines(o, out, diag);
  if (o.command == "merge") return cmd_merge(o, out, diag);
  if (o.command == "stats") return cmd_stats(o, out, diag);
  if (o.command == "plot") return cmd_plot(o, diag);
  // Only five commands pass parse_args, so any command not handled above is follow.
  return cmd_follow(o, out, diag);
}

}  // namespace kitlog
