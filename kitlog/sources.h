// Where kit-log's records come from: the arguments as stations (a folder and
// its log files, or single files), the framing bytes from the station's ini
// file, and each file read as a stream of records in fixed memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "kitlog/logparse.h"

namespace kitlog {

// Messages for the user go here (standard error); each one counts as bad
// input, so the run ends with status 1.
struct Diagnostics {
  std::FILE* out = stderr;
  int errors = 0;
  void error(const std::string& what);
  void warning(const std::string& what);  // tells, but does not change the status
};

// The framing bytes as the command line gives them.
struct FormatOptions {
  std::string ini;  // --ini FILE
  bool delims_set = false;
  bool eol_set = false;
  LogFormat given;        // --delims, --eol (defaults [] and 13)
  bool date_set = false;  // --date YYYY-MM-DD for names without a date
  std::int64_t date_days = 0;
};

// What an ini file tells kit-log: the framing bytes and the log file
// extension. The layout is the one of the program the file is named after.
struct IniFacts {
  LogFormat format;
  std::string ext;
  std::string program;
};
// False, with a message in why, when the file cannot be read or is not named
// after one of the programs that write logs.
bool read_ini_facts(const std::string& path, const std::string& program, IniFacts& facts,
                    std::string& why);

struct LogFile {
  std::string path;
  std::string name;  // the file's name, without folder
};

// One argument: a folder (its log files, by name) or one file.
struct Station {
  std::string name;  // the folder's name
  std::string arg;
  LogFormat format;
  std::vector<LogFile> files;
  bool is_folder = false;
  std::string ext;  // from the ini, or empty: any name with a date
  bool ext_known = false;
};

// The station of an argument, with its files; false (and a message) when the
// argument is neither a readable folder with logs nor a file.
bool make_station(const std::string& arg, const FormatOptions& opt, Diagnostics& diag, Station& st);
// The log files of a folder now, sorted by name.
std::vector<LogFile> list_logs(const Station& st);

// One file as records: its date from the name (or --date, or the file's
// modification date with a warning), then the parser over its bytes.
class FileReader {
 public:
  FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // False (and a message) when the file cannot be opened or has no date.
  bool open(const LogFile& file, const LogFormat& format, const FormatOptions& opt,
            Diagnostics& diag);
  // The next record; false at the end of what the file holds now. With live
  // false the end of the file ends its last line.
  bool next(Record& r, bool live = false);
  // After next() gave false: the file's end was reached, and whether the
  // file was readable and a log (messages given once).
  void finish(Diagnostics& diag);
  const LogFile& file() const { return file_; }
  bool is_open() const { return f_ != nullptr; }

 private:
  bool fill();

  LogFile file_;
  std::FILE* f_ = nullptr;
  std::optional<LogParser> parser_;
  bool eof_ = false;
  int read_error_ = 0;
};

// The records of a station, file after file.
class StationReader {
 public:
  StationReader(const Station& st, const FormatOptions& opt, Diagnostics& diag)
      : st_(st), opt_(opt), diag_(diag) {}
  // The next record and the file it came from; false when all are read.
  bool next(Record& r, const LogFile*& file);
  const Station& station() const { return st_; }

 private:
  const Station& st_;
  const FormatOptions& opt_;
  Diagnostics& diag_;
  std::size_t index_ = 0;
  bool opened_ = false;
  FileReader reader_;
};

}  // namespace kitlog
