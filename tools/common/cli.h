// What the integrator tools share on the command line: exit statuses, the
// version, and output files that appear whole or not at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

// Exit statuses, the same for every tool.
constexpr int kExitSuccess = 0;   // done; the answer is yes
constexpr int kExitNegative = 1;  // a negative answer: an image refused, a boot stopped
constexpr int kExitBadInput = 2;  // a usage error or input that cannot be used

// "efi-imagecheck 1.0": the tool's name and the project's version.
std::string VersionLine(const std::string& tool);

// An output file written atomically: Open makes a private temporary file
// beside Path (so a folder that cannot take it is found before any work),
// Commit writes the bytes and renames it over Path. Dropped uncommitted, the
// temporary file is removed and Path is untouched.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  bool Open(const std::string& path, std::string* why);
  bool Commit(const std::vector<uint8_t>& bytes, std::string* why);
  bool Commit(const std::string& text, std::string* why) {
    return Commit(std::vector<uint8_t>(text.begin(), text.end()), why);
  }
  bool IsOpen() const { return fd_ >= 0; }

 private:
  std::string path_, temp_;
  int fd_ = -1;
};

}  // namespace tools
