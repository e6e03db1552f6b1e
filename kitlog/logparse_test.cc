#include "kitlog/logparse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/stamps.h"

namespace kitlog {
namespace {

// A line header as the loggers write it: C1, the stamp of MAKESTAMP, C2.
std::string header(std::int32_t ltime, char c1 = '[', char c2 = ']') {
  kit::ClockFields t;
  t.LTIME = ltime;
  kit::MAKESTAMP(t);
  return std::string(1, c1) + std::string(t.SLTIME, 8) + std::string(1, c2);
}

std::int32_t at(int h, int m, int s, int ms = 0) {
  return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

struct Got {
  std::string time;
  std::string data;
  std::uint64_t line;
  bool eol;
  bool partial;
  bool headerless;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << g.time << " line " << g.line << " [" << g.data << "] eol " << g.eol << " partial "
            << g.partial << " headerless " << g.headerless;
}

std::string iso(LocalMs t) {
  char buf[32];
  return std::string(buf, format_iso(t, buf));
}

// Parses a whole file whose name says `name`, fed chunk bytes at a time and
// asked for records after every chunk, as a follower would.
std::vector<Got> parse(const std::string& bytes, const std::string& name = "20261213_090503",
                       LogFormat f = LogFormat{}, std::size_t chunk = SIZE_MAX,
                       bool* is_log = nullptr) {
  std::int64_t days = 0;
  std::uint32_t ms = 0;
  EXPECT_TRUE(name_date(name, days, ms));
  LogParser p(f, days, ms);
  std::vector<Got> out;
  std::string piece_data;
  Record r;
  auto take = [&](bool at_end) {
    while (p.next(r, at_end)) {
      piece_data.append(reinterpret_cast<const char*>(r.data), r.len);
      if (r.more) continue;
      out.push_back({iso(r.time), piece_data, r.line, r.eol, r.partial, r.headerless});
      piece_data.clear();
    }
  };
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - i);
    p.append(reinterpret_cast<const std::uint8_t*>(bytes.data()) + i, n);
    take(false);
  }
  take(true);
  if (is_log != nullptr) *is_log = p.is_log();
  return out;
}

TEST(KitLogParser, LinesEndAtTheEndOfLineByteOrAtTheNextHeader) {
  const std::string log = header(at(9, 5, 3, 42)) + "12.5 V\r" + header(at(9, 5, 4)) + "cut by" +
                          header(at(9, 5, 6)) + "silence\r" + header(at(9, 5, 7)) + "end";
  const std::vector<Got> want = {
      {"2026-12-13T09:05:03.042", "12.5 V\r", 1, true, false, false},
      {"2026-12-13T09:05:04.000", "cut by", 2, false, false, false},
      {"2026-12-13T09:05:06.000", "silence\r", 3, true, false, false},
      {"2026-12-13T09:05:07.000", "end", 4, false, true, false},
  };
  // Whole, and fed in every small chunk size: the same records.
  for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{3}, std::size_t{10}}) {
    EXPECT_EQ(parse(log, "20261213_090503", {}, chunk), want) << "chunk " << chunk;
  }
}

// The date of each line: the file name's, moved to the next day where the
// time of day goes back past midnight.
struct DateCase {
  const char* name;  // the case's test name
  const char* file;  // the log file's name, which gives the first date
  std::vector<std::int32_t> stamps;
  std::vector<std::string> want;
};

void PrintTo(const DateCase& c, std::ostream* os) {
  *os << c.name;
}

class KitLogDates : public ::testing::TestWithParam<DateCase> {};

TEST_P(KitLogDates, FollowTheMidnightRule) {
  const DateCase& c = GetParam();
  std::string log;
  for (std::int32_t t : c.stamps) log += header(t) + "x\r";
  std::vector<std::string> got;
  for (const Got& g : parse(log, c.file)) got.push_back(g.time);
  EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KitLogDates,
    ::testing::Values(
        DateCase{"MidnightInsideAFile",
                 "20261231_230000",
                 {at(23, 59, 59, 999), at(0, 0, 0), at(0, 0, 1)},
                 {"2026-12-31T23:59:59.999", "2027-01-01T00:00:00.000", "2027-01-01T00:00:01.000"}},
        DateCase{"FirstLineAfterMidnightOfAName235959",
                 "20260228_235959",
                 {at(0, 0, 0, 100), at(0, 0, 2)},
                 {"2026-03-01T00:00:00.100", "2026-03-01T00:00:02.000"}},
        DateCase{"FirstLineInTheNamesSecond",
                 "20261213_235959",
                 {at(23, 59, 59, 500)},
                 {"2026-12-13T23:59:59.500"}},
        DateCase{"EqualStamps",
                 "20261213_090503",
                 {at(9, 5, 3), at(9, 5, 3), at(9, 5, 3)},
                 {"2026-12-13T09:05:03.000", "2026-12-13T09:05:03.000", "2026-12-13T09:05:03.000"}},
        DateCase{"ClockSetBackAnHourStaysOnItsDay",
                 "20261025_020000",
                 {at(2, 59, 0), at(2, 0, 5)},
                 {"2026-10-25T02:59:00.000", "2026-10-25T02:00:05.000"}},
        DateCase{"TwoMidnightsInOneFile",
                 "20240228_120000",
                 {at(23, 0, 0), at(1, 0, 0), at(13, 0, 0), at(23, 30, 0), at(0, 30, 0)},
                 {"2024-02-28T23:00:00.000", "2024-02-29T01:00:00.000", "2024-02-29T13:00:00.000",
                  "2024-02-29T23:30:00.000", "2024-03-01T00:30:00.000"}}),
    [](const ::testing::TestParamInfo<DateCase>& info) { return std::string(info.param.name); });

