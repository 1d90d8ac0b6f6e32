#include "tools/imagecheck/efivars.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tools {

namespace {

constexpr const char* kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr const char* kImageSecurity = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";

}  // namespace

std::map<std::string, MachineVariable> ReadMachineSecureBoot(const std::string& dir) {
  // Listing the folder proves it can be read; a machine without efivarfs
  // mounted, or a folder of no one's, is bad input rather than "no variables".
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) throw std::runtime_error(dir + ": cannot be read (" + strerror(errno) + ")");
  closedir(d);
  std::map<std::string, MachineVariable> out;
  const std::pair<const char*, const char*> wanted[] = {{"SecureBoot", kGlobal},
                                                        {"AuditMode", kGlobal},
                                                        {"db", kImageSecurity},
                                                        {"dbx", kImageSecurity},
                                                        {"dbt", kImageSecurity}};
  for (const auto& [name, guid] : wanted) {
    std::string path = dir + "/" + name + "-" + guid;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // the firmware has no such variable
      throw std::runtime_error(path + ": cannot be read (" + strerror(errno) + ")");
    }
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + ": is not a regular file");
    // Read to the end rather than by stat's size: these are no ordinary files.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error(path + ": cannot be read");
    if (bytes.size() < 4)
      throw std::runtime_error(path + ": " + std::to_string(bytes.size()) +
                               " bytes, shorter than the 4-byte attribute word efivarfs puts first");
    uint32_t attributes = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    out[name] = {attributes, std::vector<uint8_t>(bytes.begin() + 4, bytes.end())};
  }
  return out;
}

}  // namespace tools
