/*
 * Hands the arguments after the program name to RunBootCheck and exits with its status.
 */
#include <iostream>

#include "tools/bootcheck/bootcheck.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tools::RunBootCheck(args, std::cout, std::cerr);
}
