#include "tools/fv/ffs_build.h"

#include <algorithm>
#include <cstring>

#include "lib/base/mem.h"
#include "tools/fv/fv_read.h"
#include "tools/fv/guid_names.h"
#include "uefi/firmware_file_system.h"

namespace fv {

namespace {

constexpr uint8_t kErased = 0xFF;  // erase polarity 1
constexpr uint32_t kSmallMax = 0xFFFFFF;
// The stored state of a valid file: constructed, header and data valid, each
// bit inverted for erase polarity 1.
constexpr uint8_t kValidState =
    static_cast<uint8_t>(~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID));

void PutSize24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}

uint8_t Sum8(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
  return s;
}

uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// log2 of the alignments FFS_ATTRIB_DATA_ALIGNMENT encodes, without and with
// FFS_ATTRIB_DATA_ALIGNMENT_2.
constexpr uint8_t kAlignLog2[2][8] = {{0, 4, 7, 9, 10, 12, 15, 16}, {17, 18, 19, 20, 21, 22, 23, 24}};

// The header of a file, checksummed; State and the data checksum are not
// part of the header sum.
Bytes FileHeader(const EFI_GUID& name, uint8_t type, uint8_t attributes, uint64_t size, uint8_t data_checksum) {
  bool large = size > kSmallMax;
  Bytes h(large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER), 0);
  GuidToBytes(name, h.data());
  h[offsetof(EFI_FFS_FILE_HEADER, Type)] = type;
  h[offsetof(EFI_FFS_FILE_HEADER, Attributes)] = static_cast<uint8_t>(attributes | (large ? FFS_ATTRIB_LARGE_FILE : 0));
  if (large)
    WriteLe64(&h[offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize)], size);
  else
    PutSize24(&h[offsetof(EFI_FFS_FILE_HEADER, Size)], static_cast<uint32_t>(size));
  // Summed while this byte, FileChecksum and State are still zero, as the reader leaves the last
  // two out of its sum. A header adding up to 0x30 gets 0xD0, making 0x100, which is 0 in eight
  // bits. Setting either of those two earlier would spoil the result.
  h[offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] = static_cast<uint8_t>(-Sum8(h.data(), h.size()));
  h[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] = data_checksum;
  h[offsetof(EFI_FFS_FILE_HEADER, State)] = kValidState;
  return h;
}

// A pad file of exactly Size bytes, its data erased.
Bytes PadFile(uint64_t size) {
  size_t header = size > kSmallMax ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  Bytes f = FileHeader(EFI_GUID{}, EFI_FV_FILETYPE_FFS_PAD, 0, size, FFS_FIXED_CHECKSUM);
  f.resize(std::max<uint64_t>(size, header), kErased);
  return f;
}

}  // namespace

Bytes MakeSection(uint8_t type, const Bytes& body) {
  uint64_t small = sizeof(EFI_COMMON_SECTION_HEADER) + body.size();
  Bytes s;
  // Strictly less, because a size field of 0xFFFFFF marks the large header. With the 4-byte header
  // counted, the biggest body in the small form is 0xFFFFFA bytes.
  if (small < kSmallMax) {
    s.resize(sizeof(EFI_COMMON_SECTION_HEADER));
    PutSize24(s.data(), static_cast<uint32_t>(small));
  } else {
    // Size 0xFFFFFF says that ExtendedSize holds the size.
    s.resize(sizeof(EFI_COMMON_SECTION_HEADER2));
    PutSize24(s.data(), kSmallMax);
    WriteLe32(&s[offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize)],
              static_cast<uint32_t>(sizeof(EFI_COMMON_SECTION_HEADER2) + body.size()));
  }
  s[offsetof(EFI_COMMON_SECTION_HEADER, Type)] = type;
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

