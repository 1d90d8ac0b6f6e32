// Whole files in and out, for tests: what a tool wrote, a built image, a
// fixture. A file that cannot be read reads as empty; the caller's
// expectations on the contents say what was missing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace support {

std::vector<uint8_t> ReadFile(const std::string& path);
std::string ReadText(const std::string& path);
// Replaces the file with `data`; false when it cannot be written whole.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& data);
bool FileExists(const std::string& path);

}  // namespace support
