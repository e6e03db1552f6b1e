// What every program's entry file does: the arguments first (an answer or a
// refusal ends the program before anything is opened), then the platform
// seams, one run, the ending's exit status (after a key, when a failure ends a
// program whose console window is its own).
#pragma once

#include "common/arguments.h"
#include "common/platform.h"

namespace kit {

constexpr std::string_view kCloseWindowLine = "Press any key to close this window";

template <class Run>
int run_program(int argc, char** argv, Program program, Run run) {
  auto process = make_process(argv[0]);
  if (auto status = answer_arguments(argc, argv, program, *process)) return *status;
  auto console = make_console();
  auto ports = make_ports();
  auto clock = make_clock();
  auto files = make_files();
  auto async_files = make_async_files();
  System sys{*console, *ports, *clock, *files, *async_files, *process};
  try {
    return run(sys);
  } catch (const Ending& ending) {
    // A failure's report stays readable in a console window that closes with
    // the program (started by a double click on Windows).
    if (ending.status != 0 && process->console_of_its_own()) {
      write_line(*console, kCloseWindowLine);
      console->key_read();
    }
    return ending.status;
  }
}

}  // namespace kit
