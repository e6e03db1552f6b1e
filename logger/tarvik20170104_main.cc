// The serial logger, plain edition.
#include "common/entry.h"
#include "logger/logger.h"

int main(int argc, char** argv) {
  return kit::run_program(argc, argv, kit::Program::Tarvik20170104, kit::run_plain_logger);
}
