/*
 * Turns command-line arguments into stations and reads their log files as records. make_station
 * finds a station's name, takes its framing bytes from an ini file and the options, and lists its
 * dated log files. read_ini_facts picks the layout from the ini file's name and runs the layout
 * reader with output suppressed. FileReader gives one file's date to a LogParser and feeds it
 * chunks as records are asked for. StationReader goes through a station's files in name order,
 * opening each when it is reached and finishing it when it runs dry.
 */
#include "kitlog/sources.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/config.h"
#include "common/console/console.h"
#include "common/frame.h"
#include "common/os/process.h"
#include "kitlog/osdep.h"

namespace kitlog {

namespace fs = std::filesystem;

// Only error counts toward the failure status; warning just prints.
void Diagnostics::error(const std::string& what) {
  std::fprintf(out, "kit-log: %s\n", what.c_str());
  ++errors;
}

void Diagnostics::warning(const std::string& what) {
  std::fprintf(out, "kit-log: warning: %s\n", what.c_str());
}

namespace {

// The ini reader writes its echo lines to a console; kit-log wants only the
// values.
class SilentConsole : public kit::Console {
 public:
  // Every echo is dropped, no key is ever reported and no interrupt is seen, so the layout reader
  // runs without interaction.
  void clear() override {}
  void write(std::string_view) override {}
  bool key_test() override { return false; }
  std::uint8_t key_read() override { return 0; }
  bool key_wait(std::uint32_t) override { return false; }
  void delay(std::uint16_t) override {}
  void report_line(std::string_view) override {}
  void catch_interrupts() override {}
  bool interrupted() override { return false; }
};

// The programs whose ini files describe logs. The generator's records end
// with CR LF, so its lines end at the LF.
struct LogProgram {
  const char* name;
  kit::Program program;
};
// The order matters to station_ini: when a folder holds several of these ini files, the first in
// this list is used.
constexpr LogProgram kLogPrograms[] = {
    {"Tarvik20191117", kit::Program::Tarvik20191117},
    {"Tarvik20170104", kit::Program::Tarvik20170104},
    {"Pelmar20190524", kit::Program::Pelmar20190524},
};

// The name is split at the last / or \, so both systems' separators work; a path with neither is
// returned whole.
std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string system_message(int e) {
  return std::strerror(e);
}

}  // namespace

// The layout is chosen by an exact match of program_name against kLogPrograms; an unknown name
// fails before the file is opened.
bool read_ini_facts(const std::string& path, const std::string& program_name, IniFacts& facts,
                    std::string& why) {
  const LogProgram* program = nullptr;
  for (const LogProgram& p : kLogPrograms) {
    if (program_name == p.name) program = &p;
  }
  if (program == nullptr) {
    why =
        "not named after a program that writes logs (Tarvik20191117, Tarvik20170104, "
        "Pelmar20190524)";
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    why = system_message(errno);
    return false;
  }
  // An ini file is a few lines; its layout never reads beyond the first few
  // hundred bytes of a line, so a bounded copy is enough.
  std::string bytes(1 << 16, '\0');
  const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  // Only the bytes actually read are kept, so an empty file gives an empty source.
  bytes.resize(n);
  kit::MemorySource source(bytes);
  kit::IniFile F;
  F.source = &source;
  SilentConsole console;
  kit::Config c;
  try {
    kit::read_layout(console, program->program, F, c);
  } catch (const kit::Ending&) {
    why = "a number in it is malformed";
    return false;
  }
  facts.program = program->name;
  facts.ext = c.INIEXT;
  facts.format.C1 = c.C1;
  facts.format.C2 = c.C2;
  // This replaces whatever end-of-line byte the ini file holds for that program.
  facts.format.EOLCHAR = program->program == kit::Program::Pelmar20190524 ? 10 : c.EOLCHAR;
  return true;
}

namespace {

// The station's ini file in a folder: one named after a program that writes
// logs. Empty when there is none.
std::string station_ini(const std::string& dir, std::string& program) {
  // An error from is_regular_file counts as "not there", and the search moves on to the next
  // program.
  for (const LogProgram& p : kLogPrograms) {
    const fs::path candidate = fs::path(dir) / (std::string(p.name) + ".ini");
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      program = p.name;
      return candidate.string();
    }
  }
  return {};
}

// A name counts only if name_date can read a date from it. YYYYMMDD_HHMMSS is 15 characters, so
// with ext ".log" the name must be exactly 19 long. With no known extension, any dated name except
// one ending in .ini is taken.
bool is_log_name(const Station& st, const std::string& name) {
  std::int64_t days = 0;
  std::uint32_t ms = 0;
  if (!name_date(name, days, ms)) return false;
  if (st.ext_known)
    return name.size() == 15 + st.ext.size() && name.compare(15, std::string::npos, st.ext) == 0;
  return !(name.size() >= 4 && name.compare(name.size() - 4, 4, ".ini") == 0);
}

}  // namespace

