// The counter message generator.
#include "common/entry.h"
#include "countergen/countergen.h"

int main(int argc, char** argv) {
  return kit::run_program(argc, argv, kit::Program::Pelmar20190524, kit::run_generator);
}
