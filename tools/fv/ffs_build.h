// Writing firmware files and volumes: sections, FFS files with their header
// and data checksums, and a volume of the FFS2 file system holding them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace fv {

using Bytes = std::vector<uint8_t>;

// A section with its header; the large header form when the size needs it.
Bytes MakeSection(uint8_t type, const Bytes& body);
Bytes UserInterfaceBody(const std::u16string& name);
Bytes VersionBody(uint16_t build, const std::u16string& version);

// Sections one after another, each starting on a 4-byte boundary.
Bytes JoinSections(const std::vector<Bytes>& sections);

// FFS_ATTRIB_DATA_ALIGNMENT and FFS_ATTRIB_DATA_ALIGNMENT_2 of a data
// alignment in bytes; false when PI has no code for it.
bool AlignmentAttributes(uint32_t alignment, uint8_t* attributes);
// The data alignment in bytes that a file's attributes ask for.
uint32_t FileDataAlignment(uint8_t attributes);

// A whole file: header (the large form when the size needs it), data checksum
// (FFS_ATTRIB_CHECKSUM), state as a volume of erase polarity 1 stores it.
Bytes MakeFile(const EFI_GUID& name, uint8_t type, const Bytes& data, uint32_t alignment = 1);

struct VolumeOptions {
  uint32_t block_size = 0x1000;
  uint64_t size = 0;  // 0: the smallest whole number of blocks
};

// The largest volume made on request: a DXE volume lives in a flash part of
// a few MiB, so a larger size is a slip (0x1000000000 for 0x1000000). Files
// that need more (large-form files of an FFS3 volume) still get their room.
constexpr uint64_t kMaxVolumeSize = uint64_t{16} << 20;

// Places the files in order: each on an 8-byte boundary, a pad file before
// one whose data must sit further aligned; the rest of the last block is
// erased (0xFF). Each file is checked first (it must read as one valid file).
// The FFS3 file system GUID replaces FFS2 when a file needs the large form.
// Refuses two files with one name GUID (the dispatcher tells files apart by
// it) and a size above kMaxVolumeSize that the files do not need.
bool MakeVolume(const std::vector<Bytes>& files, const VolumeOptions& options, Bytes* out, std::string* error);

}  // namespace fv
