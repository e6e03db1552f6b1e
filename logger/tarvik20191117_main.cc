// The serial logger, echo edition.
#include "common/entry.h"
#include "logger/logger.h"

int main(int argc, char** argv) {
  return kit::run_program(argc, argv, kit::Program::Tarvik20191117, kit::run_echo_logger);
}
