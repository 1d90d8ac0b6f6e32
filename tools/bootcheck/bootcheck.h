// efi-bootcheck: the verdict the shipped ImageAuthDxe gives each boot entry of
// a machine (its efivarfs folder and its EFI system partition as a folder),
// and the same after a proposed dbx update is appended.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools {

// Exit status: 0 every checked entry of BootOrder and BootNext boots (with
// --dbx-update: none stops booting), 1 one does not, 2 bad input.
int RunBootCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools
