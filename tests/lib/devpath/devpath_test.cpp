#include "lib/devpath/devpath.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "testbed/core/device_path_builder.h"
#include "tests/support/fixture.h"

namespace {

using tb::AsPath;
using tb::BedTest;
using tb::DevicePath;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class DevPathTest : public BedTest {};

struct PathCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool valid;
  // Expected DevPathSizeLoose result, set apart from validity: an end node of length 5 is invalid
  // yet counts as 4 here, and a valid path whose second node has type 0 stops at 6.
  UINTN loose;
};

std::vector<PathCase> Cases() {
  std::vector<uint8_t> boot = DevicePath().PciRoot(0).Pci(0x1C, 0).Pci(0, 0).Nvme(1).File(u"\\a.efi").Bytes();
  // The name is two UTF-16 characters with no zero after them, so the node lengths add up but the
  // path must still be rejected.
  std::vector<uint8_t> open_file = DevicePath().Node(4, 4, {'a', 0, 'b', 0}).Bytes();
  return {
      {"end node only", {0x7F, 0xFF, 4, 0}, true, 4},
      {"end node of length 5", {0x7F, 0xFF, 5, 0, 0}, false, 4},
      {"boot path", boot, true, boot.size()},
      {"file name without terminator", open_file, false, open_file.size()},
      {"file node of length 4", DevicePath().Node(4, 4, {}).Bytes(), false, 8},
      {"file node with empty name", DevicePath().Node(4, 4, {0, 0}).Bytes(), true, 10},
      // Length 2 overlaps the next node, which the loose walk accepts.
      {"node of length 2", {1, 1, 2, 0, 4, 0, 0x7F, 0xFF, 4, 0}, false, 10},
      {"node of length 3", {1, 1, 3, 0, 0xFF, 4, 0}, false, 3},
      {"node of length 0", {1, 1, 0, 0, 0x7F, 0xFF, 4, 0}, false, 0},
      {"second node of type 0", DevicePath().Pci(1, 2).Node(0, 1, {}).Bytes(), true, 6},
      {"end of instance inside", DevicePath().Pci(1, 0).EndInstance().Pci(2, 0).Bytes(), true, 20},
  };
}

TEST_F(DevPathTest, ValiditySizeAndLooseSizeTable) {
  for (const PathCase& c : Cases()) {
    // One byte in front, so every field is read from an odd address.
    std::vector<uint8_t> buf(1, 0xEE);
    buf.insert(buf.end(), c.bytes.begin(), c.bytes.end());
    auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(buf.data() + 1);
    EXPECT_EQ(c.valid, DevPathIsValid(path) == TRUE) << c.name;
    // The strict size includes the end node, so for a valid path it equals the whole byte count.
    EXPECT_EQ(c.valid ? c.bytes.size() : 0, DevPathSize(path)) << c.name;
    EXPECT_EQ(c.loose, DevPathSizeLoose(path)) << c.name;
  }
}

// Every walker's stops, written out by hand: the offsets of the nodes the
// walk yields, then where it stops and why.
struct WalkCase {
  const char* name;
  std::vector<uint8_t> bytes;
  UINTN size;  // kDevpathUnbounded: the walk is not given one
  std::vector<UINTN> nodes;
  // Offset of the node that ended the walk, which is not listed in nodes: two nodes of 12 and 6
  // bytes give nodes 0 and 12, and stop 18.
  UINTN stop;
  DEVPATH_STEP why;
};

