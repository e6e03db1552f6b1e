/*
 * Tests kit-log end to end through run. Each test writes log files into a fresh temporary folder
 * using the KitLogCommand fixture. run writes to temporary FILE streams, which are read back as
 * strings. Each test then checks the exit status, the printed records and the error text. The
 * cases cover the three output formats, time and text selection, ini-driven delimiters and
 * end-of-line bytes, stable merging, bad input, stats figures and the SVG plot.
 */
#include "kitlog/kitlog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kitlog {
namespace {

namespace fs = std::filesystem;

// A folder of its own under the system's temporary folder, removed at the end.
class KitLogCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // A random suffix keeps separate runs from sharing a folder.
    dir_ = fs::temp_directory_path() / ("kitlog-test-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw when removal fails.
    fs::remove_all(dir_, ec);
  }
  // Forward slashes make paths look the same on every platform.
  std::string path(const std::string& rel) const { return (dir_ / rel).generic_string(); }
  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories((dir_ / rel).parent_path());
    // Binary mode keeps bytes such as CR exactly as given.
    std::ofstream(dir_ / rel, std::ios::binary) << bytes;
  }
  // Runs kit-log; its standard output and error come back in out and err.
  int run_kitlog(std::vector<std::string> args, std::string& out, std::string& err) {
    // run needs real FILE streams; temporary files stand in for stdout and stderr.
    std::FILE* o = std::tmpfile();
    std::FILE* e = std::tmpfile();
    const int status = run(args, o, e);
    out = slurp(o);
    err = slurp(e);
    return status;
  }
  static std::string slurp(std::FILE* f) {
    // Written data is flushed and the position rewound before reading back; the stream is then
    // closed.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
  }
  fs::path dir_;
};

TEST_F(KitLogCommand, LinesAsCsvJsonAndRaw) {
  // 32703042 ms is 9 h, 5 min and 3.042 s. The third line has no end-of-line byte, so it is
  // partial. Its \x01 is escaped, and its 0xff becomes a glyph.
  write("meter/20261213_090503.log",
        std::string("[32703042]12.5 V\r[32703100]a,\"b\"\r[32704000]\x01\xff") + "x");
  std::string out, err;
  ASSERT_EQ(run_kitlog({"lines", path("meter")}, out, err), 0) << err;
  EXPECT_EQ(out,
            "time,file,line,bytes,text,partial\r\n"
            "2026-12-13T09:05:03.042,20261213_090503.log,1,7,\"12.5 V\",0\r\n"
            "2026-12-13T09:05:03.100,20261213_090503.log,2,6,\"a,\"\"b\"\"\",0\r\n"
            "2026-12-13T09:05:04.000,20261213_090503.log,3,3,\"\\x01\xc3\xbfx\",1\r\n");
  // JSONL adds hex and partial only to the line that has an escaped byte or was cut.
  ASSERT_EQ(run_kitlog({"lines", "--format", "jsonl", path("meter")}, out, err), 0);
  EXPECT_EQ(out,
            "{\"time\":\"2026-12-13T09:05:03.042\",\"file\":\"20261213_090503.log\",\"line\":1,"
            "\"bytes\":7,\"text\":\"12.5 V\"}\n"
            "{\"time\":\"2026-12-13T09:05:03.100\",\"file\":\"20261213_090503.log\",\"line\":2,"
            "\"bytes\":6,\"text\":\"a,\\\"b\\\"\"}\n"
            "{\"time\":\"2026-12-13T09:05:04.000\",\"file\":\"20261213_090503.log\",\"line\":3,"
            "\"bytes\":3,\"text\":\"\\\\x01\xc3\xbfx\",\"hex\":\"01ff78\",\"partial\":true}\n");
  ASSERT_EQ(run_kitlog({"lines", "--format", "raw", path("meter")}, out, err), 0);
  // Raw output is the data bytes with the headers removed.
  EXPECT_EQ(out, std::string("12.5 V\ra,\"b\"\r\x01\xff") + "x");
  // Selection by time (from inclusive, to exclusive) and by text.
  ASSERT_EQ(run_kitlog({"lines", "--format", "raw", "--from", "09:05:03.100", "--to",
                        "2026-12-13T09:05:04", path("meter")},
                       out, err),
            0);
  EXPECT_EQ(out, "a,\"b\"\r");
  ASSERT_EQ(run_kitlog({"lines", "--format", "raw", "--grep", "^12\\.5", path("meter")}, out, err),
            0);
  // The pattern is matched against the line's text.
  EXPECT_EQ(out, "12.5 V\r");
}