TEST(KitLogParser, HeaderLikeDataInsideALineStaysData) {
  // Inside a line a header counts only where its time can follow the line's
  // own: an earlier time, a time of day beyond the day, a malformed stamp and a
  // pattern with no byte of the line before it are data.
  const std::string data = "T=[" + std::string("00000001") + "] [86400000] [1234567] [3270a042]";
  const std::string log = header(at(9, 5, 3)) + data + "\r" + header(at(9, 5, 4)) + "x\r";
  const std::vector<Got> got = parse(log);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, data + "\r");
  // After an end-of-line byte a header starts the line whatever its time.
  const std::string back = header(at(9, 5, 3)) + "a\r" + header(at(8, 0, 0)) + "b\r";
  ASSERT_EQ(parse(back).size(), 2u);
  EXPECT_EQ(parse(back)[1].time, "2026-12-13T08:00:00.000");
  // A later stamp inside a line is where silence cut it.
  const std::string later = header(at(9, 5, 3)) + "a" + header(at(9, 5, 3)) + "b\r";
  const std::vector<Got> cut = parse(later);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].data, "a");
  EXPECT_FALSE(cut[0].eol);
  EXPECT_FALSE(cut[0].partial);
}

TEST(KitLogParser, CrOnlyAndBinaryLines) {
  std::string binary;
  for (int b = 0; b < 256; ++b) {
    if (b != '\r') binary.push_back(static_cast<char>(b));
  }
  binary += "[";  // a delimiter at the end of a line's bytes
  const std::string log = header(at(10, 0, 0)) + "\r" + header(at(10, 0, 0, 1)) + "\r" +
                          header(at(10, 0, 1)) + binary + "\r" + header(at(10, 0, 2)) +
                          std::string("\0\0\0", 3);
  for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
    const std::vector<Got> got = parse(log, "20261213_100000", {}, chunk);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].data, "\r");
    EXPECT_EQ(got[1].data, "\r");
    EXPECT_EQ(got[2].data, binary + "\r");
    EXPECT_EQ(got[3].data, std::string("\0\0\0", 3));
    EXPECT_TRUE(got[3].partial);
  }
}

// Every pair of delimiters the ini file can give (any two bytes, CR LF of an
// empty line and the 26 of a missing one included) and the generator's LF:
// a log written with them reads back line for line.
TEST(KitLogParser, EveryDelimiterPairReadsBack) {
  for (int eol : {13, 10}) {
    for (int c1 = 0; c1 < 256; ++c1) {
      for (int c2 = 0; c2 < 256; ++c2) {
        const char d1 = static_cast<char>(c1), d2 = static_cast<char>(c2);
        const std::string e(1, static_cast<char>(eol));
        // Data bytes that are not the left delimiter.
        const std::string a = c1 == 'a' ? "bb" : "ab";
        const std::string b = c1 == 'c' ? "dd" : "cd";
        const std::string log = header(at(12, 0, 0), d1, d2) + a + e +
                                header(at(12, 0, 1), d1, d2) + b + header(at(12, 0, 2), d1, d2) +
                                a + e + header(at(12, 0, 2), d1, d2) + b + e;
        LogFormat f{static_cast<std::uint8_t>(c1), static_cast<std::uint8_t>(c2),
                    static_cast<std::uint8_t>(eol)};
        // Byte by byte too, for a sample of the pairs, as a follower reads.
        const std::size_t chunk = c2 % 17 == 0 ? 1 : SIZE_MAX;
        const std::vector<Got> got = parse(log, "20261213_120000", f, chunk);
        const std::vector<std::string> want = {a + e, b, a + e, b + e};
        std::vector<std::string> data;
        for (const Got& g : got) data.push_back(g.data);
        ASSERT_EQ(data, want) << "C1 " << c1 << " C2 " << c2 << " EOL " << eol;
      }
    }
  }
}