TEST_F(DevPathTest, WalkStopsAtTheEndAShortNodeOrTheLimit) {
  const UINTN any = kDevpathUnbounded;
  const WalkCase cases[] = {
      {"end node only", {0x7F, 0xFF, 4, 0}, any, {}, 0, kDevPathStepEnd},
      {"two nodes",
       {2, 1, 12, 0, 0xD0, 0x41, 3, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0, 0, 0x1C, 0x7F, 0xFF, 4, 0},
       any,
       {0, 12},
       18,
       kDevPathStepEnd},
      {"end of instance is a node", {0x7F, 0x01, 4, 0, 0x7F, 0xFF, 4, 0}, any, {0}, 4, kDevPathStepEnd},
      {"longer end node", {1, 1, 6, 0, 0, 0, 0x7F, 0xFF, 9, 0}, 10, {0}, 6, kDevPathStepEnd},
      {"node of length 0", {1, 1, 0, 0, 0x7F, 0xFF, 4, 0}, any, {}, 0, kDevPathStepShort},
      {"node of length 3 after one", {1, 1, 6, 0, 0, 0, 1, 1, 3, 0, 0x7F, 0xFF, 4, 0}, any, {0}, 6, kDevPathStepShort},
      {"end node of length 2", {1, 1, 6, 0, 0, 0, 0x7F, 0xFF, 2, 0}, any, {0}, 6, kDevPathStepShort},
      {"no room for a header", {1, 1, 6, 0, 0, 0, 0x7F, 0xFF, 4, 0}, 9, {0}, 6, kDevPathStepOutside},
      {"node past the limit", {1, 1, 6, 0, 0, 0, 0x7F, 0xFF, 4, 0}, 5, {}, 0, kDevPathStepOutside},
      {"node up to the limit", {1, 1, 6, 0, 0, 0, 0x7F, 0xFF, 4, 0}, 6, {0}, 6, kDevPathStepOutside},
      {"empty", {}, 0, {}, 0, kDevPathStepOutside},
  };
  for (const WalkCase& c : cases) {
    std::vector<uint8_t> buf(1, 0xEE);  // odd addresses
    buf.insert(buf.end(), c.bytes.begin(), c.bytes.end());
    buf.resize(buf.size() + 8, 0xEE);  // bytes past the path's own must not matter
    auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(buf.data() + 1);
    DEVPATH_WALK walk = DevPathWalk(path, c.size);
    std::vector<UINTN> nodes;
    while (DevPathWalkNext(&walk)) nodes.push_back(DevPathWalkOffset(walk, path));
    EXPECT_EQ(c.nodes, nodes) << c.name;
    EXPECT_EQ(c.stop, DevPathWalkOffset(walk, path)) << c.name;
    EXPECT_EQ(c.why, walk.Step) << c.name;
    // A stopped walk stays where it stopped.
    EXPECT_FALSE(DevPathWalkNext(&walk)) << c.name;
    EXPECT_EQ(c.stop, DevPathWalkOffset(walk, path)) << c.name;
  }
}

TEST_F(DevPathTest, CloneCopiesWholeValidPathIntoBootServicesPool) {
  for (const PathCase& c : Cases()) {
    auto* copy = reinterpret_cast<UINT8*>(DevPathClone(AsPath(c.bytes)));
    // Nothing was allocated for a rejected path, so there is no copy to free.
    if (!c.valid) {
      EXPECT_EQ(nullptr, copy) << c.name;
      continue;
    }
    ASSERT_NE(nullptr, copy) << c.name;
    // The pool's record shows the memory type and the requested size, which the copied bytes alone
    // can't; an oversized allocation would fail the size check.
    const tb::Allocation* a = bed.Pool().Find(copy);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(EfiBootServicesData, a->type);
    EXPECT_EQ(c.bytes.size(), a->size) << c.name;
    EXPECT_THAT(std::vector<uint8_t>(copy, copy + c.bytes.size()), ElementsAreArray(c.bytes)) << c.name;
    PoolFree(copy);
  }
  // Each copy was freed in the loop, so anything still live here was leaked, for instance by a
  // clone that returned null.
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

TEST_F(DevPathTest, NullPathAndPoolFailure) {
  EXPECT_FALSE(DevPathIsValid(nullptr));
  EXPECT_EQ(0u, DevPathSize(nullptr));
  EXPECT_EQ(0u, DevPathSizeLoose(nullptr));
  EXPECT_EQ(nullptr, DevPathClone(nullptr));

  std::vector<uint8_t> path = DevicePath().PciRoot(0).Pci(2, 0).Bytes();
  // Attempts() is the count so far, so adding 1 makes the very next allocation fail. The path
  // itself is valid, which leaves the pool as the reason for the null result.
  bed.Pool().FailAt(bed.Pool().Attempts() + 1);
  EXPECT_EQ(nullptr, DevPathClone(AsPath(path)));
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

}  // namespace
