/*
 * Turns the command line into one of four outcomes and writes the answer texts for them.
 * read_arguments classifies what follows the program name; answer_arguments acts on that class,
 * writing help or version text to standard output or a one-line refusal to standard error, and
 * returns the exit status, or nothing when the program should run. help_text combines each
 * program's texts from program_text with the ini path and folder that derive_paths computes from
 * the process's own path. The Windows forms ("/?", README.txt) appear when process.posix_paths()
 * is false.
 */
#include "common/arguments.h"

#include <cstdio>

#ifndef KIT_VERSION_TEXT
#error "the build sets KIT_VERSION_TEXT, the kit's version"
#endif

namespace kit {

namespace {

// One program's help texts: summary goes into the title line, while what and keys are pasted in
// whole, so each of their lines must already end in "\n".
struct ProgramText {
  const char* summary;
  const char* what;
  const char* keys;
};

ProgramText program_text(Program program) {
  switch (program) {
    case Program::Tarvik20191117:
      return {"serial logger, echo edition",
              "Captures the bytes of an input port, forwards every byte at once to an echo\n"
              "port, cuts the stream into lines by an end-of-line byte and by silence, puts\n"
              "the time of day in milliseconds in front of every line, shows everything on\n"
              "the console and writes it to log files named by their start, started anew\n"
              "every hour or day, or on a key.\n",
              "  ESC  ends it at once\n"
              "  Q    ends it at the next line end\n"
              "  C    starts a new log file\n"};
    case Program::Tarvik20170104:
      return {"serial logger, plain edition",
              "Captures the bytes of one input port, cuts the stream into lines by an\n"
              "end-of-line byte and by silence, puts the time of day in milliseconds in\n"
              "front of every line, shows everything on the console and writes it to log\n"
              "files named by their start, started anew every hour or day, or on a key.\n",
              "  ESC  ends it at once\n"
              "  Q    ends it at the next line end\n"
              "  C    starts a new log file\n"};
    case Program::Pelmar20190524:
      return {"counter message generator",
              "Steps a counter up and down on keys and, on every key, sends a framed\n"
              "message with the time of day and the counter value to its output port and\n"
              "appends the same message to a log file named by its start.\n",
              "  every key sends one message; besides:\n"
              "  =    counter up first\n"
              "  -    counter down first\n"
              "  C    starts a new log file first\n"
              "  ESC  or Q: that message is the last, then it ends\n"};
    case Program::Dorvel20161004:
      return {"counter initializer and relay",
              "Prepares a counter device on its counter port with the configured\n"
              "initialisation texts and a start command, then forwards everything the\n"
              "device sends to the relay port and to the screen. It keeps no file.\n",
              "  ESC  ends it\n"};
  }
  // A Program value with no case above gets three empty texts, so help_text still builds every
  // other line around them.
  return {"", "", ""};
}

// Exact, case-sensitive matches only: "--HELP", "-?" and "--help=x" are not help. "/?" counts only
// on Windows, since elsewhere it can be a file name.
bool is_help(std::string_view arg, bool windows) {
  return arg == "--help" || arg == "-h" || (windows && arg == "/?");
}

// fwrite passes the text byte for byte, with no format string, and the flush pushes it out before
// answer_arguments returns its exit status.
void put(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

// The count is checked first: with two or more arguments the answer is wrong use even when each
// one is valid, so "prog --help --version" is refused. An argc of 0 runs like no arguments.
Invocation read_arguments(int argc, const char* const* argv, bool windows) {
  if (argc <= 1) return Invocation::Run;
  if (argc > 2) return Invocation::WrongUse;
  const std::string_view arg = argv[1];
  if (is_help(arg, windows)) return Invocation::Help;
  if (arg == "--version") return Invocation::Version;
  return Invocation::WrongUse;
}

const char* kit_version() {
  return KIT_VERSION_TEXT;
}

std::string version_text(Program program) {
  return std::string(program_name(program)) + " (serial kit) " + kit_version();
}

std::string help_text(Program program, Process& process) {
  const std::string name = program_name(program);
  const ProgramText text = program_text(program);
  const bool windows = !process.posix_paths();
  std::string rootdir;
  std::string inipath;
  // As the tests expect, "/srv/st1/Tarvik20170104" gives "/srv/st1/Tarvik20170104.ini" and the
  // folder "/srv/st1/", while a bare name with no folder makes derive_paths return false.
  const bool paths = derive_paths(process.own_path(), process.posix_paths(), rootdir, inipath);

  std::string out = name + " - " + text.summary + " (serial kit " + kit_version() + ")\n\n";
  out += "Usage: " + name + "            runs it; everything comes from its ini file\n";
  out += "       " + name + (windows ? " --help | -h | /?" : " --help | -h") + "\n";
  out += "       " + name + " --version\n\n";
  out += text.what;
  out += "\n";
  if (paths) {
    out += "Ini file it reads:  " + inipath + "\n";
    out += "Station folder:     " + rootdir + " (" +
           (program == Program::Dorvel20161004 ? "its ini file" : "its ini file and log files") +
           ")\n";
  } else {
    // Without paths the help names the program's own path and the message the start-up would stop
    // with, in place of an ini path.
    out += "Ini file it reads:  none: its path (" + process.own_path() +
           ") gives no folder or no dot, and it would stop with \"Path to program incorrect\"\n";
  }
  out += "\nKeys while it runs:\n";
  out += text.keys;
  out += "\n";
  if (windows) {
    out += "Its ini file, line by line: README.txt beside the programs.\n";
  } else {
    out += "Its ini file, line by line: man " + name + "\n";
  }
  return out;
}

// No line end is added here; answer_arguments appends it. The argument is quoted exactly as given.
std::string wrong_use_text(Program program, std::string_view argument, bool windows) {
  std::string out = program_name(program);
  out += ": takes no arguments (its ini file sets it up), not \"";
  out += argument;
  out += "\"; ";
  out += program_name(program);
  out += windows ? " --help (or /?) says more" : " --help says more";
  return out;
}

std::optional<int> answer_arguments(int argc, const char* const* argv, Program program,
                                    Process& process) {
  const bool windows = !process.posix_paths();
  switch (read_arguments(argc, argv, windows)) {
    case Invocation::Run:
      return std::nullopt;
    case Invocation::Help:
      put(stdout, help_text(program, process));
      return 0;
    case Invocation::Version:
      put(stdout, version_text(program) + "\n");
      return 0;
    case Invocation::WrongUse:
      break;
  }
  // argv[1] exists here, since read_arguments gives WrongUse only when argc is above 1; with
  // several arguments only the first is quoted.
  put(stderr, wrong_use_text(program, argv[1], windows) + "\n");
  return kWrongUseStatus;
}

}  // namespace kit
