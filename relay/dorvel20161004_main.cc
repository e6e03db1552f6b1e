// The counter initializer and relay.
#include "common/entry.h"
#include "relay/relay.h"

int main(int argc, char** argv) {
  return kit::run_program(argc, argv, kit::Program::Dorvel20161004, kit::run_relay);
}
