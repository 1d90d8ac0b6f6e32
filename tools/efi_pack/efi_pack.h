// efi-pack: the build step that turns the images into firmware files and a
// firmware volume, and compiles dependency expressions.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools {

// Exit status: 0 written, 2 a usage error or bad input (the message names it).
int RunEfiPack(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools
