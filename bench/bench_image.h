// The 8 MiB PE32+ image the image-authentication benchmarks work on.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/pe_builder.h"

namespace bench {

inline constexpr uint32_t kImageSize = 8u << 20;
inline constexpr uint32_t kPe = 0x80;  // e_lfanew of the PE builder's images
inline constexpr uint32_t kSections = 8;

// A PE32+ file of 8 MiB: 8 sections of raw data filling it behind the headers.
inline std::vector<uint8_t> MakeImage() { return imgtest::FilledPe(kImageSize, kSections); }

}  // namespace bench
