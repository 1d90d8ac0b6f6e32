// Reading signature-database files as integrators have them: raw
// EFI_SIGNATURE_LIST data (as efitools writes it), efivarfs files (a 4-byte
// attribute word first) and authenticated-variable payloads (an
// EFI_VARIABLE_AUTHENTICATION_2 header first, which is skipped).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tools {

enum class SigFileForm { RawList, Efivarfs, Authenticated };

struct SigFile {
  SigFileForm form;
  std::vector<uint8_t> lists;  // the EFI_SIGNATURE_LIST data only
};

// Decodes the bytes of one file; throws std::runtime_error with a one-line
// reason when no form yields well-formed signature lists.
SigFile DecodeSignatureFile(const std::vector<uint8_t>& bytes);
// Reads and decodes a file; the message names the file.
SigFile ReadSignatureFile(const std::string& path);

// True when Bytes is a sequence of whole, well-formed signature lists; Why
// says what is wrong otherwise.
bool CheckSignatureLists(const uint8_t* bytes, size_t size, std::string* why);

// A whole regular file of at most kMaxInputFile bytes; runtime_error naming the
// file otherwise.
constexpr uint64_t kMaxInputFile = uint64_t{1} << 32;
std::vector<uint8_t> ReadFileBytes(const std::string& path);

// The same file mapped read-only, so a large image is neither zero-filled nor
// copied (its pages come from the page cache as they are first read); read
// into memory where the file system cannot map it. Same limits and messages
// as ReadFileBytes.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const uint8_t> Bytes() const { return {data_, size_}; }
  // Mapped read-only: nothing in this process can change the bytes.
  bool Mapped() const { return mapped_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  std::vector<uint8_t> copy_;  // when the file could not be mapped
};

}  // namespace tools