std::vector<LogFile> list_logs(const Station& st) {
  std::vector<LogFile> files;
  std::error_code ec;
  // Listing stops at the first error from the iterator; entries that are not regular files, or
  // cannot be checked, are skipped.
  for (fs::directory_iterator it(st.arg, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    const std::string name = it->path().filename().string();
    // The path as the argument gives the folder, joined with "/" (which
    // Windows takes too), so that both systems print the same paths.
    const char last = st.arg.back();
    const std::string sep = last == '/' || last == '\\' ? "" : "/";
    if (is_log_name(st, name)) files.push_back({st.arg + sep + name, name});
  }
  // Names begin with YYYYMMDD_HHMMSS, so name order is time order, and the records come out in
  // sequence.
  std::sort(files.begin(), files.end(),
            [](const LogFile& a, const LogFile& b) { return a.name < b.name; });
  return files;
}

bool make_station(const std::string& arg, const FormatOptions& opt, Diagnostics& diag,
                  Station& st) {
  // st is reset first, so a failed call leaves no fields from an earlier station.
  st = Station{};
  st.arg = arg;
  std::error_code ec;
  const fs::file_status status = fs::status(arg, ec);
  if (ec || !fs::exists(status)) {
    diag.error(arg + ": no such file or folder");
    return false;
  }
  st.is_folder = fs::is_directory(status);
  const fs::path p(arg);
  std::string dir;
  if (st.is_folder) {
    dir = arg;
    std::string n = p.filename().string();
    // For "logs/" filename() is empty, and the parent of the absolute path /cwd/logs/ is
    // /cwd/logs, which gives "logs". For "." the result is the current folder's name.
    if (n.empty() || n == ".") n = fs::absolute(p, ec).parent_path().filename().string();
    if (n.empty()) n = fs::absolute(p, ec).filename().string();
    st.name = n;
  } else {
    // For a file, the station is named after its folder; a bare file name uses "." and so the
    // current folder's name.
    dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    std::string n = p.has_parent_path() ? p.parent_path().filename().string() : "";
    if (n.empty() || n == ".") n = fs::absolute(fs::path(dir), ec).filename().string();
    if (n.empty() || n == ".")
      n = fs::absolute(fs::path(dir), ec).parent_path().filename().string();
    st.name = n;
  }

  // The framing bytes: the ini file (given, or the station's), then what the
  // options say explicitly.
  st.format = opt.given;
  std::string program;
  std::string ini = opt.ini;
  if (!ini.empty()) {
    // The program name is the --ini file's base name minus its last extension, so path/X.ini is
    // read with X's layout.
    program = base_name(ini);
    const std::size_t dot = program.rfind('.');
    if (dot != std::string::npos) program.resize(dot);
  } else {
    ini = station_ini(dir, program);
  }
  if (!ini.empty()) {
    IniFacts facts;
    std::string why;
    if (!read_ini_facts(ini, program, facts, why)) {
      diag.error(ini + ": cannot take the delimiters from it: " + why);
      return false;
    }
    // --delims and --eol override the ini file; the extension always comes from the ini file and
    // narrows which names list_logs takes.
    if (!opt.delims_set) {
      st.format.C1 = facts.format.C1;
      st.format.C2 = facts.format.C2;
    }
    if (!opt.eol_set) st.format.EOLCHAR = facts.format.EOLCHAR;
    st.ext = facts.ext;
    st.ext_known = true;
  }

  if (st.is_folder) {
    st.files = list_logs(st);
    if (st.files.empty()) {
      diag.error(arg + ": no log files in this folder (names YYYYMMDD_HHMMSS" +
                 (st.ext_known ? st.ext : std::string("...")) + ")");
      return false;
    }
  } else {
    // A file given directly is used without checking its name.
    st.files.push_back({arg, base_name(arg)});
  }
  return true;
}

FileReader::~FileReader() {
  if (f_ != nullptr) std::fclose(f_);
}

bool FileReader::open(const LogFile& file, const LogFormat& format, const FormatOptions& opt,
                      Diagnostics& diag) {
  // All state is reset first, so one reader can open file after file. After a failed open, parser_
  // is empty and next returns false.
  if (f_ != nullptr) std::fclose(f_);
  f_ = nullptr;
  parser_.reset();
  eof_ = false;
  read_error_ = 0;
  file_ = file;
  std::int64_t days = 0;
  std::uint32_t ms = 0;
  // A name without a date falls back to --date, then to the modification date. Either way the
  // file's records start at midnight (ms = 0). The modification-date case is reported through
  // error, so it also counts toward the failure status.
  if (!name_date(file.name, days, ms)) {
    ms = 0;
    if (opt.date_set) {
      days = opt.date_days;
    } else if (modification_date(file.path, days)) {
      diag.error(file.path + ": the name carries no date (YYYYMMDD_HHMMSS); the file's " +
                 "modification date is used (give --date YYYY-MM-DD)");
    } else {
      diag.error(file.path +
                 ": the name carries no date (YYYYMMDD_HHMMSS); give --date YYYY-MM-DD");
      return false;
    }
  }
  f_ = std::fopen(file.path.c_str(), "rb");
  if (f_ == nullptr) {
    diag.error(file.path + ": cannot open: " + system_message(errno));
    return false;
  }
  parser_.emplace(format, days, ms);
  return true;
}

// Up to 1 MiB is read into space the parser provides, and only what arrived is committed. A read
// error is kept and stops all later reads. The result is whether any byte came.
bool FileReader::fill() {
  constexpr std::size_t kChunk = 1u << 20;
  if (f_ == nullptr || read_error_ != 0) return false;
  if (std::feof(f_) != 0) {
    // A file that grows (follow): after the end was met, a positioning call
    // makes the next read ask the system again. clearerr alone is not enough
    // with the Windows C runtime, whose next fread then still gives nothing
    // (seen under Wine).
    std::clearerr(f_);
    std::fseek(f_, 0, SEEK_CUR);
  }
  std::uint8_t* p = parser_->space(kChunk);
  errno = 0;
  const std::size_t n = std::fread(p, 1, kChunk, f_);
  parser_->commit(n);
  // EIO stands in when fread fails without setting errno, so read_error_ is never 0 after a
  // failure.
  if (n < kChunk && std::ferror(f_) != 0) read_error_ = errno != 0 ? errno : EIO;
  return n > 0;
}

// The parser is told the input is final only once eof_ is set and live is false. In live mode a
// dry read returns false without setting eof_, so a later call reads again. Otherwise eof_ is set
// and the loop runs once more, letting the parser end the last line.
bool FileReader::next(Record& r, bool live) {
  if (!parser_) return false;
  for (;;) {
    if (parser_->next(r, eof_ && !live)) return true;
    if (!parser_->is_log() || eof_) return false;
    if (!fill()) {
      if (live) return false;
      eof_ = true;
    }
  }
}

// The read error, then either "not a log" or the first headerless offset, are reported once. The
// parser and file are then released, so next returns false until the next open.
void FileReader::finish(Diagnostics& diag) {
  if (!parser_) return;
  if (read_error_ != 0) {
    diag.error(file_.path + ": read failed: " + system_message(read_error_));
  }
  if (!parser_->is_log()) {
    diag.error(file_.path + ": not a log file (it does not start with a line header)");
  } else if (parser_->first_headerless() >= 0) {
    diag.error(file_.path + ": bytes at offset " + std::to_string(parser_->first_headerless()) +
               " follow an end-of-line byte but are not a line header (kept with the previous " +
               "line's time)");
  }
  parser_.reset();
  if (f_ != nullptr) std::fclose(f_);
  f_ = nullptr;
}

// A file that fails to open is skipped; open has already given the message. The LogFile pointer
// stays valid only until the next file is opened, because it points into reader_.
bool StationReader::next(Record& r, const LogFile*& file) {
  while (index_ < st_.files.size()) {
    if (!opened_) {
      opened_ = true;
      if (!reader_.open(st_.files[index_], st_.format, opt_, diag_)) {
        ++index_;
        opened_ = false;
        continue;
      }
    }
    if (reader_.next(r)) {
      file = &reader_.file();
      return true;
    }
    reader_.finish(diag_);
    ++index_;
    opened_ = false;
  }
  return false;
}

}  // namespace kitlog
