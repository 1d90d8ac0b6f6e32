// efi-devpath: text of a binary device path, or of each path of a load option.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tools {

// Runs the command line (without the program name) and writes the texts to
// Out and one-line messages to Err. Exit status 0 when printed, 2 on a usage
// error or bad input (an unreadable file, a malformed path or load option).
int RunEfiDevpath(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The firmware library's text of a checked path (a test bed must be active);
// nullopt when the converter ran out of pool.
std::optional<std::string> DevicePathText(const std::vector<uint8_t>& path, bool display_only, bool shortcuts);

// The same for a path checked by CheckDevicePath, run over a test bed of its
// own; nullopt when the converter refuses the path.
std::optional<std::string> PathText(const uint8_t* path, size_t size);

}  // namespace tools
