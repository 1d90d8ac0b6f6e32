// efi-devpath: text of a binary device path, or of each path of a load option.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tools {

// Exit statuses: 0 printed, 1 usage or unreadable file, 2 malformed input.
constexpr int kDevpathUsage = 1;
constexpr int kDevpathMalformed = 2;

// Runs the command line (without the program name) and writes the texts to
// Out and one-line messages to Err.
int RunEfiDevpath(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The firmware library's text of a checked path (a test bed must be active);
// nullopt when the converter ran out of pool.
std::optional<std::string> DevicePathText(const std::vector<uint8_t>& path, bool display_only, bool shortcuts);

}  // namespace tools
