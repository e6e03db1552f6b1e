// The arguments a program is started with. The programs are set up by their
// ini file alone, so they take none; --help (also -h, and /? on Windows) and
// --version print an answer and end, and any other argument is refused. Both
// answers and the refusal come before any console, port or file is touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/frame.h"
#include "common/os/process.h"

namespace kit {

enum class Invocation { Run, Help, Version, WrongUse };

// What the arguments after the program's own name ask for. windows: "/?" asks
// for help too.
Invocation read_arguments(int argc, const char* const* argv, bool windows);

// The kit's version, set once by the build.
const char* kit_version();

// The program's name and the kit's version, one line.
std::string version_text(Program program);
// What the program does, the ini file it would read (from the program's own
// path, as the start-up derives it) and the station folder, its keys, and where
// it is described. Lines end in "\n".
std::string help_text(Program program, Process& process);
// The one line for any other argument (without its line end).
std::string wrong_use_text(Program program, std::string_view argument, bool windows);

// The exit status of a refused argument: wrong use, as command-line tools give it.
constexpr int kWrongUseStatus = 2;

// Answers --help and --version on standard output and refuses anything else
// on standard error. Returns the exit status when the program is to end
// without running, nothing when it was started without arguments.
std::optional<int> answer_arguments(int argc, const char* const* argv, Program program,
                                    Process& process);

}  // namespace kit
