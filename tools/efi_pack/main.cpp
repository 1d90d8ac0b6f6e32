/*
 * Passes the arguments after the program name to RunEfiPack and returns its exit status.
 */
#include <iostream>

#include "tools/efi_pack/efi_pack.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tools::RunEfiPack(args, std::cout, std::cerr);
}
