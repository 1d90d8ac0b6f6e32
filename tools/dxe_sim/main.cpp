/*
 * Passes the arguments after the program name to RunDxeSim and returns its status.
 */
#include <iostream>

#include "tools/dxe_sim/dxe_sim.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tools::RunDxeSim(args, std::cout, std::cerr);
}
