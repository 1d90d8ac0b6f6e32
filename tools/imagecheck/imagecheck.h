// efi-imagecheck: runs the shipped ImageAuthDxe's Secure Boot decision on PE
// files with given signature databases and prints the verdict with its
// reason, the digests the decision made, the signatures found with the db entry the driver
// matched to each, and the execution information records made.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools {

// Exit status: 0 every image allowed, 1 any refused, 2 bad input.
int RunImageCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools
