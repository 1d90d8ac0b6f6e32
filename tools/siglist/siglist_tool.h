// efi-siglist: signature lists made, read, compared and merged as the
// firmware reads them, and time-based authenticated variable payloads signed
// and checked.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools {

// Runs the command line (without the program name). Exit status 0 done (or,
// for diff and verify-auth, the answer is yes), 1 a negative answer (the
// lists differ, the payload is not signed by the list), 2 a usage error or
// bad input.
int RunEfiSiglist(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools
