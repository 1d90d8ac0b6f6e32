// The host-router models: a controller answering only with power after its
// settle time, behind a root port that must forward its bus; the mailbox.
#include "testbed/hw/host_router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/hw/hw.h"
#include "tests/support/fixture.h"

namespace {

using tb::PciExpress;
using ::testing::ElementsAre;

class HostRouterModel : public tb::BedTest {
 protected:
  HostRouterModel() {
    port.Attach(0, 0, &ctl);
    bed.Hardware().Pci().AttachRoot(1, 0, &port);
    port.Set(0x19, 1, 2);
    port.Set(0x1A, 1, 2);
  }
  uint32_t Read32(uint16_t reg) { return MmioRead32(PciExpress::Address(2, 0, 0, reg)); }
  void Write32(uint16_t reg, uint32_t v) { MmioWrite32(PciExpress::Address(2, 0, 0, reg), v); }
  tb::HostRouterController ctl{&bed.Hardware().Clock(), 0x15EA};
  tb::RouterRootPort port{0xA110, true};
};

TEST_F(HostRouterModel, AnswersOnlyPoweredAndSettledBehindAProgrammedPort) {
  ctl.settle_ns = 1000000;
  EXPECT_EQ(0xFFFFFFFFu, Read32(0));
  ctl.SetPowered(true);
  EXPECT_EQ(0xFFFFFFFFu, Read32(0));
  bed.Hardware().Clock().Advance(1000000);
  EXPECT_EQ(0x15EA8086u, Read32(0));
  port.Set(0x19, 1, 0);  // an unprogrammed port forwards nothing
  EXPECT_EQ(0xFFFFFFFFu, Read32(0));
  port.Set(0x19, 1, 2);
  ctl.SetPowered(false);
  EXPECT_EQ(0xFFFFFFFFu, Read32(0));
}

TEST_F(HostRouterModel, MailboxReadWriteAndClear) {
  ctl.SetPowered(true);
  ctl.level = 2;
  ctl.answer_delay_ns = 500;
  Write32(0x54C, 0x13);
  EXPECT_EQ(0u, Read32(0x548) & 1);
  bed.Hardware().Clock().Advance(500);
  EXPECT_EQ(0x201u, Read32(0x548));
  Write32(0x54C, 0);
  bed.Hardware().Clock().Advance(500);
  EXPECT_EQ(0x200u, Read32(0x548));
  Write32(0x54C, 0x511);
  bed.Hardware().Clock().Advance(500);
  EXPECT_EQ(0x501u, Read32(0x548));
  EXPECT_EQ(5, ctl.level);
  EXPECT_THAT(ctl.commands, ElementsAre(0x13, 0, 0x511));
  ctl.vanish_on_command = true;
  Write32(0x54C, 0x13);
  EXPECT_EQ(0xFFFFFFFFu, Read32(0x548));
}

TEST_F(HostRouterModel, ProcessorPortLinkTrainsAfterItsBusyReads) {
  // The count starts with the write to 0x508: the read before it uses none up, two more stay busy,
  // the third is clear.
  port.link_busy_reads = 2;
  uint64_t rp = PciExpress::Address(0, 1, 0, 0);
  EXPECT_EQ(0x02, MmioRead8(rp + 0x11A));  // held until training starts
  MmioWrite8(rp + 0x508, 0x02);
  EXPECT_EQ(0x02, MmioRead8(rp + 0x11A));
  EXPECT_EQ(0x02, MmioRead8(rp + 0x11A));
  EXPECT_EQ(0x00, MmioRead8(rp + 0x11A));
}

}  // namespace
