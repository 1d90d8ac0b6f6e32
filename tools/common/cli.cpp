/*
 * Builds the tools' version line and writes output files through a temporary one. Open has to
 * succeed before Commit, and fd_ carries the state between them: while it is zero or above, the
 * destructor still has a file to close and remove. Commit ends that state whether it succeeds or
 * fails, so another Commit needs a new Open.
 */
#include "tools/common/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tools {

std::string VersionLine(const std::string& tool) { return tool + " " + FW_TOOLS_VERSION; }

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(temp_.c_str());
  }
}

bool AtomicFile::Open(const std::string& path, std::string* why) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *why = path + ": is a directory";
    return false;
  }
  path_ = path;
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  // The same directory keeps the rename within one file system: "out/a.bin" gives
  // "out/.a.bin.XXXXXX".
  temp_ = (slash == std::string::npos ? "" : dir) + "." + leaf + ".XXXXXX";
  fd_ = mkstemp(temp_.data());
  if (fd_ < 0) {
    *why = path + ": cannot be written (" + strerror(errno) + ")";
    return false;
  }
  return true;
}

bool AtomicFile::Commit(const std::vector<uint8_t>& bytes, std::string* why) {
  if (fd_ < 0) {
    *why = path_ + ": cannot be written";
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // mkstemp makes the file private; the result reads like any file written here.
  mode_t mask = umask(0);
  umask(mask);
  // fsync comes before the rename, so the final name is not given to bytes that have yet to reach
  // the disk.
  bool ok = done == bytes.size() && fchmod(fd_, 0666 & ~mask) == 0 && fsync(fd_) == 0;
  int error = errno;
  // close stands first so that it runs even when ok is already false.
  ok = close(fd_) == 0 && ok;
  fd_ = -1;
  if (ok && rename(temp_.c_str(), path_.c_str()) == 0) return true;
  if (ok) error = errno;
  unlink(temp_.c_str());
  *why = path_ + ": cannot be written (" + strerror(error) + ")";
  return false;
}

}  // namespace tools