TEST_F(KitLogCommand, TheStationIniGivesDelimitersEndOfLineAndExtension) {
  // A plain-edition station with LF as its end-of-line byte and <> delimiters;
  // the ini and a file with another extension are not logs.
  write("st/Tarvik20170104.ini",
        "COM5\r\n9600 8 0 0\r\n10 500\r\n4096\r\n.txt\r\nH\r\n<>\r\n11\r\n");
  write("st/20261213_100000.txt", "<36000000>one\n<36001000>two\n");
  // The ini names .txt, so this .log file is ignored instead of being refused as junk.
  write("st/20261213_100000.log", "junk");
  // A generator station: its records end with CR LF, so its lines end at LF.
  write("gen/Pelmar20190524.ini", "COM6\r\n9600 8 0 0\r\n.log\r\nH\r\n()\r\n");
  write("gen/20261213_100000.log", "(36000500)0001\r\n(36000500)0002\r\n");
  std::string out, err;
  ASSERT_EQ(run_kitlog({"merge", "--format", "raw", path("st"), path("gen")}, out, err), 0) << err;
  // Merged by time: one at .000, the two generator lines at .500, then two at 01.000.
  EXPECT_EQ(out, "one\n0001\r\n0002\r\ntwo\n");
  // The CR before each LF is data here and shows up escaped in the text.
  ASSERT_EQ(run_kitlog({"merge", path("gen"), path("st")}, out, err), 0) << err;
  EXPECT_EQ(out,
            "time,station,file,line,bytes,text,partial\r\n"
            "2026-12-13T10:00:00.000,st,20261213_100000.txt,1,4,\"one\",0\r\n"
            "2026-12-13T10:00:00.500,gen,20261213_100000.log,1,6,\"0001\\r\",0\r\n"
            "2026-12-13T10:00:00.500,gen,20261213_100000.log,2,6,\"0002\\r\",0\r\n"
            "2026-12-13T10:00:01.000,st,20261213_100000.txt,2,4,\"two\",0\r\n");
}

TEST_F(KitLogCommand, MergeIsStableForEqualTimes) {
  write("a/20261213_100000.log", "[36000000]a1\r[36000000]a2\r[36001000]a3\r");
  write("b/20261213_100000.log", "[36000000]b1\r[36001000]b2\r");
  std::string out, err;
  ASSERT_EQ(run_kitlog({"merge", "--format", "raw", path("b"), path("a")}, out, err), 0);
  // Equal times keep argument order between stations and line order within one station.
  EXPECT_EQ(out, "b1\ra1\ra2\rb2\ra3\r");
}

