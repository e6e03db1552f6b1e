// kit-log: the entry; the commands are in kitlog.cc.
#include <cstdio>
#include <string>
#include <vector>

#include "kitlog/kitlog.h"
#include "kitlog/osdep.h"

int main(int argc, char** argv) {
  kitlog::binary_stdout();
  std::vector<std::string> args(argv + 1, argv + argc);
  return kitlog::run(args, stdout, stderr);
}
