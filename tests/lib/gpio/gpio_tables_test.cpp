// The firmware library's chipset tables against the chipset model's own
// transcription, row by row and field by field: a slip in either one shows.
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>

#include "lib/gpio/chipset.h"
#include "lib/gpio/pads.h"
#include "lib/gpio/root_ports.h"
#include "testbed/hw/chipset_tables.h"

namespace {

// Pairs a library table with the model's table for the same series. The row counts travel along
// because the arrays are held here as pointers, which no longer know their size.
struct Series {
  const char* name;
  const PAD_GROUP_ENTRY* code;
  size_t code_rows;
  const tb::GpioGroupLayout* model;
  size_t model_rows;
};

TEST(GpioTables, PadGroupsMatchTheChipsetModelRowByRow) {
  const Series series[] = {
      {"series 2", kPadGroupsSeries2, std::size(kPadGroupsSeries2), tb::kGpioGroupsSeries2,
       std::size(tb::kGpioGroupsSeries2)},
      {"series 1", kPadGroupsSeries1, std::size(kPadGroupsSeries1), tb::kGpioGroupsSeries1,
       std::size(tb::kGpioGroupsSeries1)},
  };
  for (const Series& s : series) {
    SCOPED_TRACE(s.name);
    // Must stop the test: the loop indexes both tables with one counter, and a shorter model table
    // would be read past its end.
    ASSERT_EQ(s.model_rows, s.code_rows);
    for (size_t g = 0; g < s.code_rows; ++g) {
      SCOPED_TRACE("group " + std::to_string(g));
      const PAD_GROUP_ENTRY& c = s.code[g];
      const tb::GpioGroupLayout& m = s.model[g];
      // Each column has its own labelled check, so a failure names the series, the group and the
      // register that differ.
      EXPECT_EQ(m.port, c.PortId) << "port id";
      EXPECT_EQ(m.own, c.OwnOffset) << "ownership";
      EXPECT_EQ(m.k0, c.Kind0Offset) << "kind 0";
      EXPECT_EQ(m.x1, c.X1Offset) << "X1";
      EXPECT_EQ(m.x2, c.X2Offset) << "X2";
      EXPECT_EQ(m.k2, c.Kind2Offset) << "kind 2";
      EXPECT_EQ(m.k1, c.Kind1Offset) << "kind 1";
      EXPECT_EQ(m.k4, c.Kind4Offset) << "kind 4";
      EXPECT_EQ(m.k3, c.Kind3Offset) << "kind 3";
      EXPECT_EQ(m.x3, c.X3Offset) << "X3";
      EXPECT_EQ(m.k5, c.Kind5Offset) << "kind 5";
      EXPECT_EQ(m.config_lock, c.ConfigLockOffset) << "configuration lock";
      EXPECT_EQ(m.output_lock, c.OutputLockOffset) << "output lock";
      EXPECT_EQ(m.pad_config, c.PadConfigOffset) << "pad configuration";
      EXPECT_EQ(m.pads, c.PadCount) << "pad count";
    }
  }
  // The marker for a register that a group lacks. Both tables use their own constant for it, so
  // the two must be equal for absent columns to mean the same.
  EXPECT_EQ(tb::kNoRegister, kPadNoRegister);
}

TEST(GpioTables, RootPortControllersMatchTheChipsetModelRowByRow) {
  // Like the pad groups, the sizes must agree before the rows are compared by a common index.
  ASSERT_EQ(std::size(tb::kRootPortControllersLayout), std::size(kRootPortControllers));
  for (size_t r = 0; r < std::size(kRootPortControllers); ++r) {
    SCOPED_TRACE("controller " + std::to_string(r));
    EXPECT_EQ(tb::kRootPortControllersLayout[r].device, kRootPortControllers[r].Device);
    EXPECT_EQ(tb::kRootPortControllersLayout[r].port, kRootPortControllers[r].PortId);
    EXPECT_EQ(tb::kRootPortControllersLayout[r].first_index, kRootPortControllers[r].FirstIndex);
  }
}

// What the series select: the pad identifiers' chip id and the table.
TEST(GpioTables, SeriesConstantsMatchTheChipsetModel) {
  EXPECT_EQ(tb::kChipsetSeries1, kChipsetSeries1);
  EXPECT_EQ(tb::kChipsetSeries2, kChipsetSeries2);
  EXPECT_EQ(tb::kChipsetSeriesUnknown, kChipsetSeriesUnknown);
  // The chip id is the top byte of a pad identifier. If it differed from the model's, pads of the
  // right series would be turned down as invalid.
  EXPECT_EQ(tb::LayoutOf(tb::kChipsetSeries1).pad_chip_id, kGpioChipsetIdSeries1);
  EXPECT_EQ(tb::LayoutOf(tb::kChipsetSeries2).pad_chip_id, kGpioChipsetIdSeries2);
}

}  // namespace
