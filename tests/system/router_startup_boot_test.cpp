// Whole boots of RouterPlatformDxe on a platform with host-router controllers
// behind processor root ports: start-up aligns the security level through
// the mailbox, the end of DXE records a downgrade in the TPM event log.
#include "testbed/hw/chipset.h"
#include "testbed/hw/host_router.h"
#include "testbed/protocols/pcd.h"
#include "testbed/protocols/router_policy.h"
#include "testbed/protocols/tcg.h"
#include "tests/router_platform/router_fixture.h"
#include "tests/system/scenario.h"

namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::SizeIs;

constexpr uint64_t kMs = 1000000;

// The defaults describe a downgrade: level 1 is recorded, the HOB asks for 0, and both controllers
// stand at 2. Scenarios name only the fields they change, and designated initialisers must follow
// the order of declaration.
struct RouterPlatformSpec {
  uint8_t hob_level = 0;
  uint8_t recorded_level = 1;  // "Setup" byte 1332
  uint8_t keep_power = 0;
  uint8_t wait = 1;       // "Setup" byte 1224: policy bits 19:18
  uint8_t sa_option = 1;  // "SaSetup" byte 249
  uint8_t levels[2] = {2, 2};
  bool present[2] = {true, true};
  // When false, the controllers are there but their mailbox stays silent, unlike a controller that
  // is not present.
  bool answers = true;
  bool held_off = false;  // processor root ports need their link sequence
  bool tcg2 = true;
  bool tcg = false;
};

// Lays out the HOB by hand: a 12-byte header and two records of 44 bytes. The second record starts
// at 56 and ends at 100, the size of the buffer.
std::vector<uint8_t> Hob(const RouterPlatformSpec& s) {
  std::vector<uint8_t> b(100, 0);  // the HOB data
  b[2] = s.keep_power;
  WriteLe16(&b[3], 25);  // force-power delay, ms
  b[7] = s.hob_level;
  for (int i = 0; i < 2; ++i) {
    uint8_t* r = &b[12 + 44 * i];
    r[0] = 1;                       // enabled
    r[1] = kRootPortTypeProcessor;  // device 1, function i
    r[2] = static_cast<uint8_t>(i + 1);
    // Gives 0x03000014 and 0x03000015, pads 20 and 21; the power callbacks in Platform() must read
    // the same pads.
    WriteLe32(r + 3, (3u << 24) | (20u + i));  // series-1 pad of group 0
    r[7] = 1;
    // The values from here on differ between the two records, so a mix-up of controllers shows:
    // the second record's 0x22220001 is checked in the NVS area.
    WriteLe32(r + 11, 0x11110000u + i);
    WriteLe32(r + 23, 0x22220000u + i);
    r[27] = static_cast<uint8_t>(0x30 + i);
  }
  return b;
}

