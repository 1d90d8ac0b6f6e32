// The 8 MiB PE32+ image the image-authentication benchmarks work on.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/mem.h"

namespace bench {

inline constexpr uint32_t kImageSize = 8u << 20;
inline constexpr uint32_t kPe = 0x80;
inline constexpr uint32_t kSections = 8;

// A PE32+ file of 8 MiB: 8 sections of raw data filling it behind the headers.
inline std::vector<uint8_t> MakeImage() {
  std::vector<uint8_t> f(kImageSize);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  ZeroBytes(f.data(), 0x400);
  WriteLe16(f.data(), 0x5A4D);
  WriteLe32(f.data() + 60, kPe);
  WriteLe32(f.data() + kPe, 0x00004550);
  WriteLe16(f.data() + kPe + 4, 0x8664);
  WriteLe16(f.data() + kPe + 6, kSections);
  WriteLe16(f.data() + kPe + 20, 240);
  uint8_t* opt = f.data() + kPe + 24;
  WriteLe16(opt, 0x20B);
  WriteLe32(opt + 56, kImageSize + 0x1000);  // SizeOfImage
  WriteLe32(opt + 60, 0x400);                // SizeOfHeaders
  WriteLe32(opt + 108, 16);
  uint32_t chunk = (kImageSize - 0x400) / kSections;
  for (uint32_t i = 0; i < kSections; ++i) {
    uint8_t* s = opt + 240 + 40 * i;
    WriteLe32(s + 8, chunk);
    WriteLe32(s + 12, 0x1000 + i * chunk);
    WriteLe32(s + 16, chunk);
    WriteLe32(s + 20, 0x400 + i * chunk);
  }
  return f;
}

}  // namespace bench
