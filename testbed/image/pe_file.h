// The test bed's reader of PE32+ files: headers, section table, data
// directories and base relocations of a built .efi, for the image checks and
// the image runner. Independent of the driver's own PE code, so the two can
// judge each other. Every field is read from the file bytes with bounds
// checks; a malformed file gets an error text, never a read past its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tb {

struct PeSection {
  // Section flags (PE/COFF section table, Characteristics).
  static constexpr uint32_t kCode = 0x20;
  static constexpr uint32_t kInitializedData = 0x40;
  static constexpr uint32_t kUninitializedData = 0x80;
  static constexpr uint32_t kExecute = 0x20000000;
  static constexpr uint32_t kRead = 0x40000000;
  static constexpr uint32_t kWrite = 0x80000000;

  std::string name;
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
  uint32_t characteristics = 0;

  bool Code() const { return (characteristics & kCode) != 0; }
  bool Executable() const { return (characteristics & kExecute) != 0; }
  bool Writable() const { return (characteristics & kWrite) != 0; }
  // Bytes the section occupies once loaded (the larger of its two sizes).
  uint32_t LoadedSize() const { return virtual_size > raw_size ? virtual_size : raw_size; }
};

struct PeDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
  bool Empty() const { return rva == 0 && size == 0; }
};

struct PeFixup {
  static constexpr uint16_t kAbsolute = 0;  // padding entry, no fix-up
  static constexpr uint16_t kHighLow = 3;
  static constexpr uint16_t kDir64 = 10;
  uint32_t rva;
  uint16_t type;
};

class PeFile {
 public:
  static constexpr uint16_t kMachineX64 = 0x8664;
  static constexpr uint16_t kMagicPe32Plus = 0x20B;
  static constexpr uint16_t kSubsystemBootServiceDriver = 11;
  static constexpr uint16_t kRelocsStripped = 0x0001;  // file header Characteristics
  static constexpr uint16_t kDynamicBase = 0x0040;     // DllCharacteristics
  static constexpr unsigned kDirImport = 1;
  static constexpr unsigned kDirSecurity = 4;
  static constexpr unsigned kDirBaseReloc = 5;
  static constexpr unsigned kDirDebug = 6;
  static constexpr unsigned kDirIat = 12;
  static constexpr unsigned kDirDelayImport = 13;

  // Parses the headers of a PE32+ file. Anything else (another magic, a
  // header or section outside the file) is refused with a reason in *error.
  static std::optional<PeFile> Parse(std::vector<uint8_t> bytes, std::string* error);
  static std::optional<PeFile> Read(const std::string& path, std::string* error);

  const std::vector<uint8_t>& Bytes() const { return bytes_; }

  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint16_t magic = 0;
  uint16_t subsystem = 0;
  uint16_t dll_characteristics = 0;
  uint32_t entry_point = 0;  // RVA
  uint64_t image_base = 0;
  uint32_t section_alignment = 0;
  uint32_t file_alignment = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  std::vector<PeSection> sections;
  std::vector<PeDirectory> directories;  // NumberOfRvaAndSizes entries

  // Empty when the file has fewer directory entries than Index + 1.
  PeDirectory Directory(unsigned index) const;
  // File offset of a data directory entry, for tests that patch files.
  uint32_t DirectoryOffset(unsigned index) const { return directories_offset_ + 8 * index; }
  uint32_t FileHeaderOffset() const { return pe_offset_ + 4; }
  uint32_t OptionalHeaderOffset() const { return pe_offset_ + 24; }

  // The section holding [Rva, Rva + Size), or null.
  const PeSection* SectionAt(uint32_t rva, uint32_t size = 1) const;
  // Copies [Rva, Rva + Size) as it will be loaded (file bytes, zeros past a
  // section's raw data); false when the range is not inside one section.
  bool ReadRva(uint32_t rva, void* out, uint32_t size) const;
  // The base relocation directory as a list of fix-ups (padding entries
  // dropped). False with a reason when a block is malformed or a fix-up lies
  // outside the image; unknown types are listed for the caller to judge.
  bool Fixups(std::vector<PeFixup>* out, std::string* error) const;

 private:
  std::vector<uint8_t> bytes_;
  uint32_t pe_offset_ = 0;
  uint32_t directories_offset_ = 0;
};

}  // namespace tb
