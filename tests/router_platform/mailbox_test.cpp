// The security-level exchange against the controller and root-port models:
// bus numbers, force power, the processor root port's link sequence, the
// wait for the controller and the mailbox handshake.
#include "tests/router_platform/router_fixture.h"

namespace {

using rt::RouterTest;
using tb::Access;
using tb::AccessKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The bed's clock counts nanoseconds, so expected times below are written as milliseconds times
// this.
constexpr uint64_t kMs = 1000000;

class MailboxTest : public RouterTest {
 protected:
  MailboxTest() {
    hob.c[1].enabled = 0;
    hob.delay_ms = 20;
  }
  // The exchange on the HOB record the earlier boot phase hands over, with
  // `level` as its SecurityLevel, as start-up hands it on.
  UINT8 Exchange(UINT8 write, UINT32 wait = 1, UINT8 level = 0) {
    hob.level = level;
    std::vector<uint8_t> bytes = rt::HobBytes(hob);
    ROUTER_INFO_HOB record;
    std::memcpy(&record, bytes.data(), sizeof(record));
    return ExchangeSecurityLevel(record, write, wait);
  }
  std::vector<uint32_t> PadWrites(uint16_t pad) {
    std::vector<uint32_t> out;
    for (const Access& a : bed.Bus().Log())
      if (a.kind == AccessKind::MmioWrite && a.address == PadConfigAddress(pad))
        out.push_back(static_cast<uint32_t>(a.value));
    return out;
  }
  // Writes to one root-port register (bus 0, device 1, function 0).
  std::vector<uint64_t> PortWrites(uint16_t reg) {
    std::vector<uint64_t> out;
    for (const Access& a : bed.Bus().Log())
      if (a.kind == AccessKind::MmioWrite && a.address == tb::PciExpress::Address(0, 1, 0, reg)) out.push_back(a.value);
    return out;
  }
  std::vector<uint64_t> PortTouched(std::initializer_list<uint16_t> regs) {
    std::vector<uint64_t> out;
    for (const Access& a : bed.Bus().Log())
      for (uint16_t r : regs)
        if (a.address == tb::PciExpress::Address(0, 1, 0, r)) out.push_back(a.address);
    return out;
  }
  uint64_t PadConfigAddress(uint16_t pad) {
    return tb::PrivateConfig::Address(0x6E, chipset.Window().PadConfigOffset(0, pad));
  }
};

TEST_F(MailboxTest, ReadWithTemporaryBusRestoresBothBusNumbers) {
  rt::Slot& s = AddSlot(0);
  s.ctl->level = 2;
  s.port->Set(0x1A, 1, 0x07);  // a stale subordinate number
  EXPECT_EQ(2, Exchange(0));
  EXPECT_THAT(PortWrites(0x19), ElementsAre(0x3F, 0));
  EXPECT_THAT(PortWrites(0x1A), ElementsAre(0x3F, 0));
  EXPECT_EQ(0, s.port->SecondaryBus());
  EXPECT_EQ(0, s.port->SubordinateBus());
  EXPECT_THAT(s.ctl->commands, ElementsAre(0x13, 0));
  EXPECT_THAT(bed.Hardware().PostCodes().codes, ElementsAre(0x7680, 0x7681));
  // The commands went to the controller on the temporary bus.
  EXPECT_THAT(MailboxWrites(), SizeIs(2));
  EXPECT_EQ(tb::PciExpress::Address(0x3F, 0, 0, 0x54C), MailboxWrites()[0].address);
}

TEST_F(MailboxTest, AssignedSecondaryBusIsUsedAndLeftAlone) {
  rt::Slot& s = AddSlot(0);
  s.port->Set(0x19, 1, 0x05);
  s.port->Set(0x1A, 1, 0x05);
  s.ctl->level = 3;
  EXPECT_EQ(3, Exchange(0));
  EXPECT_THAT(PortWrites(0x19), IsEmpty());
  EXPECT_THAT(PortWrites(0x1A), IsEmpty());
  EXPECT_EQ(tb::PciExpress::Address(5, 0, 0, 0x54C), MailboxWrites()[0].address);
}

TEST_F(MailboxTest, WriteSendsTheLevelAndLeavesTheResult) {
  rt::Slot& s = AddSlot(0);
  s.ctl->level = 0;
  // A write reports no level, so 0xFF here is not a failure; the controller model shows that the
  // level arrived.
  EXPECT_EQ(0xFF, Exchange(1, 1, 0x2A));
  // The level travels in the command's second byte: 0x2A shifted left by 8, plus 0x11, gives
  // 0x2A11.
  EXPECT_THAT(s.ctl->commands, ElementsAre(0x2A11, 0));
  EXPECT_EQ(0x2A, s.ctl->level);
}

TEST_F(MailboxTest, DoneAtFirstPollGivesTheLevelThenWaitsForTheClear) {
  rt::Slot& s = AddSlot(0);
  s.ctl->level = 2;  // status reads 0x00000201 right after the command
  EXPECT_EQ(2, Exchange(0));
  // One status read for the done bit, one for its clearing: no timer waits.
  EXPECT_EQ(2u, s.ctl->status_reads);
  EXPECT_THAT(s.ctl->commands, ElementsAre(0x13, 0));
}

TEST_F(MailboxTest, SlowAnswerIsPolledEveryHundredMilliseconds) {
  bed.Hardware().Timer().ns_per_read = 50000;  // keep the busy wait short in real time
  rt::Slot& s = AddSlot(0);
  s.ctl->level = 6;
  s.ctl->answer_delay_ns = 250 * kMs;
  uint64_t t0 = bed.Hardware().Clock().Nanoseconds();
  EXPECT_EQ(6, Exchange(0, 0));
  uint64_t elapsed = bed.Hardware().Clock().Nanoseconds() - t0;
  // Done seen at the fourth poll (after 3 x 100 ms), cleared after 3 more.
  EXPECT_EQ(8u, s.ctl->status_reads);
  EXPECT_GE(elapsed, 2 * 20 * kMs + 600 * kMs);
  EXPECT_LT(elapsed, 2 * 20 * kMs + 610 * kMs);
}

TEST_F(MailboxTest, NoAnswerTimesOutAfterFiftyPollsAndReadsFF) {
  bed.Hardware().Timer().ns_per_read = 1000000;
  rt::Slot& s = AddSlot(0);
  s.ctl->answers = false;
  uint64_t t0 = bed.Hardware().Clock().Nanoseconds();
  EXPECT_EQ(0xFF, Exchange(0, 0));
  // Fifty polls for the done bit; the clear wait passes at once.
  EXPECT_EQ(51u, s.ctl->status_reads);
  uint64_t elapsed = bed.Hardware().Clock().Nanoseconds() - t0;
  EXPECT_GE(elapsed, 5000 * kMs);
  EXPECT_LT(elapsed, 5000 * kMs + 2 * 20 * kMs + 100 * kMs);
  EXPECT_THAT(s.ctl->commands, ElementsAre(0x13, 0));
}

TEST_F(MailboxTest, VanishedControllerEndsEachWaitAtOnce) {
  rt::Slot& s = AddSlot(0);
  s.ctl->level = 1;
  s.ctl->vanish_on_command = true;
  uint64_t timer_reads = bed.Hardware().Timer().reads;
  EXPECT_EQ(0xFF, Exchange(0, 0));
  EXPECT_EQ(timer_reads, bed.Hardware().Timer().reads);  // no 100 ms wait at all
  EXPECT_THAT(bed.Hardware().PostCodes().codes, ElementsAre(0x7680, 0x7681));
}

TEST_F(MailboxTest, ControllerThatNeverAppearsGetsNoMailboxButPowerIsCycled) {
  rt::Slot& s = AddSlot(0);
  s.ctl->present = false;
  uint64_t t0 = bed.Hardware().Clock().Nanoseconds();
  EXPECT_EQ(0xFF, Exchange(0, 1));
  EXPECT_THAT(s.ctl->commands, IsEmpty());
  EXPECT_THAT(bed.Hardware().PostCodes().codes, IsEmpty());
  EXPECT_THAT(PadWrites(s.pad), ElementsAre(1, 0));  // asserted, released
  EXPECT_EQ(2 * 20 * kMs + 500 * kMs, bed.Hardware().Clock().Nanoseconds() - t0);
}

TEST_F(MailboxTest, DeviceIdOutsideTheListSkipsTheMailboxUnlessWaitIsZero) {
  rt::Slot& s = AddSlot(0, 0x1234);
  s.ctl->level = 5;
  EXPECT_EQ(0xFF, Exchange(0, 1));
  EXPECT_THAT(s.ctl->commands, IsEmpty());
  // The same device answers once wait is 0, which shows that the ID list alone held back the first
  // call.
  EXPECT_EQ(5, Exchange(0, 0));  // no device-ID check at all
  EXPECT_THAT(s.ctl->commands, ElementsAre(0x13, 0));
}

TEST_F(MailboxTest, ControllerSettlingAfterPowerIsWaitedFor) {
  rt::Slot& s = AddSlot(0);
  s.ctl->settle_ns = 35 * kMs;  // counted from the first poll that finds power on
  s.ctl->level = 4;
  EXPECT_EQ(4, Exchange(0, 1));
  size_t id_polls = 0;
  for (const Access& a : bed.Bus().Log()) id_polls += a.address == tb::PciExpress::Address(0x3F, 0, 0, 2);
  // Polls at 0 to 34 ms fail and the one at 35 ms succeeds, which makes 36. The address is the
  // Device ID register on the lent bus 0x3F.
  EXPECT_EQ(36u, id_polls);  // 35 polls 1 ms apart read all ones
}

// Pad 30 is asserted while the controller's power depends on pad 10, so the wait for a device ID
// fails and no command may be sent.
TEST_F(MailboxTest, UnpoweredControllerNeverAnswers) {
  hob.c[0].pad = rt::PadOf(30);  // the driver drives a pad the controller does not hang on
  rt::Slot& s = AddSlot(0);
  s.pad = 10;
  EXPECT_EQ(0xFF, Exchange(0, 1));
  EXPECT_THAT(s.ctl->commands, IsEmpty());
}

TEST_F(MailboxTest, KeepPowerDrivesThePadOnceAndWaitsOnce) {
  hob.keep_power = 1;
  rt::Slot& s = AddSlot(0);
  s.ctl->level = 1;
  uint64_t t0 = bed.Hardware().Clock().Nanoseconds();
  EXPECT_EQ(1, Exchange(0, 0));
  EXPECT_THAT(PadWrites(s.pad), ElementsAre(1));
  EXPECT_TRUE(chipset.Window().OutputLevel(0, s.pad));
  uint64_t elapsed = bed.Hardware().Clock().Nanoseconds() - t0;
  EXPECT_GE(elapsed, 20 * kMs);
  EXPECT_LT(elapsed, 21 * kMs);
}

TEST_F(MailboxTest, ActiveLowPadIsAssertedLowAndReleasedHigh) {
  hob.c[0].active = 0;
  rt::Slot& s = AddSlot(0);
  chipset.Window().SetPadConfig(0, s.pad, 0x44000701);  // other bits must survive
  s.ctl->level = 1;
  EXPECT_EQ(1, Exchange(0, 0));
  // Only bit 0 changes: 0x44000701 becomes 0x44000700 to assert and returns to 0x44000701 on
  // release. Writing a bare 0 or 1 would lose the pad's other settings.
  EXPECT_THAT(PadWrites(s.pad), ElementsAre(0x44000700, 0x44000701));
}

TEST_F(MailboxTest, ActiveLevelAboveOneIsNeverAssertedButReleasedToZero) {
  hob.c[0].active = 2;
  rt::Slot& s = AddSlot(0);
  s.PowerAlways();
  // Starting the pad at 1 makes the release to 0 a visible change. The slot needs PowerAlways
  // because no assertion will ever power it.
  chipset.Window().SetPadConfig(0, s.pad, 1);
  s.ctl->level = 1;
  EXPECT_EQ(1, Exchange(0, 0));
  EXPECT_THAT(PadWrites(s.pad), ElementsAre(0));
}

// Ownership blocks the pad writes but not the exchange: with power supplied from elsewhere the
// level is still read.
TEST_F(MailboxTest, PadOwnedByAnotherAgentIsNeverWritten) {
  rt::Slot& s = AddSlot(0);
  chipset.Window().SetOwnership(0, s.pad, 1);
  s.PowerAlways();
  s.ctl->level = 3;
  EXPECT_EQ(3, Exchange(0, 0));
  EXPECT_THAT(PadWrites(s.pad), IsEmpty());
}

TEST_F(MailboxTest, InvalidPadIsNeverWritten) {
  hob.c[0].pad = 0x04000000 | 10;  // chipset id of the other series
  rt::Slot& s = AddSlot(0);
  s.PowerAlways();
  // The 0 is the model's default level, not an error; a failed read would give 0xFF.
  EXPECT_EQ(0, Exchange(0, 0));
  for (const Access& a : bed.Bus().Log())
    EXPECT_FALSE(a.kind == AccessKind::MmioWrite && a.address >= rt::kPcrBase && a.address < rt::kPcrBase + 0x1000000)
        << std::hex << a.address;
}

TEST_F(MailboxTest, ProcessorRootPortLinkSequenceWhenHeldOff) {
  rt::Slot& s = AddSlot(0);
  s.port->Set(0xB0, 1, 0x10 | 0x41);  // held off; noise in the other bits
  s.port->Set(0xC20, 1, 0x30 | 0x82);
  s.port->Set(0xC38, 1, 0x08 | 0x11);
  s.port->Set(0x508, 1, 0x40);
  s.port->link_busy_reads = 3;
  uint64_t t0 = bed.Hardware().Clock().Nanoseconds();
  EXPECT_EQ(0, Exchange(0, 0));
  std::vector<Access> writes;
  for (const Access& a : bed.Bus().Log())
    if (a.kind == AccessKind::MmioWrite && (a.address & ~0xFFFull) == tb::PciExpress::Address(0, 1, 0, 0) &&
        (a.address & 0xFFF) >= 0xB0)
      writes.push_back(a);
  auto W = [](uint16_t reg, uint8_t v) { return Access{AccessKind::MmioWrite, 0xE0008000ull + reg, 1, v}; };
  EXPECT_THAT(writes, ElementsAre(W(0xC20, 0xA2), W(0xC20, 0x82), W(0xC38, 0x11), W(0xB0, 0x41), W(0x508, 0x42)));
  size_t status_reads = 0;
  for (const Access& a : bed.Bus().Log()) status_reads += a.address == 0xE000811Aull;
  EXPECT_EQ(4u, status_reads);                                   // three busy, then clear
  uint64_t elapsed = bed.Hardware().Clock().Nanoseconds() - t0;  // two force-power delays, three 2 ms polls
  EXPECT_GE(elapsed, 2 * 20 * kMs + 3 * 2 * kMs);
  EXPECT_LT(elapsed, 2 * 20 * kMs + 4 * 2 * kMs);
}

TEST_F(MailboxTest, ProcessorRootPortLinkNeverReadyStopsAfterSixteenPolls) {
  rt::Slot& s = AddSlot(0);
  s.port->Set(0xB0, 1, 0x10);
  s.port->link_busy_reads = 1000;
  s.PowerAlways();
  // A link that stays busy ends the polling but not the exchange, which still reads level 0.
  EXPECT_EQ(0, Exchange(0, 0));
  size_t status_reads = 0;
  for (const Access& a : bed.Bus().Log()) status_reads += a.address == 0xE000811Aull;
  EXPECT_EQ(16u, status_reads);
}

TEST_F(MailboxTest, LinkRegistersUntouchedWhenNotHeldOff) {
  rt::Slot& s = AddSlot(0);
  s.port->Set(0xB0, 1, 0xEF);  // every bit but 4
  EXPECT_EQ(0, Exchange(0, 0));
  EXPECT_THAT(PortTouched({0xC20, 0xC38, 0x508, 0x11A}), IsEmpty());
}

// A chipset root port: number 6 is index 5, port 1 of root-port controller 1
// (device 0x1C), whose function the chipset's register gives.
TEST_F(MailboxTest, ChipsetRootPortIsFoundThroughTheRootPortMap) {
  hob.c[0].kind = kRootPortTypeChipset;
  hob.c[0].number = 6;
  chipset.Window().SetRootPortFunctions(1, {0, 5, 2, 3});
  tb::RouterRootPort port(0xA11C, false);
  port.Set(0xB0, 1, 0x10);  // means nothing on a chipset root port
  tb::HostRouterController ctl(&bed.Hardware().Clock(), 0x15D3);
  ctl.level = 7;
  ctl.SetPowered(true);
  port.Attach(0, 0, &ctl);
  bed.Hardware().Pci().AttachRoot(0x1C, 5, &port);
  EXPECT_EQ(7, Exchange(0, 1));
  for (const Access& a : bed.Bus().Log())
    for (uint16_t r : {0xC20, 0xC38, 0x508, 0x11A}) EXPECT_NE(tb::PciExpress::Address(0, 0x1C, 5, r), a.address);
  bed.Hardware().Pci().DetachRoot(0x1C, 5);
}

TEST_F(MailboxTest, BothControllersReadTheLaterOneDecides) {
  hob.c[1].enabled = 1;
  hob.c[1].number = 2;
  AddSlot(0).ctl->level = 1;
  AddSlot(1).ctl->level = 2;
  EXPECT_EQ(2, Exchange(0, 0));
  EXPECT_THAT(bed.Hardware().PostCodes().codes, ElementsAre(0x7680, 0x7681, 0x7680, 0x7681));
}

TEST_F(MailboxTest, OnlyEnableListEntriesOfOneAreVisited) {
  AddSlot(0).ctl->level = 1;
  hob.c[0].enabled = 2;
  hob.c[1].enabled = 0;
  EXPECT_EQ(0xFF, Exchange(0, 0));
  EXPECT_THAT(bed.Bus().Log(), IsEmpty());
}

// Skipped controllers leave no pad, bus or port-0x80 activity.
TEST_F(MailboxTest, UnmappableOrAbsentRootPortIsSkippedSilently) {
  struct Case {
    uint8_t kind, number;
  } cases[] = {{2, 0}, {2, 4}, {3, 1}};
  for (const Case& c : cases) {
    hob.c[0].kind = c.kind;
    hob.c[0].number = c.number;
    bed.Bus().ClearLog();
    EXPECT_EQ(0xFF, Exchange(0, 1));
    EXPECT_THAT(bed.Bus().Log(), IsEmpty()) << int(c.kind) << "/" << int(c.number);
  }
  // A mappable root port that does not answer: one Device ID read, nothing more.
  hob.c[0].kind = 2;
  hob.c[0].number = 1;
  bed.Bus().ClearLog();
  uint64_t t0 = bed.Hardware().Clock().Nanoseconds();
  EXPECT_EQ(0xFF, Exchange(0, 1));
  EXPECT_THAT(bed.Bus().Log(), ElementsAre(Access{AccessKind::MmioRead, 0xE0008002ull, 2, 0xFFFF}));
  EXPECT_EQ(t0, bed.Hardware().Clock().Nanoseconds());
}

// The exchange takes the record start-up found: without the HOB start-up
// stops first, and no controller, pad or port is touched.
TEST_F(MailboxTest, MissingHobTouchesNothing) {
  AddSlot(0).ctl->level = 1;
  setup[1332] = 0;
  SetSetup();
  SetSaSetup();
  policy.Install(bed);
  pcd.Install(bed);
  bed.PublishHobs();
  EXPECT_EQ(EFI_NOT_FOUND, RouterPlatformEntryPoint(bed.ImageHandle(), bed.SystemTable()));
  EXPECT_THAT(MailboxWrites(), IsEmpty());
  EXPECT_THAT(bed.Hardware().PostCodes().codes, IsEmpty());
}

}  // namespace
