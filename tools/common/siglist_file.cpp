#include "tools/common/siglist_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tools {

namespace {
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// EFI_CERT_TYPE_PKCS7_GUID 4AAFD29D-68DF-49EE-8AA9-347D375665A7, as stored.
constexpr uint8_t kPkcs7Guid[16] = {0x9D, 0xD2, 0xAF, 0x4A, 0xDF, 0x68, 0xEE, 0x49,
                                    0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7};
constexpr size_t kListHeader = 28;  // SignatureType, ListSize, HeaderSize, SignatureSize
}  // namespace

bool CheckSignatureLists(const uint8_t* b, size_t size, std::string* why) {
  size_t at = 0;
  int n = 0;
  while (at < size) {
    if (size - at < kListHeader) {
      *why = "list " + std::to_string(n) + " at offset " + std::to_string(at) + " is cut short";
      return false;
    }
    uint64_t list = Le32(b + at + 16), header = Le32(b + at + 20), sig = Le32(b + at + 24);
    if (list < kListHeader + header || list > size - at) {
      *why =
          "list " + std::to_string(n) + " at offset " + std::to_string(at) + " has a bad size " + std::to_string(list);
      return false;
    }
    if (sig < 16 || (list - kListHeader - header) % sig != 0) {
      *why = "list " + std::to_string(n) + " at offset " + std::to_string(at) + " has a bad signature size " +
             std::to_string(sig);
      return false;
    }
    at += list;
    ++n;
  }
  return true;
}

SigFile DecodeSignatureFile(const std::vector<uint8_t>& bytes) {
  std::string why;
  const uint8_t* b = bytes.data();
  // EFI_VARIABLE_AUTHENTICATION_2: EFI_TIME, then WIN_CERTIFICATE_UEFI_GUID.
  if (bytes.size() >= 16 + 24 && Le16(b + 20) == 0x0200 && Le16(b + 22) == 0x0EF1 &&
      memcmp(b + 24, kPkcs7Guid, 16) == 0) {
    uint64_t cert = Le32(b + 16);
    if (cert < 24 || cert > bytes.size() - 16) throw std::runtime_error("authenticated payload has a bad dwLength");
    size_t skip = 16 + cert;
    if (!CheckSignatureLists(b + skip, bytes.size() - skip, &why))
      throw std::runtime_error("after the authentication header: " + why);
    return {SigFileForm::Authenticated, std::vector<uint8_t>(bytes.begin() + static_cast<long>(skip), bytes.end())};
  }
  if (CheckSignatureLists(b, bytes.size(), &why)) return {SigFileForm::RawList, bytes};
  std::string raw_why = why;
  if (bytes.size() >= 4 && (Le32(b) & ~0x7Fu) == 0 && CheckSignatureLists(b + 4, bytes.size() - 4, &why))
    return {SigFileForm::Efivarfs, std::vector<uint8_t>(bytes.begin() + 4, bytes.end())};
  throw std::runtime_error("not a signature list: " + raw_why);
}

namespace {

// An open descriptor of a regular file no larger than kMaxInputFile, and its
// size. Opened without waiting, so that a FIFO is refused rather than waited on.
int OpenInputFile(const std::string& path, uint64_t max, uint64_t* size) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(path + ": cannot be read (" + strerror(errno) + ")");
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    bool dir = S_ISDIR(st.st_mode);
    close(fd);
    // A directory opens as a stream whose end lies at an arbitrary offset.
    throw std::runtime_error(path + (dir ? ": is a directory" : ": is not a regular file"));
  }
  // PE offsets and sizes are 32 bits and a variable is far smaller: a larger
  // file (a disk image, say) is no input of these tools.
  if (static_cast<uint64_t>(st.st_size) > max) {
    close(fd);
    throw std::runtime_error(
        path + (max == kMaxInputFile
                    ? std::string(": larger than 4 GiB, too large for an image or a list")
                    : ": larger than " + std::to_string(max >> 20) + " MiB, more than a firmware variable holds"));
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

// Why the last ReadWhole failed: the system's error, or a file that shrank.
std::string ReadFailure() { return errno != 0 ? strerror(errno) : "it became shorter while read"; }

// Size bytes from the start of an open file; false on a read error or when
// the file turned out shorter.
bool ReadWhole(int fd, uint8_t* to, size_t size) {
  size_t done = 0;
  errno = 0;
  while (done < size) {
    ssize_t n = pread(fd, to + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> ReadFileBytes(const std::string& path, uint64_t max) {
  uint64_t size = 0;
  int fd = OpenInputFile(path, max, &size);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  bool ok = ReadWhole(fd, bytes.data(), bytes.size());
  close(fd);
  if (!ok) throw std::runtime_error(path + ": cannot be read (" + ReadFailure() + ")");
  return bytes;
}

MappedFile::MappedFile(const std::string& path) {
  uint64_t size = 0;
  int fd = OpenInputFile(path, kMaxInputFile, &size);
  size_ = static_cast<size_t>(size);
  if (size_ != 0) {
    void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      data_ = static_cast<const uint8_t*>(p);
      mapped_ = true;
    } else {
      copy_.resize(size_);
      if (!ReadWhole(fd, copy_.data(), size_)) {
        close(fd);
        throw std::runtime_error(path + ": cannot be read (" + ReadFailure() + ")");
      }
      data_ = copy_.data();
    }
  }
  close(fd);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(other.data_), size_(other.size_), mapped_(other.mapped_), copy_(std::move(other.copy_)) {
  if (!mapped_ && size_ != 0) data_ = copy_.data();
  other.data_ = nullptr;
  other.size_ = 0;
  other.mapped_ = false;
}

MappedFile::~MappedFile() {
  if (mapped_) munmap(const_cast<uint8_t*>(data_), size_);
}

SigFile ReadSignatureFile(const std::string& path) {
  std::vector<uint8_t> bytes = ReadFileBytes(path, kMaxVariableFile);
  try {
    return DecodeSignatureFile(bytes);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

}  // namespace tools