// UTF-16, low byte first, closed by a zero character: "A" gives 41 00 00 00, and an empty name
// still gives two zero bytes.
Bytes UserInterfaceBody(const std::u16string& name) {
  Bytes b;
  for (char16_t c : name) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

Bytes VersionBody(uint16_t build, const std::u16string& version) {
  Bytes b = {static_cast<uint8_t>(build), static_cast<uint8_t>(build >> 8)};
  Bytes s = UserInterfaceBody(version);
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// Gaps are filled only between sections; nothing follows the last one. Sections of 5 and 6 bytes
// give 14 bytes, the second starting at 8.
Bytes JoinSections(const std::vector<Bytes>& sections) {
  Bytes out;
  for (const Bytes& s : sections) {
    // The gap before a section belongs to no section and is zero.
    out.resize(AlignUp(out.size(), 4), 0);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// Searches the table for the exact power of two and puts its column in bits 3 to 5. 4096 is 2^12,
// row 0, column 5, so 0x28; 1 MiB is 2^20, row 1, column 3, so 0x18 with
// FFS_ATTRIB_DATA_ALIGNMENT_2. On false, as for 0 or 48, *attributes is left as it was.
bool AlignmentAttributes(uint32_t alignment, uint8_t* attributes) {
  for (int second = 0; second < 2; ++second) {
    for (uint8_t code = 0; code < 8; ++code) {
      if ((uint64_t{1} << kAlignLog2[second][code]) != alignment) continue;
      *attributes = static_cast<uint8_t>(code << 3 | (second ? FFS_ATTRIB_DATA_ALIGNMENT_2 : 0));
      return true;
    }
  }
  // Every file of an FFS2 volume already starts on an 8-byte boundary.
  if (alignment == 2 || alignment == 4 || alignment == 8) {
    *attributes = 0;
    return true;
  }
  return false;
}

// Reverses the table lookup with one loss: 2, 4 and 8 are stored as code 0 and read back as 1. The
// result is at least 1, so callers can divide by it.
uint32_t FileDataAlignment(uint8_t attributes) {
  int second = (attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0 ? 1 : 0;
  return uint32_t{1} << kAlignLog2[second][(attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3];
}

Bytes MakeFile(const EFI_GUID& name, uint8_t type, const Bytes& data, uint32_t alignment) {
  uint8_t attributes = 0;
  (void)AlignmentAttributes(alignment, &attributes);
  attributes |= FFS_ATTRIB_CHECKSUM;
  uint64_t size = sizeof(EFI_FFS_FILE_HEADER) + data.size();
  // The large header is 8 bytes longer, so the size is worked out again. It only grows, so
  // FileHeader arrives at the same form.
  if (size > kSmallMax) size = sizeof(EFI_FFS_FILE_HEADER2) + data.size();
  Bytes f = FileHeader(name, type, attributes, size, static_cast<uint8_t>(-Sum8(data.data(), data.size())));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

bool MakeVolume(const std::vector<Bytes>& files, const VolumeOptions& options, Bytes* out, std::string* error) {
  const uint32_t block = options.block_size;
  if (block == 0 || block % 8 != 0) {
    *error = "the block size must be a nonzero multiple of 8";
    return false;
  }
  // Header and a one-entry block map with its terminator.
  const size_t header = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  Bytes v(header, 0);
  bool ffs3 = false;
  uint32_t volume_alignment = 8;
  for (size_t i = 0; i < files.size(); ++i) {
    FileInfo info;
    FvError why;
    if (!ReadFileAt(files[i].data(), files[i].size(), 0, true, true, false, &info, &why) ||
        info.size != files[i].size()) {
      *error = "file " + std::to_string(i + 1) + " is not one valid firmware file" +
               (why.check.empty() ? "" : ": offset " + std::to_string(why.offset) + ": " + why.check);
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (std::memcmp(files[j].data(), files[i].data(), sizeof(EFI_GUID)) == 0) {
        *error = "file " + std::to_string(i + 1) + " has the name GUID of file " + std::to_string(j + 1) + " (" +
                 GuidName(info.name) + "); a volume holds each file once";
        return false;
      }
    }
    ffs3 |= info.header_size == sizeof(EFI_FFS_FILE_HEADER2);
    uint32_t align = FileDataAlignment(info.attributes);
    volume_alignment = std::max(volume_alignment, align);
    uint64_t at = AlignUp(v.size(), 8);
    v.resize(at, kErased);
    if (align > 8) {
      uint64_t gap = (align - (at + info.header_size) % align) % align;
      // A pad file needs room for its own header; otherwise move one more step.
      while (gap != 0 && gap < sizeof(EFI_FFS_FILE_HEADER)) gap += align;
      if (gap > kSmallMax) {
        ffs3 = true;
        while (gap < sizeof(EFI_FFS_FILE_HEADER2)) gap += align;
      }
      if (gap != 0) {
        Bytes pad = PadFile(gap);
        v.insert(v.end(), pad.begin(), pad.end());
        at += gap;
      }
    }
    v.insert(v.end(), files[i].begin(), files[i].end());
  }
  uint64_t used = v.size();
  uint64_t needed = AlignUp(std::max<uint64_t>(used, 1), block);
  if (options.size > std::max(kMaxVolumeSize, needed)) {
    *error = "the volume size " + std::to_string(options.size) + " is above " + std::to_string(kMaxVolumeSize >> 20) +
             " MiB, more than a DXE volume holds (the files need " + std::to_string(needed) + ")";
    return false;
  }
  uint64_t size = options.size != 0 ? options.size : needed;
  if (size % block != 0) {
    *error = "the volume size " + std::to_string(size) + " is not a whole number of " + std::to_string(block) +
             "-byte blocks";
    return false;
  }
  if (size < used) {
    *error = "the files need " + std::to_string(used) + " bytes; the volume holds " + std::to_string(size);
    return false;
  }
  if (size / block > UINT32_MAX) {
    *error = "too many blocks for the block map";
    return false;
  }
  v.resize(size, kErased);

  uint8_t* h = v.data();
  GuidToBytes(ffs3 ? gEfiFirmwareFileSystem3Guid : gEfiFirmwareFileSystem2Guid,
              h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid));
  WriteLe64(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), size);
  WriteLe32(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), EFI_FVH_SIGNATURE);
  uint32_t log2 = 0;
  while ((uint32_t{1} << log2) < volume_alignment) ++log2;
  // Readable flash, written only by erasing whole blocks, mapped in memory.
  uint32_t attributes = EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS |
                        EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_ERASE_POLARITY | log2 << 16;
  WriteLe32(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes), attributes);
  WriteLe16(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), static_cast<uint16_t>(header));
  h[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)] = EFI_FVH_REVISION;
  WriteLe32(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap), static_cast<uint32_t>(size / block));
  WriteLe32(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + 4, block);
  uint16_t sum = 0;
  for (size_t i = 0; i < header; i += 2) sum = static_cast<uint16_t>(sum + ReadLe16(h + i));
  WriteLe16(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), static_cast<uint16_t>(-sum));
  *out = std::move(v);
  return true;
}

}  // namespace fv
