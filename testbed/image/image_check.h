// What a DXE core and its memory protection need of a shipped image, as a
// list of faults (empty when the image is fit to load).
#pragma once

#include <string>
#include <vector>

#include "testbed/image/pe_file.h"

namespace tb {

// PE32+ for x86-64, subsystem 11; no imports; relocatable, with a fix-up on
// every absolute address in initialised data; the entry point in code;
// sections aligned and in order; none both writable and executable.
std::vector<std::string> CheckImage(const PeFile& pe);

}  // namespace tb
