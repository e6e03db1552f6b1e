#include "logger/logger.h"

#include "common/config.h"
#include "common/frame.h"
#include "common/portsetup.h"
#include "common/stamps.h"
#include "logger/capture.h"
#include "logger/echo_writer.h"
#include "logger/plain_writer.h"

namespace kit {

namespace {

template <class Writer, class FileSeam>
int run_logger(System& sys, Program program, FileSeam& files, std::string_view c_line) {
  Frame frame;
  frame.program = program;
  Config cfg;
  PortState ports;
  ClockFields t;
  LoopState s;
  Writer w;
  ConsoleStage stage(sys.console, kStageCapacity);

  startup(sys, frame);
  read_config(sys.console, frame, cfg);
  buffer_setup(w, cfg.BUFSIZE, files, stage, program, frame.ROOTDIR);
  if (program == Program::Tarvik20191117 && !backlog_setup(s.echo)) {
    out_of_memory_stop(sys.console, program, Site::BufferAlloc);
  }
  setup_ports(sys.console, sys.ports, program, cfg, ports);
  help_block(sys.console, {"ESC -- Hard Exit.", "Q   -- Soft Exit (EOL symbol wailing).", c_line},
             kDataWaiting);
  purge_after_help(sys.ports, program, ports);

  // Start of logging: the first log file, the start time, KEY and FL.
  CaptureIo io{sys.console, sys.ports, sys.clock, stage};
  start_logging(w, s, t, cfg, io);
  // The capture comes first: the console never holds the loop back, and an
  // interrupt ends the loop through the shut-down below.
  sys.console.set_skip_ahead(true);
  sys.console.catch_interrupts();
  capture_loop(w, s, t, cfg, io, ports.HCOM1, ports.HCOM2);

  // Shut-down: every console byte shown again (the window as it stands
  // first), the log closed, the echo backlog handed over, the ports purged
  // and closed.
  sys.console.set_skip_ahead(false);
  ENDLOG(w);
  // The hand-over waits at most a second; ESC or a further interrupt ends it
  // sooner, a key typed meanwhile does not.
  sys.console.escape_ends_waits(true);
  hand_over_backlog(sys.ports, ports.HCOM2, s.echo);
  sys.console.escape_ends_waits(false);
  close_ports(sys.ports, program, ports);
  return 0;
}

}  // namespace

int run_echo_logger(System& sys) {
  return run_logger<EchoWriter>(sys, Program::Tarvik20191117, sys.async_files,
                                "C   -- New log-file.");
}

int run_plain_logger(System& sys) {
  return run_logger<PlainWriter>(sys, Program::Tarvik20170104, sys.files, "C   -- Break log-file.");
}

}  // namespace kit
