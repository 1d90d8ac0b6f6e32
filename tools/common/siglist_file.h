// Reading signature-database files as integrators have them: raw
// EFI_SIGNATURE_LIST data (as efitools writes it), efivarfs files (a 4-byte
// attribute word first) and authenticated-variable payloads (an
// EFI_VARIABLE_AUTHENTICATION_2 header first, which is skipped).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tools {

enum class SigFileForm { RawList, Efivarfs, Authenticated };

struct SigFile {
  SigFileForm form;
  std::vector<uint8_t> lists;  // the EFI_SIGNATURE_LIST data only
};

// Decodes the bytes of one file. Lists that do not parse are kept as they
// are, for the firmware to judge: the form is the one under which they parse
// (raw before efivarfs), else the one under which they parse further. Throws
// std::runtime_error with a one-line reason only for an authenticated
// payload whose header does not fit the file.
SigFile DecodeSignatureFile(const std::vector<uint8_t>& bytes);
// Reads (at most kMaxVariableFile bytes) and decodes a file; the message
// names the file.
SigFile ReadSignatureFile(const std::string& path);

// Where signature-list data stops parsing, as the firmware parses "dbx":
// every list at least its 28-byte header and SignatureHeaderSize, inside the
// data, no bytes after the last list; a list of a known type with the
// SignatureSize that type has (EFI_CERT_X509_GUID: more than the 16-byte
// owner) and entries that fill it exactly. Lists of other types are only
// stepped over. Offset is that of the list at fault (or of the stray bytes).
struct SigListFault {
  uint64_t offset;
  std::string what;
};
std::optional<SigListFault> SignatureListFault(std::span<const uint8_t> lists);

// A whole regular file of at most Max bytes (kMaxInputFile unless given);
// runtime_error naming the file and why otherwise.
constexpr uint64_t kMaxInputFile = uint64_t{1} << 32;
std::vector<uint8_t> ReadFileBytes(const std::string& path, uint64_t max = kMaxInputFile);

// The most a variable's file may hold (a signature database, or an efivarfs
// file): a variable store is a few hundred KiB of flash, so a larger file (a
// sparse or runaway one) is no variable.
constexpr uint64_t kMaxVariableFile = uint64_t{4} << 20;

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
  // Every page of a mapping made present at once, for a file that is about to
  // be read whole: one call instead of a page fault every few pages.
  void Populate() const;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  std::vector<uint8_t> copy_;  // when the file could not be mapped
};

}  // namespace tools
