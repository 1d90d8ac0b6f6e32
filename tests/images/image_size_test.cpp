// Flash budgets of the shipped images (cmake/drivers.cmake). Shrink what is
// needless (duplicate tables, dead code, relocations) before moving a budget.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "fw/drivers.h"

namespace fw {
void PrintTo(const DriverDecl& d, std::ostream* os) { *os << d.image << " <= " << d.budget; }
}  // namespace fw

namespace {

class ImageSize : public ::testing::TestWithParam<fw::DriverDecl> {};

TEST_P(ImageSize, StaysWithinBudget) {
  const fw::DriverDecl& d = GetParam();
  std::filesystem::path p = std::filesystem::path(FW_IMAGE_DIR) / d.image;
  ASSERT_TRUE(std::filesystem::exists(p)) << p << " is missing: build the firmware preset first";
  uintmax_t size = std::filesystem::file_size(p);
  RecordProperty("bytes", std::to_string(size));
  EXPECT_LE(size, d.budget) << d.image << " is " << size << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Images, ImageSize, ::testing::ValuesIn(fw::kDrivers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