TEST(KitLogParser, WhatIsNotALog) {
  bool is_log = true;
  EXPECT_TRUE(parse("not a log\r", "20261213_090503", {}, SIZE_MAX, &is_log).empty());
  EXPECT_FALSE(is_log);
  EXPECT_TRUE(parse("[0000", "20261213_090503", {}, SIZE_MAX, &is_log).empty());
  EXPECT_FALSE(is_log);
  // An empty file is the log of a run that received nothing.
  EXPECT_TRUE(parse("", "20261213_090503", {}, SIZE_MAX, &is_log).empty());
  EXPECT_TRUE(is_log);
  // Bytes after an end-of-line byte that are no header are kept, marked.
  const std::vector<Got> got = parse(header(at(9, 0, 0)) + "a\r\nb\r");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].data, "\nb\r");
  EXPECT_TRUE(got[1].headerless);
  EXPECT_EQ(got[1].time, got[0].time);
}

TEST(KitLogParser, ALongLineComesInPiecesOfBoundedSize) {
  const std::string big(LogParser::kMaxPiece * 2 + 123, 'x');
  const std::string log = header(at(9, 0, 0)) + big + "\r" + header(at(9, 0, 1)) + "y\r";
  std::int64_t days = 0;
  std::uint32_t ms = 0;
  ASSERT_TRUE(name_date("20261213_090000", days, ms));
  LogParser p(LogFormat{}, days, ms);
  Record r;
  std::size_t pieces = 0, total = 0;
  for (std::size_t i = 0; i < log.size(); i += 65536) {
    p.append(reinterpret_cast<const std::uint8_t*>(log.data()) + i,
             std::min<std::size_t>(65536, log.size() - i));
    while (p.next(r, false)) {
      EXPECT_LE(r.len, LogParser::kMaxPiece + 65536);
      if (r.line == 1) {
        ++pieces;
        total += r.len;
      }
    }
  }
  while (p.next(r, true)) {
  }
  EXPECT_GE(pieces, 2u);
  EXPECT_EQ(total, big.size() + 1);
  EXPECT_EQ(p.lines(), 2u);
}

TEST(KitLogTime, NamesBoundsAndDates) {
  std::int64_t days = 0;
  std::uint32_t ms = 0;
  EXPECT_TRUE(name_date("20190524_090503.log", days, ms));
  EXPECT_EQ(iso(days * kDayMs + ms), "2019-05-24T09:05:03.000");
  for (const char* bad : {"2019052_090503", "20190532_090503", "20190229_000000", "20190524-090503",
                          "20190524_240000", "log.txt", ""}) {
    EXPECT_FALSE(name_date(bad, days, ms)) << bad;
  }
  EXPECT_TRUE(name_date("20240229_235959", days, ms));

  TimeBound b;
  EXPECT_TRUE(parse_time_bound("10:05", b));
  EXPECT_TRUE(b.time_of_day);
  EXPECT_EQ(b.value, at(10, 5, 0));
  EXPECT_TRUE(parse_time_bound("10:05:07.250", b));
  EXPECT_EQ(b.value, at(10, 5, 7, 250));
  EXPECT_TRUE(parse_time_bound("2026-12-13T09:05:03.042", b));
  EXPECT_FALSE(b.time_of_day);
  EXPECT_EQ(iso(b.value), "2026-12-13T09:05:03.042");
  for (const char* bad : {"24:00", "10:60", "10:05:", "10:05:07.2", "2026-13-01T00:00", "noon"}) {
    EXPECT_FALSE(parse_time_bound(bad, b)) << bad;
  }

  // The calendar both ways over four centuries.
  for (std::int64_t d = days_from_civil(1900, 1, 1); d < days_from_civil(2300, 1, 1); d += 7) {
    int y = 0;
    unsigned m = 0, dd = 0;
    civil_from_days(d, y, m, dd);
    ASSERT_EQ(days_from_civil(y, m, dd), d);
  }
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
}

TEST(KitLogText, BytesAsTheConsoleShowsThem) {
  struct Case {
    std::string bytes;
    std::string text;
    bool is_text;
  };
  const Case cases[] = {
      {"12.5 V", "12.5 V", true},
      {"a\rb\nc\td\\e", "a\\rb\\nc\\td\\\\e", true},
      {std::string("\0\x1b\x7f", 3), "\\x00\\x1B\\x7F", false},
      {"\x80\x9f\xe9\xff", "\u20ac\u0178\u00e9\u00ff", true},
      {"\x81\x8d\x8f\x90\x9d", "\\x81\\x8D\\x8F\\x90\\x9D", false},
  };
  for (const Case& c : cases) {
    std::string out;
    const bool is_text =
        append_text(out, reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(is_text, c.is_text) << c.text;
  }
}

}  // namespace
}  // namespace kitlog
