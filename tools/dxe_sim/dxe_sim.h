// dxe-sim: boots the shipped images on a platform described by a scenario
// file and reports what each driver did.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools {

// Exit status: 0 the boot ran every phase, 1 a driver or the runner stopped
// the boot, 2 a usage error or bad input (the message names the option, the
// file or the field at fault).
int RunDxeSim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools
