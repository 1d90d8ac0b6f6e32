// Start-up: what each early exit leaves in force, the security-level alignment
// with its "Setup" write-back, and the registrations.

#include "tests/router_platform/router_fixture.h"
#include "uefi/guids.h"

namespace {

using rt::RouterTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Start-up is judged by what it leaves behind: published protocols, registered events, live
// allocations and variable writes. The helpers turn these into short checks. Some tests call the
// entry point by hand instead of through Boot, so that they can omit or alter one input.
class EntryTest : public RouterTest {
 protected:
  bool NvsPublished() const { return bed.Locate(gRouterNvsAreaProtocolGuid) != nullptr; }
  bool BusMasterPublished() const { return bed.Locate(gRouterBusMasterDisableProtocolGuid) != nullptr; }
  size_t SetupWriteCount() const {
    size_t n = 0;
    for (const tb::VariableWrite& w : bed.VariableWrites())
      if (w.name == u"Setup") ++n;
    return n;
  }
  // Null when "Setup" was not written, so a caller has to know that a write took place before it
  // uses the result.
  const tb::VariableWrite* LastSetupWrite() const {
    const tb::VariableWrite* last = nullptr;
    for (const tb::VariableWrite& w : bed.VariableWrites())
      if (w.name == u"Setup") last = &w;
    return last;
  }
};

TEST_F(EntryTest, NoHobEndsStartUpWithNotFoundAndNothingDone) {
  bed.PublishHobs();
  SetSetup();
  SetSaSetup();
  policy.Install(bed);
  // The list was published without the router HOB. The other inputs are all present, so the status
  // can only come from the missing record.
  EXPECT_EQ(EFI_NOT_FOUND, RouterPlatformEntryPoint(bed.ImageHandle(), bed.SystemTable()));
  EXPECT_FALSE(NvsPublished());
  EXPECT_FALSE(BusMasterPublished());
  EXPECT_THAT(bed.Events(), IsEmpty());
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
  // The XOR is 0 only if the first four policy bytes still hold the fill pattern 0xA5.
  EXPECT_EQ(0u, ReadLe32(policy.bytes.data() + 0) ^ 0xA5A5A5A5u);  // policy untouched
}

TEST_F(EntryTest, HobTooShortForItsRecordCountsAsMissing) {
  std::vector<uint8_t> b = rt::HobBytes(hob);
  // Rounding up adds at most 7 bytes, so with 12 removed the HOB stays at least 5 bytes short.
  // Removing fewer than 8 could be hidden by the rounding.
  b.resize(sizeof(ROUTER_INFO_HOB) - 12);  // HOB lengths round up to 8 bytes
  bed.Hobs().Guid(gRouterInfoHobGuid, b);
  bed.PublishHobs();
  EXPECT_EQ(EFI_NOT_FOUND, RouterPlatformEntryPoint(bed.ImageHandle(), bed.SystemTable()));
  EXPECT_THAT(bed.Events(), IsEmpty());
}

// Each early exit keeps what came before it: the NVS area, its protocol and
// the ACPI-update notification exist once the HOB was found. The bus-master
// shutdown needs only the HOB, so it is armed on every exit: the endpoint
// below the enabled controller's root port stops its DMA when boot services
// end.
class EarlyExitTest : public RouterTest, public ::testing::WithParamInterface<int> {};

TEST_P(EarlyExitTest, KeepsTheNvsAreaTheAcpiUpdateAndTheBusMasterShutdown) {
  rt::Slot& slot = AddSlot(0);
  slot.PowerAlways();
  slot.port->Set(0x04, 2, 0x0406);
  slot.port->Set(0x19, 2, 0x0505);  // secondary and subordinate bus 5
  slot.ctl->Set(0x04, 2, 0x0406);
  PublishHob();
  SetSetup();
  SetSaSetup();
  policy.Install(bed);
  switch (GetParam()) {
    case 0:
      bed.DeleteVariable(u"SaSetup", gSaSetupVariableGuid);
      break;
    case 1:
      bed.SetVariable(u"SaSetup", gSaSetupVariableGuid, std::vector<uint8_t>(rt::kSaSetupSize + 1));
      break;
    case 2:
      bed.FailVariableRead(u"Setup", EFI_DEVICE_ERROR);
      break;
    case 3:
      bed.Uninstall(bed.HandlesWith(gRouterPolicyProtocolGuid)[0], gRouterPolicyProtocolGuid);
      break;
  }
  EXPECT_EQ(EFI_SUCCESS, RouterPlatformEntryPoint(bed.ImageHandle(), bed.SystemTable()));
  EXPECT_TRUE(bed.Locate(gRouterNvsAreaProtocolGuid) != nullptr);
  EXPECT_THAT(EventsFor(OnEndOfDxeAcpiUpdate), SizeIs(1));
  EXPECT_THAT(EventsFor(OnEndOfDxeDowngradeCheck), IsEmpty());
  EXPECT_THAT(EventsFor(OnReadyToBoot), IsEmpty());
  EXPECT_THAT(MailboxWrites(), IsEmpty());
  EXPECT_THAT(bed.VariableWrites(), IsEmpty());
  // Only the published area outlives start-up.
  ASSERT_THAT(bed.Pool().Live(), SizeIs(1));
  EXPECT_EQ(EfiACPIMemoryNVS, bed.Pool().Live()[0].type);

  std::vector<tb::EventInfo> exits = EventsFor(OnExitBootServices);
  ASSERT_THAT(exits, SizeIs(1));
  EXPECT_EQ(gEfiEventExitBootServicesGuid, *exits[0].group);
  EXPECT_EQ(TPL_CALLBACK, exits[0].tpl);
  auto* bm = static_cast<ROUTER_BUS_MASTER_DISABLE_PROTOCOL*>(bed.Locate(gRouterBusMasterDisableProtocolGuid));
  ASSERT_NE(nullptr, bm);
  EXPECT_EQ(DisableBusMaster, bm->DisableBusMaster);
  bed.SignalGroup(gEfiEventExitBootServicesGuid);
  EXPECT_THAT(slot.ctl->command_writes, ElementsAre(0x0402));
  EXPECT_THAT(slot.port->command_writes, ElementsAre(0x0402));
}
INSTANTIATE_TEST_SUITE_P(SaSetupMissingTooLargeSetupUnreadablePolicyMissing, EarlyExitTest,
                         ::testing::Values(0, 1, 2, 3));

TEST_F(EntryTest, FullStartUpRegistersEverythingInOrder) {
  AddSlot(0);
  AddSlot(1);
  // Turns on the boot check, without which the list below would have three events in place of
  // four.
  setup[1188] = 1;
  EXPECT_EQ(EFI_SUCCESS, Boot());
  ASSERT_NE(nullptr, Area());
  auto* nvs = static_cast<ROUTER_NVS_AREA_PROTOCOL*>(bed.Locate(gRouterNvsAreaProtocolGuid));
  ASSERT_NE(nullptr, nvs);
  EXPECT_EQ(Area(), nvs->Area);
  auto* bm = static_cast<ROUTER_BUS_MASTER_DISABLE_PROTOCOL*>(bed.Locate(gRouterBusMasterDisableProtocolGuid));
  ASSERT_NE(nullptr, bm);
  EXPECT_EQ(DisableBusMaster, bm->DisableBusMaster);

  // Events are listed in the order they were created. The first and third share the End of DXE
  // group, so the notify function is what tells them apart.
  std::vector<tb::EventInfo> ev = bed.Events();
  ASSERT_THAT(ev, SizeIs(4));
  EXPECT_EQ(OnEndOfDxeAcpiUpdate, ev[0].notify);
  EXPECT_EQ(gEfiEndOfDxeEventGroupGuid, *ev[0].group);
  EXPECT_EQ(TPL_CALLBACK, ev[0].tpl);
  EXPECT_EQ(OnReadyToBoot, ev[1].notify);
  EXPECT_EQ(gEfiEventReadyToBootGuid, *ev[1].group);
  EXPECT_EQ(TPL_NOTIFY, ev[1].tpl);
  EXPECT_EQ(OnEndOfDxeDowngradeCheck, ev[2].notify);  // "SaSetup" byte 249 is 0
  EXPECT_EQ(gEfiEndOfDxeEventGroupGuid, *ev[2].group);
  EXPECT_EQ(OnExitBootServices, ev[3].notify);
  EXPECT_EQ(gEfiEventExitBootServicesGuid, *ev[3].group);
  EXPECT_EQ(TPL_CALLBACK, ev[3].tpl);
  for (const tb::EventInfo& e : ev) EXPECT_EQ(EVT_NOTIFY_SIGNAL, e.type);

  // Left behind: the area and the downgrade context, nothing else.
  EXPECT_THAT(bed.Pool().Live(), SizeIs(2));
  bed.SignalGroup(gEfiEndOfDxeEventGroupGuid);
  // Signalling End of DXE runs the downgrade notification, which frees its context and leaves only
  // the NVS area.
  EXPECT_THAT(bed.Pool().Live(), SizeIs(1));
  EXPECT_THAT(bed.Pool().errors, IsEmpty());
}

TEST_F(EntryTest, LevelAlignedByReadWriteReadAndRecordedInSetup) {
  AddSlot(0).ctl->level = 0;
  // With one controller left, the command list holds a single controller's traffic and can be
  // compared exactly.
  hob.c[1].enabled = 0;
  hob.level = 2;
  // The stored level 0 differs from the requested 2, which is what starts the exchange at all.
  setup[1332] = 0;
  setup[100] = 0x77;  // other bytes are written back unchanged
  EXPECT_EQ(EFI_SUCCESS, Boot());
  EXPECT_EQ(2, slots[0].ctl->level);
  // The write command 0x211 stands between two reads with 0x13, and a 0 follows each command. The
  // second read is what confirms the new level.
  EXPECT_THAT(slots[0].ctl->commands, ElementsAre(0x13, 0, 0x211, 0, 0x13, 0));
  ASSERT_EQ(1u, SetupWriteCount());
  const tb::VariableWrite* w = LastSetupWrite();
  EXPECT_EQ(rt::kSetupSize, w->data.size());
  EXPECT_EQ(2, w->data[1332]);
  EXPECT_EQ(0x77, w->data[100]);
  EXPECT_EQ(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, w->attributes);
}

TEST_F(EntryTest, ShorterSetupIsWrittenBackWholeWithItsAttributes) {
  hob.c[0].enabled = 0;
  hob.c[1].enabled = 1;
  hob.c[1].number = 2;
  AddSlot(1).ctl->level = 1;
  // Shorter than the full size but still long enough to contain byte 1332. The write covers the
  // full kSetupSize all the same.
  setup.resize(1400);
  PublishHob();
  // Stored by hand with boot-service access only, to show that the write-back reuses the
  // attributes it read and does not apply a fixed set.
  bed.SetVariable(u"Setup", gSetupVariableGuid, setup, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  SetSaSetup();
  policy.Install(bed);
  EXPECT_EQ(EFI_SUCCESS, RouterPlatformEntryPoint(bed.ImageHandle(), bed.SystemTable()));
  ASSERT_EQ(1u, SetupWriteCount());
  EXPECT_EQ(rt::kSetupSize, LastSetupWrite()->data.size());
  EXPECT_EQ(1, LastSetupWrite()->data[1332]);
  EXPECT_EQ(EFI_VARIABLE_BOOTSERVICE_ACCESS, LastSetupWrite()->attributes);
}

TEST_F(EntryTest, ReadBackDifferingAfterTheWriteIsWhatSetupRecords) {
  rt::Slot& s = AddSlot(0);
  s.ctl->level = 1;
  s.ctl->accepts_writes = false;
  hob.c[1].enabled = 0;
  hob.level = 3;
  EXPECT_EQ(EFI_SUCCESS, Boot());
  ASSERT_EQ(1u, SetupWriteCount());
  // Level 3 was requested but the controller stays at 1, and "Setup" receives the 1 that was read
  // back. Recording the request would hide the failed write from later code.
  EXPECT_EQ(1, LastSetupWrite()->data[1332]);
}

TEST_F(EntryTest, LevelAlreadyRecordedMeansNoMailboxAndNoSetVariable) {
  AddSlot(0);
  AddSlot(1);
  hob.level = 4;
  setup[1332] = 4;
  EXPECT_EQ(EFI_SUCCESS, Boot());
  EXPECT_THAT(MailboxWrites(), IsEmpty());
  EXPECT_THAT(bed.Hardware().PostCodes().codes, IsEmpty());
  EXPECT_EQ(0u, SetupWriteCount());
}

TEST_F(EntryTest, NoControllerAnsweringRecordsFF) {
  hob.level = 1;
  EXPECT_EQ(EFI_SUCCESS, Boot());  // no root ports at all
  ASSERT_EQ(1u, SetupWriteCount());
  // 0xFF is recorded when no controller answers the read. The requested level 1 is not stored,
  // since nothing confirmed it.
  EXPECT_EQ(0xFF, LastSetupWrite()->data[1332]);
}

TEST_F(EntryTest, BothControllersDisabledSkipTheExchangeAndTheBootCheck) {
  AddSlot(0);
  AddSlot(1);
  // Only the value 1 enables a controller, so 2 is treated like 0 here.
  hob.c[0].enabled = 2;
  hob.c[1].enabled = 0;
  setup[1188] = 1;
  setup[1332] = 0;  // would count as downgraded if the controllers were handled
  // Byte 249 at 0 would register the downgrade notification for its own reason; 1 rules that out.
  sa_setup[249] = 1;
  EXPECT_EQ(EFI_SUCCESS, Boot());
  EXPECT_THAT(MailboxWrites(), IsEmpty());
  EXPECT_EQ(0u, SetupWriteCount());
  EXPECT_THAT(EventsFor(OnReadyToBoot), IsEmpty());
  EXPECT_THAT(EventsFor(OnEndOfDxeDowngradeCheck), IsEmpty());
  // Disabled controllers skip only their own steps; start-up still runs to its last registration.
  EXPECT_THAT(EventsFor(OnExitBootServices), SizeIs(1));
  EXPECT_NE(nullptr, bed.Locate(gRouterBusMasterDisableProtocolGuid));
}

// The two bytes are judged differently: byte 1187 counts only when it is exactly 1, while byte
// 1188 also counts with the value 5. The rows 2, 0 and 2, 5 show the difference.
struct BootCheckCase {
  uint8_t b1187, b1188;
  bool registered;
};
// GoogleTest finds this printer by the argument's type and uses it to describe a parameter in
// failure messages, so it has to stay in the same namespace as the struct.
void PrintTo(const BootCheckCase& c, std::ostream* os) {
  *os << "Setup[1187]=" << int(c.b1187) << " Setup[1188]=" << int(c.b1188) << (c.registered ? " registers" : "");
}
class BootCheckTest : public RouterTest, public ::testing::WithParamInterface<BootCheckCase> {};

TEST_P(BootCheckTest, RegisteredByByte1188OrByte1187EqualToOne) {
  const BootCheckCase& c = GetParam();
  hob.level = 0;
  setup[1187] = c.b1187;
  setup[1188] = c.b1188;
  EXPECT_EQ(EFI_SUCCESS, Boot());
  EXPECT_THAT(EventsFor(OnReadyToBoot), SizeIs(c.registered ? 1 : 0));
}
INSTANTIATE_TEST_SUITE_P(Table, BootCheckTest,
                         ::testing::Values(BootCheckCase{0, 0, false}, BootCheckCase{0, 1, true},
                                           BootCheckCase{1, 0, true}, BootCheckCase{2, 0, false},
                                           BootCheckCase{2, 5, true}));

// The downgrade notification: registered when "SaSetup" byte 249 is 0 or the
// recorded level is 0 without "Setup" byte 1334; its context says which.
struct DowngradeCase {
  uint8_t sa249, level, b1334;
  bool registered;
  // Set only when the level caused the registration. With byte 249 at 0 and level 1 the
  // notification is registered with Downgraded 0, so at End of DXE it frees its context and logs
  // nothing.
  uint8_t downgraded;
};
void PrintTo(const DowngradeCase& c, std::ostream* os) {
  *os << "SaSetup[249]=" << int(c.sa249) << " level=" << int(c.level) << " Setup[1334]=" << int(c.b1334)
      << (c.registered ? " registers" : "");
}
class DowngradeRegistrationTest : public RouterTest, public ::testing::WithParamInterface<DowngradeCase> {};

TEST_P(DowngradeRegistrationTest, ContextFromSaSetupAndTheLevel) {
  const DowngradeCase& c = GetParam();
  hob.level = c.level;
  setup[1332] = c.level;  // already aligned: no exchange
  setup[1334] = c.b1334;
  sa_setup[249] = c.sa249;
  EXPECT_EQ(EFI_SUCCESS, Boot());
  std::vector<tb::EventInfo> found = EventsFor(OnEndOfDxeDowngradeCheck);
  ASSERT_THAT(found, SizeIs(c.registered ? 1 : 0));
  // Without a registration the list is empty, and reading found[0] would be out of bounds.
  if (!c.registered) return;
  auto* ctx = static_cast<const DOWNGRADE_CONTEXT*>(found[0].context);
  EXPECT_EQ(c.sa249, ctx->SaSetupOption);
  EXPECT_EQ(c.downgraded, ctx->Downgraded);
  // The pool record confirms that the context has its own allocation of exactly the structure's
  // size, which the notification can later free.
  EXPECT_EQ(sizeof(DOWNGRADE_CONTEXT), bed.Pool().Find(ctx)->size);
  EXPECT_EQ(gEfiEndOfDxeEventGroupGuid, *found[0].group);
}
INSTANTIATE_TEST_SUITE_P(Table, DowngradeRegistrationTest,
                         ::testing::Values(DowngradeCase{1, 1, 0, false, 0}, DowngradeCase{0, 1, 0, true, 0},
                                           DowngradeCase{1, 0, 0, true, 1}, DowngradeCase{1, 0, 1, false, 0},
                                           DowngradeCase{0, 0, 0, true, 1}));

// Each of the five bytes is set to 0 in one row while the others stay 1, so each is shown to be
// necessary. The last row uses 9, 2, 3, 4 and 5 to show that values other than 1 count as set.
struct IdentifyCase {
  uint8_t b20, b1062, b1184, b1313, b1645;
  BOOLEAN identify;
};
void PrintTo(const IdentifyCase& c, std::ostream* os) {
  *os << "Setup[20,1062,1184,1313,1645]=" << int(c.b20) << "," << int(c.b1062) << "," << int(c.b1184) << ","
      << int(c.b1313) << "," << int(c.b1645) << (c.identify ? " identifies" : "");
}
class IdentifyFlagTest : public RouterTest, public ::testing::WithParamInterface<IdentifyCase> {};

TEST_P(IdentifyFlagTest, NeedsByte20AndAllFourGates) {
  const IdentifyCase& c = GetParam();
  setup[20] = c.b20;
  setup[1062] = c.b1062;
  setup[1184] = c.b1184;
  setup[1313] = c.b1313;
  setup[1645] = c.b1645;
  PublishHob();
  SetSetup();
  SetSaSetup();  // no policy producer: decided before it is looked for
  EXPECT_EQ(EFI_SUCCESS, RouterPlatformEntryPoint(bed.ImageHandle(), bed.SystemTable()));
  // Start-up returns early because no policy is present, yet the flag in the global state has to
  // be right by then.
  EXPECT_EQ(c.identify, gRouterPlatform.IdentifyControllers);
}
INSTANTIATE_TEST_SUITE_P(Table, IdentifyFlagTest,
                         ::testing::Values(IdentifyCase{1, 1, 1, 1, 1, TRUE}, IdentifyCase{0, 1, 1, 1, 1, FALSE},
                                           IdentifyCase{1, 0, 1, 1, 1, FALSE}, IdentifyCase{1, 1, 0, 1, 1, FALSE},
                                           IdentifyCase{1, 1, 1, 0, 1, FALSE}, IdentifyCase{1, 1, 1, 1, 0, FALSE},
                                           IdentifyCase{9, 2, 3, 4, 5, TRUE}));

// Stands in for the page allocation service and refuses each request, leaving pool allocations
// working. That separates the loss of the NVS area from a general lack of memory.
EFI_STATUS EFIAPI NoPages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*) {
  return EFI_OUT_OF_RESOURCES;
}

TEST_F(EntryTest, NvsPageUnavailablePublishesNoArea) {
  AddSlot(0);
  hob.c[1].enabled = 0;
  // Replaced before Boot, because the area is allocated during start-up.
  bed.BootServices()->AllocatePages = NoPages;
  EXPECT_EQ(EFI_SUCCESS, Boot());
  EXPECT_EQ(nullptr, Area());
  EXPECT_EQ(nullptr, bed.Locate(gRouterNvsAreaProtocolGuid));
  // The rest of start-up goes on.
  EXPECT_THAT(EventsFor(OnEndOfDxeAcpiUpdate), SizeIs(1));
  EXPECT_THAT(EventsFor(OnExitBootServices), SizeIs(1));
  EXPECT_EQ(1, slots[0].ctl->level);
}

// Pool attempts of a full start-up: 1 "Setup" (read once for every step), 2
// the NVS page, 3 "SaSetup", 4 the downgrade context.
class AllocationFailureTest : public RouterTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(AllocationFailureTest, EndsStartUpWithoutLeaks) {
  uint64_t n = GetParam();
  PublishHob();
  SetSetup();
  SetSaSetup();
  policy.Install(bed);
  bed.Pool().FailAt(bed.Pool().Attempts() + n);
  EXPECT_EQ(EFI_SUCCESS, RouterPlatformEntryPoint(bed.ImageHandle(), bed.SystemTable()));
  for (const tb::Allocation& a : bed.Pool().Live()) {
    bool kept = a.type == EfiACPIMemoryNVS || (a.size == sizeof(DOWNGRADE_CONTEXT) && n != 4);
    EXPECT_TRUE(kept) << "left behind: " << a.size << " bytes";
  }
  EXPECT_THAT(bed.Pool().errors, IsEmpty());
  EXPECT_THAT(EventsFor(OnEndOfDxeAcpiUpdate), SizeIs(1));
  EXPECT_THAT(EventsFor(OnExitBootServices), SizeIs(1));
  EXPECT_EQ(n == 2, Area() == nullptr);
}
INSTANTIATE_TEST_SUITE_P(EachAttempt, AllocationFailureTest, ::testing::Values(1, 2, 3, 4));

// Both controllers enabled but absent: every wait the exchange takes is on
// the virtual clock, which must show exactly the delays the exchanges ask for.
TEST_F(EntryTest, MissingControllersCostTheirWaitsInVirtualTime) {
  for (int i = 0; i < 2; ++i) {
    rt::Slot& s = AddSlot(i);
    s.ctl->present = false;  // the root ports answer, the controllers never do
  }
  hob.delay_ms = 30;
  setup[1224] = 1;  // policy bits 19:18: wait for the controllers
  EXPECT_EQ(EFI_SUCCESS, Boot());
  // Three exchanges (read, write, read) of two controllers, each: force-power
  // delay twice and 500 polls of 1 ms for the controller to appear.
  uint64_t per_controller_ms = 2 * 30 + 500;
  EXPECT_GE(bed.Hardware().Clock().Nanoseconds(), 3 * 2 * per_controller_ms * 1000000ull);
  EXPECT_LT(bed.Hardware().Clock().Nanoseconds(), (3 * 2 * per_controller_ms + 50) * 1000000ull);
  EXPECT_THAT(MailboxWrites(), IsEmpty());
  EXPECT_EQ(0xFF, LastSetupWrite()->data[1332]);
}

}  // namespace
