/*
 * Checks the argument classification against a table of POSIX and Windows cases, that help names
 * the ini file and folder derived from a process path, and that the version and refusal answers
 * are one line naming the program. FakeProcess supplies the own path and the path style that
 * help_text reads.
 */
#include "common/arguments.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/testing/test_fakes.h"

namespace kit {
namespace {

// args holds only what follows the program name; the loop prepends "prog" so argc counts the name
// as a real start does.
struct ArgumentCase {
  std::vector<const char*> args;  // after the program's name
  bool windows;
  Invocation expected;
};

TEST(Arguments, OnlyHelpAndVersionAloneAreAnswered) {
  const ArgumentCase cases[] = {
      {{}, false, Invocation::Run},
      {{"--help"}, false, Invocation::Help},
      {{"-h"}, false, Invocation::Help},
      {{"--version"}, false, Invocation::Version},
      {{"/?"}, true, Invocation::Help},
      {{"-h"}, true, Invocation::Help},
      // "/?" is a file name on Linux, where options start with a dash.
      {{"/?"}, false, Invocation::WrongUse},
      {{"-?"}, false, Invocation::WrongUse},
      {{"--HELP"}, false, Invocation::WrongUse},
      {{"-v"}, false, Invocation::WrongUse},
      {{"--help=x"}, false, Invocation::WrongUse},
      {{""}, false, Invocation::WrongUse},
      {{"Tarvik20170104.ini"}, false, Invocation::WrongUse},
      {{"--help", "--version"}, false, Invocation::WrongUse},
      {{"--version", "x"}, true, Invocation::WrongUse},
  };
  for (const ArgumentCase& c : cases) {
    std::vector<const char*> argv{"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The trace names the arguments and the path style, so a failing row can be told apart from
    // the others.
    SCOPED_TRACE(::testing::PrintToString(c.args) + (c.windows ? " windows" : " posix"));
    EXPECT_EQ(read_arguments(static_cast<int>(argv.size()), argv.data(), c.windows), c.expected);
  }
}

TEST(Arguments, HelpNamesTheIniFileTheStartUpWouldRead) {
  testing::FakeProcess posix("/srv/st1/Tarvik20170104");
  const std::string help = help_text(Program::Tarvik20170104, posix);
  EXPECT_NE(help.find("/srv/st1/Tarvik20170104.ini\n"), std::string::npos) << help;
  EXPECT_NE(help.find("Station folder:     /srv/st1/ "), std::string::npos) << help;
  EXPECT_NE(help.find("man Tarvik20170104\n"), std::string::npos) << help;
  EXPECT_NE(help.find(kit_version()), std::string::npos) << help;
  // A POSIX help must not offer the Windows-only "/?" form.
  EXPECT_EQ(help.find("/?"), std::string::npos) << help;

  // Constructed with false the process reports non-POSIX paths, which switches on "/?" and
  // README.txt in the help.
  testing::FakeProcess windows("C:\\rel.2\\Dorvel20161004", false);
  const std::string win_help = help_text(Program::Dorvel20161004, windows);
  // The dot of a folder name, as the start-up searches on Windows.
  EXPECT_NE(win_help.find("C:\\rel.ini\n"), std::string::npos) << win_help;
  EXPECT_NE(win_help.find("/?"), std::string::npos) << win_help;
  EXPECT_NE(win_help.find("README.txt"), std::string::npos) << win_help;

  // A bare name has no folder, so the help names the start-up's stop message instead of an ini
  // path.
  testing::FakeProcess no_folder("Pelmar20190524", false);
  const std::string none = help_text(Program::Pelmar20190524, no_folder);
  EXPECT_NE(none.find("Path to program incorrect"), std::string::npos) << none;
}

TEST(Arguments, VersionAndRefusalAreOneLineNamingTheProgram) {
  EXPECT_EQ(version_text(Program::Pelmar20190524),
            std::string("Pelmar20190524 (serial kit) ") + kit_version());
  const std::string refusal = wrong_use_text(Program::Tarvik20191117, "COM3", false);
  EXPECT_EQ(refusal.find('\n'), std::string::npos);
  // rfind with position 0 checks that the refusal starts with the program's name and its first
  // words.
  EXPECT_EQ(refusal.rfind("Tarvik20191117: takes no arguments", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("\"COM3\""), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("--help"), std::string::npos) << refusal;
}

}  // namespace
}  // namespace kit
