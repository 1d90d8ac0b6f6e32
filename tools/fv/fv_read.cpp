/*
 * Checks a firmware volume from front to back and lists what it holds. ReadVolume goes through the
 * header, block map and extended header, then steps from file to file with ReadFileAt, which hands
 * the data of section-bearing types to ReadSections. The first failed check ends the read: Fail
 * records the offset and text, and false is passed up, possibly leaving *out partly filled. Sizes
 * are compared with the bytes left before they are used, so later reads rely on earlier checks and
 * their order matters.
 */
#include "tools/fv/fv_read.h"

#include <cstdio>
#include <set>

#include "lib/base/mem.h"
#include "tools/fv/ffs_build.h"
#include "tools/fv/guid_names.h"
#include "uefi/firmware_file_system.h"

namespace fv {

namespace {

std::string Hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

bool Fail(FvError* err, uint64_t offset, const std::string& check) {
  err->offset = offset;
  err->check = check;
  return false;
}

uint32_t Size24(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16; }

uint8_t Sum8(const uint8_t* p, uint64_t n) {
  uint8_t s = 0;
  for (uint64_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
  return s;
}

// *first_other is set only on false; an empty range counts as erased.
bool AllErased(const uint8_t* p, uint64_t n, uint8_t erased, uint64_t* first_other) {
  for (uint64_t i = 0; i < n; ++i) {
    if (p[i] != erased) {
      *first_other = i;
      return false;
    }
  }
  return true;
}

// File types whose data is a sequence of sections; the others (raw, pad,
// OEM and debug types) hold bytes the file system does not interpret.
bool HoldsSections(uint8_t type) { return type >= EFI_FV_FILETYPE_FREEFORM && type <= 0x0F; }

}  // namespace

std::string FvErrorText(const FvError& e) { return "offset " + Hex(e.offset) + ": " + e.check; }

// Appends to *out without clearing it, and accepts an empty range as holding no sections.
bool ReadSections(const uint8_t* v, uint64_t begin, uint64_t end, std::vector<SectionInfo>* out, FvError* err) {
  uint64_t at = begin;
  while (at < end) {
    if (end - at < sizeof(EFI_COMMON_SECTION_HEADER))
      return Fail(err, at, "section header cut short (" + std::to_string(end - at) + " bytes left in the file)");
    uint64_t size = Size24(v + at);
    uint64_t header = sizeof(EFI_COMMON_SECTION_HEADER);
    if (size == 0xFFFFFF) {
      header = sizeof(EFI_COMMON_SECTION_HEADER2);
      if (end - at < header) return Fail(err, at, "large section header cut short");
      size = ReadLe32(v + at + offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize));
    }
    // This also keeps the walk moving: a size of 0 would never advance it, and size - header would
    // wrap.
    if (size < header) return Fail(err, at, "section size " + Hex(size) + " is smaller than its header");
    if (size > end - at)
      return Fail(err, at, "section size " + Hex(size) + " runs past the end of its file (" + Hex(end - at) + " left)");
    out->push_back({v[at + offsetof(EFI_COMMON_SECTION_HEADER, Type)], at, at + header, size - header});
    at += size;
    // The next section starts on a 4-byte boundary; the gap is no section.
    uint64_t next = (at + 3) & ~uint64_t{3};
    // A section ending at 0x75 rounds up to 0x78, so with the end at 0x76 there is nothing more to
    // read. The rounding is done on buffer offsets; it agrees with JoinSections because files
    // start on 8-byte boundaries and their headers are 24 or 32 bytes.
    if (next >= end) break;
    at = next;
  }
  return true;
}

bool ReadFileAt(const uint8_t* v, size_t size, uint64_t offset, bool erase_polarity, bool large_allowed, bool in_volume,
                FileInfo* out, FvError* err, bool* deleted) {
  *out = FileInfo{};
  if (deleted != nullptr) *deleted = false;
  if (offset > size || size - offset < sizeof(EFI_FFS_FILE_HEADER)) return Fail(err, offset, "file header cut short");
  const uint8_t* h = v + offset;
  uint8_t attributes = h[offsetof(EFI_FFS_FILE_HEADER, Attributes)];
  uint64_t header = sizeof(EFI_FFS_FILE_HEADER);
  uint64_t file_size = Size24(h + offsetof(EFI_FFS_FILE_HEADER, Size));
  // The attribute is needed before the header can be verified, since it decides whether the sum
  // covers 24 or 32 bytes.
  if ((attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
    if (!large_allowed) return Fail(err, offset, "large file in a volume of the FFS2 file system (FFS3 needed)");
    header = sizeof(EFI_FFS_FILE_HEADER2);
    if (size - offset < header) return Fail(err, offset, "large file header cut short");
    file_size = ReadLe64(h + offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize));
  }
  // The header sums to zero with State and the data checksum taken as zero.
  uint8_t sum = static_cast<uint8_t>(Sum8(h, header) - h[offsetof(EFI_FFS_FILE_HEADER, State)] -
                                     h[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)]);
  if (sum != 0) {
    char b[96];
    snprintf(b, sizeof b, "file header checksum 0x%02X is wrong (the header sums to 0x%02X, not 0)",
             h[offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)], sum);
    return Fail(err, offset, b);
  }
  // Both limits must hold before the data is summed: with a smaller size, file_size - header would
  // wrap, and with a larger one the sum would read beyond the buffer.
  if (file_size < header) return Fail(err, offset, "file size " + Hex(file_size) + " is smaller than its header");
  if (file_size > size - offset)
    return Fail(err, offset, "file size " + Hex(file_size) + " runs past the end of the volume");

  // With erase polarity 1 every state bit is stored inverted; the highest bit
  // set is the state the file reached.
  uint8_t state = h[offsetof(EFI_FFS_FILE_HEADER, State)];
  if (erase_polarity) state = static_cast<uint8_t>(~state);
  uint8_t top = 0;
  // State bits are added as a file ages and the older ones stay set. With erase polarity 1, a
  // stored 0xF8 inverts to 0x07 and gives 0x04, data valid; a stored 0xE8 inverts to 0x17 and
  // gives 0x10, deleted.
  for (uint8_t bit = 0x80; bit != 0; bit >>= 1) {
    if (state & bit) {
      top = bit;
      break;
    }
  }
  // Filled in before the state is judged, because ReadVolume needs the size of a deleted file to
  // step over it.
  out->name = GuidFromBytes(h);
  out->type = h[offsetof(EFI_FFS_FILE_HEADER, Type)];
  out->attributes = attributes;
  out->offset = offset;
  out->header_size = header;
  out->size = file_size;
  if (top == EFI_FILE_DELETED || top == EFI_FILE_HEADER_INVALID) {
    if (deleted != nullptr) *deleted = true;
    return true;
  }
  // A file marked for update still counts, as it stays valid until its replacement is complete. A
  // state of 0x03, after any inversion, stops at header valid: the data was not finished, so the
  // file is refused.
  if (top != EFI_FILE_DATA_VALID && top != EFI_FILE_MARKED_FOR_UPDATE) {
    char b[80];
    snprintf(b, sizeof b, "file state 0x%02X: the file was never completed", h[offsetof(EFI_FFS_FILE_HEADER, State)]);
    return Fail(err, offset + offsetof(EFI_FFS_FILE_HEADER, State), b);
  }
  uint8_t stored = h[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)];
  if ((attributes & FFS_ATTRIB_CHECKSUM) != 0) {
    // The header is left out of this sum. Data adding up to 0x30 needs a stored 0xD0; a file
    // without data needs 0.
    uint8_t data_sum = static_cast<uint8_t>(Sum8(h + header, file_size - header) + stored);
    if (data_sum != 0) {
      char b[96];
      snprintf(b, sizeof b, "file data checksum 0x%02X is wrong (the data sums to 0x%02X with it, not 0)", stored,
               data_sum);
      return Fail(err, offset + offsetof(EFI_FFS_FILE_HEADER, FileChecksum), b);
    }
  } else if (stored != FFS_FIXED_CHECKSUM) {
    char b[96];
    snprintf(b, sizeof b, "file data checksum 0x%02X: a file without the checksum attribute carries 0xAA", stored);
    return Fail(err, offset + offsetof(EFI_FFS_FILE_HEADER, FileChecksum), b);
  }
  uint32_t align = FileDataAlignment(attributes);
  // Meaningful only when v is the start of a volume; MakeVolume passes false for a file it has yet
  // to place.
  if (in_volume && (offset + header) % align != 0)
    return Fail(err, offset,
                "file data at " + Hex(offset + header) + " is not aligned to its " + std::to_string(align) +
                    "-byte alignment attribute");
  if (HoldsSections(out->type) && !ReadSections(v, offset + header, offset + file_size, &out->sections, err))
    return false;
  return true;
}

