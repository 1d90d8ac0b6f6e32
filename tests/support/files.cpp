/*
 * Moves whole files between disk and memory in binary mode, so bytes come through unchanged, and
 * reports file trouble by an empty result or false.
 */
#include "tests/support/files.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace support {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Flushing first brings out errors in bytes still buffered; a failed open also ends up false
  // here.
  return static_cast<bool>(out.flush());
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace support
