#include "tools/common/siglist_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "lib/base/mem.h"
#include "uefi/image_security.h"
#include "uefi/signature_list.h"

namespace tools {

namespace {

// EFI_CERT_TYPE_PKCS7_GUID 4AAFD29D-68DF-49EE-8AA9-347D375665A7, as stored.
constexpr uint8_t kPkcs7Guid[16] = {0x9D, 0xD2, 0xAF, 0x4A, 0xDF, 0x68, 0xEE, 0x49,
                                    0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7};
constexpr size_t kListHeader = 28;  // SignatureType, ListSize, HeaderSize, SignatureSize

// The entry size each known list type has; 0 for EFI_CERT_X509_GUID, whose
// entries are one certificate of any size behind the owner.
struct KNOWN_TYPE {
  const EFI_GUID* type;
  const char* name;
  uint32_t signature_size;
};
constexpr KNOWN_TYPE kKnownTypes[] = {
    {&gEfiCertSha1Guid, "EFI_CERT_SHA1_GUID", 16 + 20},
    {&gEfiCertSha256Guid, "EFI_CERT_SHA256_GUID", 16 + 32},
    {&gEfiCertSha384Guid, "EFI_CERT_SHA384_GUID", 16 + 48},
    {&gEfiCertSha512Guid, "EFI_CERT_SHA512_GUID", 16 + 64},
    {&gEfiCertX509Sha256Guid, "EFI_CERT_X509_SHA256_GUID", 16 + 32 + 16},
    {&gEfiCertX509Sha384Guid, "EFI_CERT_X509_SHA384_GUID", 16 + 48 + 16},
    {&gEfiCertX509Sha512Guid, "EFI_CERT_X509_SHA512_GUID", 16 + 64 + 16},
    {&gEfiCertX509Guid, "EFI_CERT_X509_GUID", 0},
};

std::string Hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace

std::optional<SigListFault> SignatureListFault(std::span<const uint8_t> lists) {
  const uint8_t* b = lists.data();
  uint64_t size = lists.size();
  uint64_t at = 0;
  for (int n = 0; at < size; ++n) {
    std::string list = "list " + std::to_string(n);
    if (size - at < kListHeader)
      return SigListFault{at, Hex(size - at) + " bytes after the last list are no whole list"};
    uint64_t list_size = ReadLe32(b + at + 16), header = ReadLe32(b + at + 20), sig = ReadLe32(b + at + 24);
    if (list_size < kListHeader)
      return SigListFault{at, list + " has SignatureListSize " + Hex(list_size) + ", below the 28-byte list header"};
    if (list_size < kListHeader + header)
      return SigListFault{at, list + " has SignatureListSize " + Hex(list_size) + ", too small for its header and " +
                                  "SignatureHeaderSize " + Hex(header)};
    if (list_size > size - at)
      return SigListFault{at, list + " has SignatureListSize " + Hex(list_size) + ", past the end of the data (" +
                                  Hex(size - at) + " bytes from its start)"};
    for (const KNOWN_TYPE& k : kKnownTypes) {
      if (memcmp(b + at, k.type, sizeof(EFI_GUID)) != 0) continue;
      std::string type = list + " (" + k.name + ")";
      if (k.signature_size != 0 && sig != k.signature_size)
        return SigListFault{
            at, type + " has SignatureSize " + std::to_string(sig) + ", not " + std::to_string(k.signature_size)};
      if (k.signature_size == 0 && sig <= 16)
        return SigListFault{at, type + " has SignatureSize " + std::to_string(sig) +
                                    ", no room for a certificate behind the 16-byte owner"};
      uint64_t entries = list_size - kListHeader - header;
      if (entries % sig != 0)
        return SigListFault{at, type + " holds " + Hex(entries) + " bytes of entries, not a whole number of its " +
                                    "SignatureSize " + std::to_string(sig)};
    }
    at += list_size;
  }
  return std::nullopt;
}

SigFile DecodeSignatureFile(const std::vector<uint8_t>& bytes) {
  const uint8_t* b = bytes.data();
  // EFI_VARIABLE_AUTHENTICATION_2: EFI_TIME, then WIN_CERTIFICATE_UEFI_GUID.
  if (bytes.size() >= 16 + 24 && ReadLe16(b + 20) == 0x0200 && ReadLe16(b + 22) == 0x0EF1 &&
      memcmp(b + 24, kPkcs7Guid, 16) == 0) {
    uint64_t cert = ReadLe32(b + 16);
    if (cert < 24 || cert > bytes.size() - 16) throw std::runtime_error("authenticated payload has a bad dwLength");
    size_t skip = 16 + cert;
    return {SigFileForm::Authenticated, std::vector<uint8_t>(bytes.begin() + static_cast<long>(skip), bytes.end())};
  }
  std::optional<SigListFault> raw = SignatureListFault(bytes);
  if (!raw) return {SigFileForm::RawList, bytes};
  // An efivarfs file: a 4-byte attribute word of defined bits first.
  if (bytes.size() >= 4 && (ReadLe32(b) & ~0x7Fu) == 0) {
    std::optional<SigListFault> var = SignatureListFault(std::span<const uint8_t>(bytes).subspan(4));
    if (!var || var->offset + 4 > raw->offset)
      return {SigFileForm::Efivarfs, std::vector<uint8_t>(bytes.begin() + 4, bytes.end())};
  }
  return {SigFileForm::RawList, bytes};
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

void MappedFile::Populate() const {
  // Only a speed-up: a kernel without MADV_POPULATE_READ (before 5.14) refuses it and the pages fault in as read.
  if (mapped_) madvise(const_cast<uint8_t*>(data_), size_, MADV_POPULATE_READ);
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