bool ReadVolume(const uint8_t* v, size_t size, VolumeInfo* out, FvError* err) {
  *out = VolumeInfo{};
  constexpr size_t kHeader = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
  if (size < kHeader) return Fail(err, 0, "volume header cut short (" + std::to_string(size) + " bytes)");
  if (ReadLe32(v + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != EFI_FVH_SIGNATURE)
    return Fail(err, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), "no volume signature \"_FVH\"");
  uint64_t length = ReadLe64(v + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  if (length != size)
    return Fail(err, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength),
                "volume length " + Hex(length) + " differs from the file's " + Hex(size) + " bytes");
  uint16_t header_length = ReadLe16(v + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  // Checked before the header is summed: the loop below reads two bytes at a time up to
  // header_length, which must therefore be even and inside the buffer. The minimum of 56 + 8
  // leaves room for one map entry.
  if (header_length < kHeader + sizeof(EFI_FV_BLOCK_MAP_ENTRY) || header_length % 2 != 0 || header_length > size)
    return Fail(err, offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength),
                "header length " + Hex(header_length) + " cannot hold the header and a block map");
  uint16_t sum = 0;
  for (size_t i = 0; i < header_length; i += 2) sum = static_cast<uint16_t>(sum + ReadLe16(v + i));
  if (sum != 0) {
    char b[96];
    snprintf(b, sizeof b, "volume header checksum 0x%04X is wrong (the header sums to 0x%04X, not 0)",
             ReadLe16(v + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum)), sum);
    return Fail(err, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), b);
  }
  if (v[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)] != EFI_FVH_REVISION)
    return Fail(err, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision),
                "volume revision " + std::to_string(v[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)]) + ", not 2");
  out->file_system = GuidFromBytes(v + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid));
  bool ffs3 = SameGuid(out->file_system, gEfiFirmwareFileSystem3Guid);
  if (!ffs3 && !SameGuid(out->file_system, gEfiFirmwareFileSystem2Guid))
    return Fail(err, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid),
                "file system " + GuidText(out->file_system) + " is neither FFS2 nor FFS3");
  out->length = length;
  out->attributes = ReadLe32(v + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes));

  // The block map runs to its {0, 0} entry and covers the volume exactly.
  uint64_t covered = 0, at = kHeader;
  for (;; at += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    // The bound is the header's length, not the buffer's, so a map without a terminator is not
    // read on into the files.
    if (at + sizeof(EFI_FV_BLOCK_MAP_ENTRY) > header_length)
      return Fail(err, at, "block map has no terminating entry inside the header");
    uint32_t blocks = ReadLe32(v + at), length_of = ReadLe32(v + at + 4);
    if (blocks == 0 && length_of == 0) break;
    if (blocks == 0 || length_of == 0) return Fail(err, at, "block map entry with a zero count or length");
    if (out->block_size == 0) out->block_size = length_of;
    // Widened before multiplying: 0x1000 blocks of 0x100000 bytes already need 33 bits.
    covered += uint64_t{blocks} * length_of;
  }
  if (covered != length)
    return Fail(err, kHeader, "block map covers " + Hex(covered) + " bytes of a " + Hex(length) + "-byte volume");

  uint64_t files_at = header_length;
  // An offset of 0 means there is no extended header. Otherwise the files begin after it instead
  // of after the block map.
  if (uint16_t ext = ReadLe16(v + offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset)); ext != 0) {
    if (ext < header_length || ext > size || size - ext < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER))
      return Fail(err, offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset), "extended header outside the volume");
    uint32_t ext_size = ReadLe32(v + ext + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
    if (ext_size < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || ext_size > size - ext)
      return Fail(err, ext, "extended header size " + Hex(ext_size) + " does not fit the volume");
    files_at = ext + ext_size;
  }
  const bool polarity = (out->attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const uint8_t erased = polarity ? 0xFF : 0x00;
  at = (files_at + 7) & ~uint64_t{7};
  out->files_at = at;
  std::set<std::vector<uint8_t>> names;
  while (at < size) {
    uint64_t other = 0;
    // Free space: the rest of the volume is erased once a header slot is.
    uint64_t slot = std::min<uint64_t>(size - at, sizeof(EFI_FFS_FILE_HEADER));
    // An erased header slot cannot be a file, so the files end here. Close to the volume's end the
    // slot is shorter than a header; if such a tail is not erased, ReadFileAt reports it as cut
    // short.
    if (AllErased(v + at, slot, erased, &other)) {
      if (!AllErased(v + at, size - at, erased, &other))
        return Fail(err, at + other, "data in the volume's free space");
      break;
    }
    FileInfo f;
    bool deleted = false;
    if (!ReadFileAt(v, size, at, polarity, ffs3, true, &f, err, &deleted)) return false;
    // Pad files are exempt because MakeVolume gives them all the same zero name, and a deleted
    // file may share its name with its replacement.
    if (!deleted && f.type != EFI_FV_FILETYPE_FFS_PAD) {
      std::vector<uint8_t> key(v + at, v + at + 16);
      if (!names.insert(key).second) return Fail(err, at, "a second file named " + GuidText(f.name));
    }
    // f.size covers at least a header, so each step moves forward. A file of 0x35 bytes at 0x48
    // ends at 0x7D, and the next one starts at 0x80.
    uint64_t next = (at + f.size + 7) & ~uint64_t{7};
    if (!deleted) out->files.push_back(std::move(f));
    at = next;
  }
  return true;
}

}  // namespace fv
