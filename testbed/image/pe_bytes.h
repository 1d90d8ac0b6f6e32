// Bounded reads of a PE/COFF file for the host-side readers (the test bed's
// PeFile, the tools' explanations of a refused file) and the layout both
// walk. A field that does not lie wholly inside the file reads as zero, so a
// reader asks Fits() where the difference matters and never reads past the end.
#pragma once

#include <cstdint>
#include <span>

#include "lib/base/mem.h"

namespace tb {

namespace pe {
// From the start of the file, the PE signature and the optional header.
inline constexpr uint64_t kDosHeaderSize = 0x40;
inline constexpr uint64_t kLfanew = 0x3C;
inline constexpr uint64_t kFileHeader = 4;
inline constexpr uint64_t kOptionalHeader = 24;
inline constexpr uint64_t kSectionHeaderSize = 40;
// The optional header's fields before its data directories.
inline constexpr uint64_t kPe32FixedSize = 96;
inline constexpr uint64_t kPe32PlusFixedSize = 112;
inline constexpr uint16_t kDosMagic = 0x5A4D;  // "MZ"
}  // namespace pe

// [Offset, Offset + Size) lies inside [0, Limit), without overflow.
constexpr bool RangeFits(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

class PeBytes {
 public:
  explicit PeBytes(std::span<const uint8_t> bytes) : b_(bytes) {}
  std::span<const uint8_t> Bytes() const { return b_; }
  uint64_t Size() const { return b_.size(); }
  bool Fits(uint64_t at, uint64_t n) const { return RangeFits(at, n, b_.size()); }
  uint8_t U8(uint64_t at) const { return Fits(at, 1) ? b_[at] : 0; }
  uint16_t U16(uint64_t at) const { return Fits(at, 2) ? ReadLe16(b_.data() + at) : 0; }
  uint32_t U32(uint64_t at) const { return Fits(at, 4) ? ReadLe32(b_.data() + at) : 0; }
  uint64_t U64(uint64_t at) const { return Fits(at, 8) ? ReadLe64(b_.data() + at) : 0; }
  // Where e_lfanew points (0 without a DOS header: the file starts with the
  // PE or TE header).
  uint64_t HeaderOffset() const { return U16(0) == pe::kDosMagic ? U32(pe::kLfanew) : 0; }

 private:
  std::span<const uint8_t> b_;
};

}  // namespace tb
