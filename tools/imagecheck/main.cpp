#include <unistd.h>

#include <iostream>

#include "tools/imagecheck/imagecheck.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tools::RunImageCheckShowing(args, std::cout, std::cerr, tools::Progress{isatty(STDERR_FILENO) == 1});
}
