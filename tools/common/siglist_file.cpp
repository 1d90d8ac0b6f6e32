#include "tools/common/siglist_file.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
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
      *why = "list " + std::to_string(n) + " at offset " + std::to_string(at) + " has a bad size " +
             std::to_string(list);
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

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  // A directory opens as a stream whose end lies at an arbitrary offset.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw std::runtime_error(path + (S_ISDIR(st.st_mode) ? ": is a directory" : ": is not a regular file"));
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) throw std::runtime_error(path + ": cannot be read");
  std::streamoff size = f.tellg();
  if (size < 0) throw std::runtime_error(path + ": cannot be read");
  // PE offsets and sizes are 32 bits and a variable is far smaller: a larger
  // file (a disk image, say) is no input of these tools.
  if (static_cast<uint64_t>(size) > kMaxInputFile)
    throw std::runtime_error(path + ": larger than 4 GiB, too large for an image or a list");
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  f.seekg(0);
  if (size > 0 && !f.read(reinterpret_cast<char*>(bytes.data()), size))
    throw std::runtime_error(path + ": cannot be read");
  return bytes;
}

SigFile ReadSignatureFile(const std::string& path) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  try {
    return DecodeSignatureFile(bytes);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

}  // namespace tools
