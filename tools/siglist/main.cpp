/*
 * Hands the command line after the program name to RunEfiSiglist.
 */
#include <iostream>

#include "tools/siglist/siglist_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tools::RunEfiSiglist(args, std::cout, std::cerr);
}
