// Flash budgets of the shipped images. Shrink what is needless (duplicate
// tables, dead code, relocations) before moving a budget.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace {

struct Budget {
  const char* image;
  uintmax_t max_bytes;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing case prints as
// "ImageAuthDxe.efi <= 40960" instead of raw bytes.
void PrintTo(const Budget& b, std::ostream* os) { *os << b.image << " <= " << b.max_bytes; }

class ImageSize : public ::testing::TestWithParam<Budget> {};

TEST_P(ImageSize, StaysWithinBudget) {
  const Budget& b = GetParam();
  std::filesystem::path p = std::filesystem::path(FW_IMAGE_DIR) / b.image;
  // ASSERT leaves the test here, because file_size would throw on a missing file.
  ASSERT_TRUE(std::filesystem::exists(p)) << p << " is missing: build the firmware preset first";
  uintmax_t size = std::filesystem::file_size(p);
  RecordProperty("bytes", std::to_string(size));
  // The limit is inclusive: with a budget of 8 * 1024, 8192 bytes pass and 8193 fail.
  EXPECT_LE(size, b.max_bytes) << b.image << " is " << size << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Images, ImageSize,
                         ::testing::Values(Budget{"ImageAuthDxe.efi", 40 * 1024},
                                           Budget{"NvmeFeaturePolicyDxe.efi", 8 * 1024},
                                           Budget{"RouterPlatformDxe.efi", 20 * 1024}),
                         [](const auto& info) {
                           // Test names may not contain a dot, so "ImageAuthDxe.efi" becomes
                           // "ImageAuthDxe"; the parts before the dot must stay unique.
                           std::string n = info.param.image;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
