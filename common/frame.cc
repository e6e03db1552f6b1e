/*
 * Builds the start-up screen and every ending of a program: the banner, the work-folder and ini
 * paths derived from the executable's own path, the exit frame that waits for one key, and the
 * failure stop. The failure stop renders a report in one of two forms, chosen by program. It sends
 * the report line by line through the console's report_line, then throws Ending with the status
 * that failure_status derives. startup and exit_frame also end by throwing Ending, so the run's
 * caller catches it to finish the program.
 */
#include "common/frame.h"

#include <cstdio>

namespace kit {

namespace {

// The web address that every banner carries between "//" and the closing "---".
constexpr std::string_view kWebAddress = "serialkit.example.net";

// Stable code addresses for the failure reports, one per failing place, and the
// address of the program's main routine that closes every trace.
constexpr std::uint32_t kCodeBase = 0x00401000;
constexpr std::uint32_t kMainAddress = 0x00400C40;

// Sites are spaced 0x1A4 apart from kCodeBase: Site::IniOpen (1) gives 0x00401000 + 0x1A4 =
// 0x004011A4, and LogClose (7) gives 0x00401000 + 0xB7C = 0x00401B7C.
std::uint32_t site_address(Site site) {
  return kCodeBase + static_cast<std::uint32_t>(site) * 0x1A4;
}

std::string hex8(std::uint32_t v) {
  // Holds the eight zero-padded upper-case hex digits plus the terminating NUL.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Returns text only for the numbers listed; any other number returns an empty view, which
// failure_report takes as the unknown-error form.
std::string_view inout_message(int error_number) {
  switch (error_number) {
    case 2:
      return "File not found";
    case 3:
      return "Invalid filename";
    case 4:
      return "Too many open files";
    case 5:
      return "Access denied";
    case 6:
      return "Invalid file handle";
    case 100:
      return "Read past end of file";
    case 101:
      return "Disk Full";
    case 102:
      return "File not assigned";
    case 103:
      return "File not open";
    case 105:
      return "File not open for output";
    case 106:
      return "Invalid input";
    default:
      return {};
  }
}

// Only this one program reports in form B; the other three use form A.
bool uses_form_b(Program program) {
  return program == Program::Dorvel20161004;
}

// Form B reports exhausted memory with the run-time error number 203.
constexpr int kOutOfMemoryNumber = 203;

}  // namespace

const char* program_name(Program program) {
  switch (program) {
    case Program::Tarvik20191117:
      return "Tarvik20191117";
    case Program::Tarvik20170104:
      return "Tarvik20170104";
    case Program::Pelmar20190524:
      return "Pelmar20190524";
    case Program::Dorvel20161004:
      return "Dorvel20161004";
  }
  return "";
}

bool derive_paths(std::string_view exe_path, bool posix_paths, std::string& rootdir,
                  std::string& inipath) {
  // The path is cut to 255 bytes before either search, so a separator or dot beyond that limit is
  // never found.
  const std::string path = short_text(exe_path);
  const char separator = posix_paths ? '/' : '\\';
  const std::size_t slash = path.rfind(separator);
  if (slash == std::string::npos) return false;
  // rootdir keeps its trailing separator and is set before the dot search, so it stays filled even
  // when the Windows branch then returns false.
  rootdir = path.substr(0, slash + 1);
  const std::size_t dot = path.rfind('.');
  if (posix_paths) {
    // Only the file name is searched for its dot: a dot in a folder name
    // (~/.local/bin) must not move the ini file out of the station folder.
    if (dot != std::string::npos && dot > slash) {
      inipath = short_text(path.substr(0, dot + 1) + "ini");
    } else {
      inipath = short_text(path + ".ini");
    }
    return true;
  }
  // Here the dot is sought in the whole path, so a file name without one takes a folder's dot:
  // C:\tools\rel.2\logger gives C:\tools\rel.ini.
  if (dot == std::string::npos) return false;
  inipath = short_text(path.substr(0, dot + 1) + "ini");
  return true;
}

void startup(System& sys, Frame& frame) {
  Console& console = sys.console;
  console.clear();
  std::string banner = "---";
  banner += program_name(frame.program);
  banner += "//";
  banner += kWebAddress;
  banner += "---";
  write_line(console, banner);
  const std::string exe = short_text(sys.process.own_path());
  // Cleared so that an empty ROOTDIR below can only mean that no separator was found.
  frame.ROOTDIR.clear();
  if (!derive_paths(exe, sys.process.posix_paths(), frame.ROOTDIR, frame.INIPATH)) {
    // Without a dot the work folder was found and is shown before the ending.
    if (!frame.ROOTDIR.empty()) write_line(console, "Path to work folder: " + frame.ROOTDIR);
    write_line(console, "Path to program incorrect");
    // One key, then status 0, without the prompt line that exit_frame prints.
    console.key_read();
    throw Ending{0};
  }
  write_line(console, "Path to work folder: " + frame.ROOTDIR);
  write_line(console, "Expect ini-file name: " + frame.INIPATH);
}

void exit_frame(Console& console, std::string_view message) {
  exit_frame(console, message, {});
}

void exit_frame(Console& console, std::string_view message, std::string_view reason) {
  write_line(console, message);
  if (!reason.empty()) write_line(console, reason);
  write_line(console, "Press any key for Exit");
  console.key_read();
  throw Ending{0};
}

std::string failure_report(Program program, int error_number, bool out_of_memory, Site site) {
  const std::string where = hex8(site_address(site));
  std::string report;
  if (uses_form_b(program)) {
    // For out of memory the number becomes 203; otherwise the caller's number is shown unchanged.
    const int number = out_of_memory ? kOutOfMemoryNumber : error_number;
    report += "Runtime error " + std::to_string(number) + " at $" + where + "\r\n";
  } else {
    report += "An unhandled exception occurred at $" + where + " :\r\n";
    if (out_of_memory) {
      report += "EOutOfMemory : Out of memory\r\n";
    } else if (std::string_view m = inout_message(error_number); !m.empty()) {
      report += "EInOutError : ";
      report += m;
      report += "\r\n";
    } else {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%03d", error_number);
      report += "Exception : Unknown Run-Time error : ";
      report += digits;
      report += "\r\n";
    }
  }
  // Both forms close with the same trace: the site's address, the main routine's address, then an
  // empty line.
  report += "  $" + where + "\r\n";
  report += "  $" + hex8(kMainAddress) + "\r\n";
  report += "\r\n";
  return report;
}

int failure_status(Program program, int error_number) {
  // Form B ends with the error number as the status (203 for memory, passed in by
  // out_of_memory_stop); form A always ends with 217.
  return uses_form_b(program) ? error_number : 217;
}

namespace {

[[noreturn]] void stop(Console& console, const std::string& report, int status) {
  std::size_t start = 0;
  // Each report line ends in CRLF, so each is sent without it: find gives the next CRLF, and start
  // skips its two bytes. After the last line, start equals the size and the loop ends.
  while (start < report.size()) {
    const std::size_t end = report.find("\r\n", start);
    console.report_line(std::string_view(report).substr(start, end - start));
    start = end + 2;
  }
  throw Ending{status};
}

}  // namespace

void io_failure_stop(Console& console, Program program, int error_number, Site site) {
  stop(console, failure_report(program, error_number, false, site),
       failure_status(program, error_number));
}

void io_failure_stop(Console& console, Program program, int error_number, Site site,
                     std::string_view file) {
  std::string line = "File: ";
  line += file;
  // The file line goes out before the report that the overload below prints.
  console.report_line(line);
  io_failure_stop(console, program, error_number, site);
}

void out_of_memory_stop(Console& console, Program program, Site site) {
  stop(console, failure_report(program, 0, true, site),
       failure_status(program, kOutOfMemoryNumber));
}

void help_block(Console& console, std::initializer_list<std::string_view> key_lines,
                std::string_view last_line) {
  write_line(console, kRule);
  for (std::string_view line : key_lines) write_line(console, line);
  write_line(console, last_line);
}

}  // namespace kit