TEST_F(KitLogCommand, BadInputIsToldWithStatusOne) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // name, bytes, name, bytes...
    std::vector<std::string> args;
    const char* message;
    const char* out;  // what is still printed (raw)
  };
  // Each case names the files to write, the paths to pass, a fragment of the error message and the
  // raw output still printed.
  const Case cases[] = {
      {"a file that is not a log",
       {"x/20261213_100000.log", "hello\r"},
       {"x/20261213_100000.log"},
       "not a log file",
       ""},
      {"a folder without logs", {"x/notes.txt", "hello"}, {"x"}, "no log files", ""},
      {"a missing file", {}, {"x/20261213_100000.log"}, "no such file", ""},
      {"a name without a date",
       {"x/meter.log", "[36000000]a\r"},
       {"x/meter.log"},
       "modification date is used",
       "a\r"},
      {"one bad file among good ones",
       {"x/20261213_100000.log", "[36000000]a\r", "y/20261213_100000.log", "garbage"},
       {"x", "y/20261213_100000.log"},
       "not a log file",
       "a\r"},
      {"a bad ini beside the logs",
       {"x/Tarvik20170104.ini", "COM5\r\n96x00\r\n", "x/20261213_100000.log", "[36000000]a\r"},
       {"x"},
       "malformed",
       ""},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh folder by calling SetUp and TearDown around it.
    SetUp();
    // files holds name and contents in pairs.
    for (std::size_t i = 0; i + 1 < c.files.size(); i += 2) write(c.files[i], c.files[i + 1]);
    std::vector<std::string> args = {"lines", "--format", "raw"};
    for (const std::string& a : c.args) args.push_back(path(a));
    std::string out, err;
    EXPECT_EQ(run_kitlog(args, out, err), 1) << c.what;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    // A bad input does not stop output from the good inputs.
    EXPECT_EQ(out, c.out) << c.what;
    TearDown();
  }
  // A name without a date with --date is fine.
  SetUp();
  write("x/meter.log", "[36000000]a\r");
  std::string out, err;
  EXPECT_EQ(run_kitlog({"lines", "--date", "2026-01-02", path("x/meter.log")}, out, err), 0);
  EXPECT_NE(out.find("2026-01-02T10:00:00.000"), std::string::npos);
  // Wrong use of the command line is status 2.
  EXPECT_EQ(run_kitlog({"lines", "--format", "xml", path("x")}, out, err), 2);
  EXPECT_EQ(run_kitlog({"plot", path("x")}, out, err), 2);
  EXPECT_EQ(run_kitlog({"frobnicate"}, out, err), 2);
}

TEST_F(KitLogCommand, StatsCountLinesSilencesAndMinutes) {
  // Minute 10:00 has 3 lines, 10:01 none, 10:02 one; the longest silence is
  // from 10:00:30 to 10:02:10, across the two files.
  write("s/20261213_100000.log", "[36000000]a\r[36010000]b\x01[36030000]c\r");
  write("s/20261213_100100.log", "[36130000]d\r");
  std::string out, err;
  ASSERT_EQ(run_kitlog({"stats", "--json", path("s")}, out, err), 0) << err;
  const std::string total = out.substr(out.find("\"total\""));
  // The median of 1 comes from the counts 3, 0 and 1 over three minutes; the empty minute counts
  // as 0.
  EXPECT_NE(total.find("\"files\":2,\"lines\":4,\"bytes\":8,"
                       "\"first\":\"2026-12-13T10:00:00.000\",\"last\":\"2026-12-13T10:02:10.000\","
                       "\"cut\":1,\"partial\":0,\"longest_silence_ms\":100000,"
                       "\"longest_silence_after\":{\"file\":\"20261213_100000.log\",\"line\":3,"
                       "\"time\":\"2026-12-13T10:00:30.000\"},"
                       "\"lines_per_minute\":{\"median\":1,\"largest\":3},"
                       "\"unprintable_bytes\":1"),
            std::string::npos)
      << out;
}

TEST_F(KitLogCommand, PlotDrawsEachStationWithItsSilences) {
  write("north/20261213_100000.log", "[36000000]a\r[36001000]b\r[36300000]c\r");
  // A station with one line is still drawn.
  write("south/20261213_100000.log", "[36060000]x\r");
  std::string out, err;
  ASSERT_EQ(run_kitlog({"plot", "-o", path("p.svg"), "--gap", "120", path("north"), path("south")},
                       out, err),
            0)
      << err;
  std::ifstream f(dir_ / "p.svg", std::ios::binary);
  const std::string svg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(svg.rfind("<svg", 0), 0u);
  EXPECT_NE(svg.find(">north<"), std::string::npos);
  EXPECT_NE(svg.find(">south<"), std::string::npos);
  EXPECT_NE(svg.find("silence longer than 120 s"), std::string::npos);
  // One silence (10:00:01 to 10:05:00) is shaded, and only one.
  std::size_t shaded = 0;
  for (std::size_t p = svg.find("fill=\"#f4b6b6\"/>"); p != std::string::npos;
       p = svg.find("fill=\"#f4b6b6\"/>", p + 1)) {
    ++shaded;
  }
  // Each shaded rectangle uses this fill, so the count is two.
  EXPECT_EQ(shaded, 2u);  // the silence and the legend's swatch
  EXPECT_NE(svg.find(">10:00<"), std::string::npos);
}

}  // namespace
}  // namespace kitlog
