#include "tools/imagecheck/efivars.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tools {

namespace {

// The whole file, read to its end rather than by stat's size (efivarfs
// files are no ordinary files), and never more than kMaxVariableFile bytes.
std::vector<uint8_t> ReadVariableFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(path + ": cannot be read (" + strerror(errno) + ")");
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = strerror(errno);
      close(fd);
      throw std::runtime_error(path + ": cannot be read (" + why + ")");
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxVariableFile) {
      close(fd);
      throw std::runtime_error(path + ": larger than " + std::to_string(kMaxVariableFile >> 20) +
                               " MiB, more than a firmware variable holds");  // as ReadFileBytes says
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  close(fd);
  return bytes;
}

}  // namespace

std::optional<MachineVariable> ReadMachineVariable(const std::string& dir, const std::string& name,
                                                   const std::string& guid) {
  std::string path = dir + "/" + name + "-" + guid;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;  // the firmware has no such variable
    throw std::runtime_error(path + ": cannot be read (" + strerror(errno) + ")");
  }
  // A link that leads nowhere is a broken tree, not a variable the firmware lacks.
  if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0)
    throw std::runtime_error(path + ": cannot be read (a symbolic link to " +
                             (errno == ENOENT ? std::string("nothing") : strerror(errno)) + ")");
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + ": is not a regular file");
  std::vector<uint8_t> bytes = ReadVariableFile(path);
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