std::function<void(sys::World&)> Platform(RouterPlatformSpec s) {
  return [s](sys::World& w) {
    w.bed.Hardware().Timer().ns_per_read = 1000000;  // 100 ms mailbox polls in 100 reads
    w.bed.Hobs().Guid(gRouterInfoHobGuid, Hob(s));
    w.bed.PublishHobs();
    std::vector<uint8_t> setup(2266, 0);
    setup[1332] = s.recorded_level;
    setup[1188] = 1;  // the boot-device check at ready-to-boot
    rt::NameReadyToBootDeparture(w.bed);
    setup[1224] = s.wait;
    setup[1204] = 3;
    WriteLe16(&setup[1311], 0x0012);
    w.bed.SetVariable(u"Setup", gSetupVariableGuid, setup);
    std::vector<uint8_t> sa(541, 0);
    sa[249] = s.sa_option;
    w.bed.SetVariable(u"SaSetup", gSaSetupVariableGuid, sa);
    w.Make<tb::RouterPolicyModel>("policy").Install(w.bed);
    auto& pcd = w.Make<tb::PcdModel>("pcd");
    pcd.values[191] = 0x5E;
    pcd.Install(w.bed);
    if (s.tcg2) w.Make<tb::Tcg2Model>("tcg2").Install(w.bed);
    if (s.tcg) w.Make<tb::TcgModel>("tcg").Install(w.bed);
    auto& chipset = w.Make<tb::Chipset>("chipset", w.bed.Bus(), w.bed.Hardware().Pci(), kChipsetSeries1);
    for (int i = 0; i < 2; ++i) {
      auto& port = w.Make<tb::RouterRootPort>("port" + std::to_string(i), uint16_t{0xA110}, true);
      auto& ctl =
          w.Make<tb::HostRouterController>("ctl" + std::to_string(i), &w.bed.Hardware().Clock(), uint16_t{0x15EA});
      if (s.held_off) {
        port.Set(0xB0, 1, 0x10);
        port.link_busy_reads = 2;
      }
      ctl.level = s.levels[i];
      ctl.present = s.present[i];
      ctl.answers = s.answers;
      ctl.answer_delay_ns = 150 * kMs;
      ctl.settle_ns = 3 * kMs;
      uint32_t pad = 20u + i;
      tb::Chipset* c = &chipset;
      ctl.power = [c, pad] { return c->Window().OutputLevel(0, pad); };
      port.Attach(0, 0, &ctl);
      w.bed.Hardware().Pci().AttachRoot(1, static_cast<uint8_t>(i), &port);
    }
  };
}

// The last write counts, as the driver's update must be the final state of the variable. Null when
// "Setup" was not written, which callers have to rule out before they use it.
const tb::VariableWrite* SetupWrite(sys::World& w) {
  const tb::VariableWrite* last = nullptr;
  for (const tb::VariableWrite& v : w.bed.VariableWrites())
    if (v.name == u"Setup") last = &v;
  return last;
}

// Null when the driver did not publish its NVS protocol.
const ROUTER_NVS_AREA* Area(sys::World& w) {
  auto* p = static_cast<ROUTER_NVS_AREA_PROTOCOL*>(w.bed.Locate(gRouterNvsAreaProtocolGuid));
  return p == nullptr ? nullptr : p->Area;
}

