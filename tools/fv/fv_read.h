// Reading and checking a firmware volume: its header and block map, each
// file's header, state and checksums, and the sections of each file. Every
// fault is reported with the offset in the volume and the check that failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace fv {

struct FvError {
  uint64_t offset = 0;
  std::string check;
};

struct SectionInfo {
  uint8_t type;
  uint64_t offset;  // of the header, in the volume
  uint64_t body;    // offset of the body
  uint64_t body_size;
};

struct FileInfo {
  EFI_GUID name{};
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint64_t offset = 0;  // of the header
  uint64_t header_size = 0;
  uint64_t size = 0;                  // header included
  std::vector<SectionInfo> sections;  // files that hold sections only
};

struct VolumeInfo {
  EFI_GUID file_system{};
  uint64_t length = 0;
  uint32_t attributes = 0;
  uint32_t block_size = 0;      // of the first block map entry
  uint64_t files_at = 0;        // where the first file starts
  std::vector<FileInfo> files;  // valid files in volume order, pad files included
};

// Checks the file at Offset: header checksum, size, state (a deleted file is
// reported in *deleted and has no sections read), data checksum or the fixed
// value, data alignment (in a volume, whose start is the buffer's), and the
// sections of a file type that holds them.
bool ReadFileAt(const uint8_t* v, size_t size, uint64_t offset, bool erase_polarity, bool large_allowed, bool in_volume,
                FileInfo* out, FvError* err, bool* deleted = nullptr);

// The sections in [Begin, End) of the volume, each on a 4-byte boundary.
bool ReadSections(const uint8_t* v, uint64_t begin, uint64_t end, std::vector<SectionInfo>* out, FvError* err);

// A whole volume that fills the buffer exactly.
bool ReadVolume(const uint8_t* v, size_t size, VolumeInfo* out, FvError* err);

// "offset 0x58: file header checksum ..."
std::string FvErrorText(const FvError& e);

}  // namespace fv
