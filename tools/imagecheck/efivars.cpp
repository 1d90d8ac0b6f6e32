#include "tools/imagecheck/efivars.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tools {

std::optional<MachineVariable> ReadMachineVariable(const std::string& dir, const std::string& name,
                                                   const std::string& guid) {
  std::string path = dir + "/" + name + "-" + guid;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;  // the firmware has no such variable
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
  return MachineVariable{attributes, std::vector<uint8_t>(bytes.begin() + 4, bytes.end())};
}

void CheckEfivarsFolder(const std::string& dir) {
  // Listing the folder proves it can be read; a machine without efivarfs
  // mounted, or a folder of no one's, is bad input rather than "no variables".
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) throw std::runtime_error(dir + ": cannot be read (" + strerror(errno) + ")");
  closedir(d);
}

std::map<std::string, MachineVariable> ReadMachineSecureBoot(const std::string& dir) {
  CheckEfivarsFolder(dir);
  std::map<std::string, MachineVariable> out;
  const std::pair<const char*, const char*> wanted[] = {{"SecureBoot", kEfivarsGlobal},
                                                        {"AuditMode", kEfivarsGlobal},
                                                        {"db", kEfivarsImageSecurity},
                                                        {"dbx", kEfivarsImageSecurity},
                                                        {"dbt", kEfivarsImageSecurity}};
  for (const auto& [name, guid] : wanted)
    if (auto v = ReadMachineVariable(dir, name, guid)) out[name] = *v;
  return out;
}

}  // namespace tools
