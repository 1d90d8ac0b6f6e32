// RouterPlatformDxe through a whole boot on a board with host-router
// controllers: force-power pads in the chipset window, the mailbox in PCI
// Express configuration space, the "Setup" write-back, the late events.
#include "tests/router_platform/router_fixture.h"
#include "tests/system/scenario.h"

namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;

// The board: chipset, policy producer, PCD, and one controller per enabled
// HOB record behind processor root port n (device 1, function n - 1).
struct RouterBoard {
  // The power callbacks and the PCI model hold pointers into this object, so a board must not be
  // copied or moved and has to last as long as the boot that uses it.
  RouterBoard(tb::TestBed& bed, const rt::HobSpec& hob, uint8_t ctl_level)
      : chipset(bed.Bus(), bed.Hardware().Pci(), kChipsetSeries1) {
    for (int i = 0; i < 2; ++i) {
      // A slot that is skipped keeps null port and ctl pointers; checks may only follow those of
      // enabled records.
      if (hob.c[i].enabled != 1) continue;
      rt::Slot& s = slots[i];
      s.port = std::make_unique<tb::RouterRootPort>(0xA110, true);
      s.ctl = std::make_unique<tb::HostRouterController>(&bed.Hardware().Clock(), 0x15EA);
      s.ctl->level = ctl_level;
      // Only the low 16 bits are kept, and the callback below reads group 0, so the record has to
      // name a pad of that group.
      s.pad = static_cast<uint16_t>(hob.c[i].pad & 0xFFFF);
      s.active = hob.c[i].active;
      // Worked out anew at each call, so power follows the driver's pad writes. With active 1 the
      // controller is on while the output is high; with active 0, while it is low.
      s.ctl->power = [this, &s] { return chipset.Window().OutputLevel(0, s.pad) == (s.active == 1); };
      s.port->Attach(0, 0, s.ctl.get());
      bed.Hardware().Pci().AttachRoot(1, static_cast<uint8_t>(hob.c[i].number - 1), s.port.get());
    }
    bed.Hobs().Guid(gRouterInfoHobGuid, rt::HobBytes(hob));
    bed.PublishHobs();
    // All zero, so the recorded level is 0 and differs from the HOB's unless a scenario writes
    // "Setup" again.
    bed.SetVariable(u"Setup", gSetupVariableGuid, std::vector<uint8_t>(rt::kSetupSize, 0));
    bed.SetVariable(u"SaSetup", gSaSetupVariableGuid, std::vector<uint8_t>(rt::kSaSetupSize, 0));
    policy.Install(bed);
    pcd.Install(bed);
  }
  // Declared ahead of the slots so that it is built before them and destroyed after them: their
  // power callbacks read it.
  tb::Chipset chipset;
  tb::RouterPolicyModel policy;
  tb::PcdModel pcd;
  rt::Slot slots[2];
};

// Record 1 is switched off, which leaves slots[1] empty; record 0 keeps the other HobSpec
// defaults.
rt::HobSpec OneController(uint8_t level) {
  rt::HobSpec h;
  h.level = level;
  h.c[0].pad = rt::PadOf(10);
  h.c[1].enabled = 0;
  return h;
}

const sys::Scenario kScenarios[] = {
    {.name = "level raised through the mailbox",
     .drivers = {&sys::kRouterPlatform},
     .platform = [](sys::World& w) { w.Make<RouterBoard>("board", w.bed, OneController(2), 0); },
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(o.status, ElementsAre(EFI_SUCCESS));
           EXPECT_THAT(o.steps, Each(std::string("ok")));
           auto& board = w.Get<RouterBoard>("board");
           EXPECT_EQ(2, board.slots[0].ctl->level);
           // The list is exact: a repeated, missing or reordered mailbox command fails here.
           EXPECT_THAT(board.slots[0].ctl->commands, ElementsAre(0x13, 0, 0x211, 0, 0x13, 0));
           EXPECT_TRUE(w.bed.Locate(gRouterNvsAreaProtocolGuid) != nullptr);
           // One access in each range is enough: 0xFD000000 to 0xFDFFFFFF for the chipset,
           // 0xE0000000 to 0xEFFFFFFF for PCI Express configuration space.
           bool chipset_window = false, pcie_window = false;
           for (const tb::Access& a : w.bed.Bus().Log()) {
             chipset_window |= a.address >= 0xFD000000 && a.address < 0xFE000000;
             pcie_window |= a.address >= 0xE0000000 && a.address < 0xF0000000;
           }
           EXPECT_TRUE(chipset_window && pcie_window) << "both windows reached through the runner";
         }},
    {.name = "level already recorded",
     .drivers = {&sys::kRouterPlatform},
     .platform =
         [](sys::World& w) {
           w.Make<RouterBoard>("board", w.bed, OneController(4), 4);
           // Has to follow the board, whose constructor writes a zeroed "Setup" that this one
           // replaces.
           std::vector<uint8_t> setup(rt::kSetupSize, 0);
           // Offset 1332 holds the recorded level. HOB, controller and Setup now all say 4, so
           // there is no level to raise and no POST code is expected.
           setup[1332] = 4;
           w.bed.SetVariable(u"Setup", gSetupVariableGuid, setup);
         },
     .check = [](sys::World& w,
                 const sys::Outcome&) { EXPECT_THAT(w.bed.Hardware().PostCodes().codes, ::testing::IsEmpty()); }},
    {.name = "with the other two drivers",
     .drivers = {&sys::kImageAuth, &sys::kNvmeFeature, &sys::kRouterPlatform},
     .platform = [](sys::World& w) { w.Make<RouterBoard>("board", w.bed, OneController(1), 0); },
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           // One status for each of the three drivers.
           EXPECT_THAT(o.status, Each(EFI_SUCCESS));
           EXPECT_EQ(1, w.Get<RouterBoard>("board").slots[0].ctl->level);
         }},
};

class RouterBoot : public ::testing::TestWithParam<sys::Scenario> {};

TEST_P(RouterBoot, ImagesAndHostBuildAgree) { sys::Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Router, RouterBoot, ::testing::ValuesIn(kScenarios), sys::ScenarioName);

}  // namespace
