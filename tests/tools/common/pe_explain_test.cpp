// The region count behind a digest: the crypto service hashes at most 27
// regions in one call, and regions that follow each other in the file count
// as one. Counted here from files laid out by hand.
#include "tools/common/pe_explain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/pe_builder.h"

namespace {

using namespace imgtest;
using ::testing::HasSubstr;

// N sections whose raw data lie 0x200 bytes apart, the first well behind the
// headers: three header regions, N runs, and the data behind them (the
// bytes past the sum of what was hashed) as one more.
Bytes Apart(int n, uint32_t empty_at = ~0u) {
  PeSpec s;
  s.sections.clear();
  for (int i = 0; i < n; ++i) {
    SectionSpec sec{.raw_pointer = 0x1000 + 0x400 * i};
    if (static_cast<uint32_t>(i) == empty_at) sec = {.raw_size = 0, .virtual_size = 0x200};
    s.sections.push_back(sec);
  }
  return MakePe(s);
}

TEST(RegionCount, JoinedRegionsUpTo27HaveADigest) {
  PeSpec together;
  together.sections = std::vector<SectionSpec>(40);
  PeSpec no_directory;  // two header regions, sections apart
  no_directory.rva_count = 4;
  for (int i = 0; i < 24; ++i) no_directory.sections.push_back({.raw_pointer = 0x1000 + 0x400 * i});
  no_directory.sections.erase(no_directory.sections.begin(), no_directory.sections.begin() + 2);
  struct Case {
    const char* what;
    Bytes file;
    const char* says;  // null: a digest can be made
  } cases[] = {
      {"23 sections apart: 27 regions", Apart(23), nullptr},
      {"24 sections apart: 28 regions", Apart(24), "24 sections with data and the data behind them need 28 regions"},
      {"a section without raw data adds none", Apart(24, 3), nullptr},
      {"40 sections back to back join the last header region", MakePe(together), nullptr},
      {"two header regions leave room for 24 sections apart", MakePe(no_directory), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> fault = tools::PeDigestFault(c.file);
    ASSERT_EQ(c.says != nullptr, fault.has_value()) << fault.value_or("a digest can be made");
    if (c.says) EXPECT_THAT(*fault, HasSubstr(c.says));
  }
}

}  // namespace
