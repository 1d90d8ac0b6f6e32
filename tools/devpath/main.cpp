/*
 * Passes the arguments after the program name to RunEfiDevpath and returns its status.
 */
#include <iostream>

#include "tools/devpath/devpath_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tools::RunEfiDevpath(args, std::cout, std::cerr);
}