const sys::Scenario kScenarios[] = {
    {.name = "host router: level lowered to 0, downgrade logged through TCG2",
     .drivers = {&sys::kRouterPlatform},
     .platform = Platform({}),
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(o.status, ElementsAre(EFI_SUCCESS));
           EXPECT_THAT(o.steps, Each(std::string("ok")));
           for (int i = 0; i < 2; ++i) EXPECT_EQ(0, w.Get<tb::HostRouterController>("ctl" + std::to_string(i)).level);
           const tb::VariableWrite* setup = SetupWrite(w);
           ASSERT_NE(nullptr, setup);
           // The recorded level goes from 1 to the 0 of the HOB, and this drop is what makes the
           // event below due.
           EXPECT_EQ(0, setup->data[1332]);
           auto& tcg2 = w.Get<tb::Tcg2Model>("tcg2");
           // One event for the whole boot, although two controllers were lowered.
           ASSERT_THAT(tcg2.log, SizeIs(1));
           EXPECT_EQ(7u, tcg2.log[0].pcr);
           EXPECT_EQ(EV_EFI_ACTION, tcg2.log[0].event_type);
           std::string text(tcg2.log[0].event.begin(), tcg2.log[0].event.end());
           // The comparison covers the whole event, so a terminating NUL counted in its size would
           // fail here.
           EXPECT_EQ("Security Level is Downgraded to 0", text);
           const ROUTER_NVS_AREA* a = Area(w);
           ASSERT_NE(nullptr, a);
           EXPECT_EQ(3, a->PolicyBits10_9);
           EXPECT_EQ(1, a->PolicyBits19_18);
           // The 0x0012 placed at "Setup" byte 1311 appears with bit 15 set as well.
           EXPECT_EQ(0x8012, ReadLe16(a->PolicyValueB));
           EXPECT_EQ(0x22220001u, ReadLe32(a->Ctl1NvsPassValue2));
           EXPECT_EQ(0x5E, a->PlatformToken191);
           EXPECT_EQ(3, a->EndOfDxeDone);
           // Force power released after each exchange; the temporary bus returned.
           auto& chipset = w.Get<tb::Chipset>("chipset");
           EXPECT_FALSE(chipset.Window().OutputLevel(0, 20));
           EXPECT_FALSE(chipset.Window().OutputLevel(0, 21));
           EXPECT_EQ(0, w.Get<tb::RouterRootPort>("port0").SecondaryBus());
           EXPECT_NE(nullptr, w.bed.Locate(gRouterBusMasterDisableProtocolGuid));
         }},
    {.name = "host router: TCG 1.2 only, held-off processor links, power kept",
     .drivers = {&sys::kRouterPlatform},
     .platform = Platform({.keep_power = 1, .held_off = true, .tcg2 = false, .tcg = true}),
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(o.status, ElementsAre(EFI_SUCCESS));
           auto& tcg = w.Get<tb::TcgModel>("tcg");
           ASSERT_THAT(tcg.calls, SizeIs(1));
           EXPECT_EQ(TPM_ALG_SHA, tcg.calls[0].algorithm);
           // Offset 28 is the event size in a TCG 1.2 record, after the PCR index (4), the event
           // type (4) and the SHA-1 digest (20). The text "Security Level is Downgraded to 0" has
           // 33 characters, with no NUL counted.
           EXPECT_EQ(33u, ReadLe32(&tcg.calls[0].record[28]));
           auto& chipset = w.Get<tb::Chipset>("chipset");
           // With keep_power set, both force-power pads stay high after the exchanges, the
           // opposite of the first scenario.
           EXPECT_TRUE(chipset.Window().OutputLevel(0, 20));
           EXPECT_TRUE(chipset.Window().OutputLevel(0, 21));
           // The hold-off bit set by the platform is cleared, and bit 1 of register 0x508 is set
           // by the link sequence.
           EXPECT_EQ(0, w.Get<tb::RouterRootPort>("port1").Byte(0xB0) & 0x10);
           EXPECT_EQ(0x02, w.Get<tb::RouterRootPort>("port1").Byte(0x508) & 0x02);
         }},
    {.name = "host router: controllers never appear",
     .drivers = {&sys::kRouterPlatform},
     .platform = Platform({.present = {false, false}}),
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(o.status, ElementsAre(EFI_SUCCESS));
           EXPECT_EQ(0xFF, SetupWrite(w)->data[1332]);
           // Read, write, read; each controller: two force-power delays and
           // 500 polls 1 ms apart.
           EXPECT_GE(w.bed.Hardware().Clock().Nanoseconds(), 3 * 2 * (2 * 25 + 500) * kMs);
           EXPECT_THAT(w.Get<tb::Tcg2Model>("tcg2").calls, SizeIs(0));
         }},
    {.name = "host router: silent mailbox, level already recorded elsewhere",
     .drivers = {&sys::kRouterPlatform},
     .platform = Platform({.hob_level = 2, .recorded_level = 0, .wait = 0, .sa_option = 0, .answers = false}),
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(o.status, ElementsAre(EFI_SUCCESS));
           EXPECT_EQ(0xFF, SetupWrite(w)->data[1332]);
           // Every exchange's read waits its 50 polls of 100 ms.
           EXPECT_GE(w.bed.Hardware().Clock().Nanoseconds(), 2 * 2 * 5000 * kMs);
           EXPECT_THAT(w.Get<tb::Tcg2Model>("tcg2").calls, SizeIs(0));  // registered, not downgraded
         }},
};

class RouterStartupBoot : public ::testing::TestWithParam<sys::Scenario> {};

TEST_P(RouterStartupBoot, ImagesAndHostBuildAgree) { sys::Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(HostRouter, RouterStartupBoot, ::testing::ValuesIn(kScenarios), sys::ScenarioName);

}  // namespace
