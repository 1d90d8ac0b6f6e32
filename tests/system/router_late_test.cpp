// Whole boots of RouterPlatformDxe through its later stages, each held to the
// host build: the DSDT patched and renamed at the end of DXE, the controllers
// identified, the boot device found at ready-to-boot, and bus mastering
// switched off at exit-boot-services.
#include <algorithm>
#include <functional>

#include "testbed/core/device_path_builder.h"
#include "testbed/hw/host_router.h"
#include "testbed/protocols/acpi_tables.h"
#include "testbed/protocols/pcd.h"
#include "testbed/protocols/router_policy.h"
#include "tests/router_platform/acpi_test_support.h"
#include "tests/router_platform/router_fixture.h"
#include "tests/system/scenario.h"
#include "uefi/acpi.h"
#include "uefi/guids.h"

namespace {

using tb::DevicePath;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint16_t kCommand = 0x0406;  // memory, bus master, and a bit that must survive

// Two host-router controllers on processor root ports 1 and 2 (bus 0,
// device 1, functions 0 and 1); the first port has no bus programmed, the
// second forwards bus 5. Setup asks for identification and the boot-device
// check and records the level the HOB asks for, so no mailbox runs.
void Platform(sys::World& w, bool with_sdt, const std::vector<uint8_t>& option,
              const std::function<void(rt::HobSpec&)>& hob_change = nullptr, bool with_policy = true) {
  rt::HobSpec hob;
  for (int i = 0; i < 2; ++i) {
    hob.c[i].number = static_cast<uint8_t>(i + 1);
    hob.c[i].rename = 1;
  }
  hob.c[0].method = 0x54425458;  // "XTBT"
  hob.c[1].method = 0x54425459;  // "YTBT"
  if (hob_change) hob_change(hob);
  w.bed.Hobs().Guid(gRouterInfoHobGuid, rt::HobBytes(hob));
  w.bed.PublishHobs();
  std::vector<uint8_t> setup(rt::kSetupSize, 0);
  for (int at : {20, 1062, 1184, 1313, 1645, 1188}) setup[at] = 1;
  setup[1332] = hob.level;
  w.bed.SetVariable(u"Setup", gSetupVariableGuid, setup);
  std::vector<uint8_t> sa_setup(rt::kSaSetupSize, 0);
  sa_setup[249] = 1;
  w.bed.SetVariable(u"SaSetup", gSaSetupVariableGuid, sa_setup);
  if (with_policy) w.Make<tb::RouterPolicyModel>("policy").Install(w.bed);
  w.Make<tb::PcdModel>("pcd").Install(w.bed);

  for (int i = 0; i < 2; ++i) {
    auto& port = w.Make<tb::RouterRootPort>("port" + std::to_string(i), 0xA110, true);
    auto& ctl = w.Make<tb::HostRouterController>("ctl" + std::to_string(i), &w.bed.Hardware().Clock(),
                                                 static_cast<uint16_t>(i == 0 ? 0x15EA : 0x1234));
    ctl.SetPowered(true);
    port.Attach(0, 0, &ctl);
    port.Set(0x04, 2, kCommand);
    ctl.Set(0x04, 2, kCommand);
    w.bed.Hardware().Pci().AttachRoot(1, static_cast<uint8_t>(i), &port);
  }
  w.Get<tb::RouterRootPort>("port1").Set(0x19, 2, 0x0505);

  auto& acpi = w.Make<tb::AcpiTables>("acpi", w.bed, tb::AcpiTables::Options{with_sdt, true});
  acpi.Add(tb::AcpiTables::Header(0x50434146, 0x114));  // FACP
  acpi.Add(router_test::Fixture("dsdt_router"));

  w.bed.SetVariable(u"BootCurrent", gEfiGlobalVariableGuid, {0x03, 0x00});
  w.bed.SetVariable(u"Boot0003", gEfiGlobalVariableGuid, option);
  rt::NameReadyToBootDeparture(w.bed);
}

std::vector<uint8_t> Option(const std::vector<uint8_t>& path) {
  std::vector<uint8_t> o =
      DevicePath::Cat({DevicePath::Le32(1), DevicePath::Le16(static_cast<uint16_t>(path.size())), {'d', 0, 0, 0}});
  o.insert(o.end(), path.begin(), path.end());
  return o;
}

const uint8_t* Nvs(sys::World& w) {
  auto* p = static_cast<ROUTER_NVS_AREA_PROTOCOL*>(w.bed.Locate(gRouterNvsAreaProtocolGuid));
  return p == nullptr ? nullptr : reinterpret_cast<const uint8_t*>(p->Area);
}

size_t At(const std::vector<uint8_t>& t, const char* name) {
  return static_cast<size_t>(std::search(t.begin(), t.end(), name, name + 4) - t.begin());
}

const sys::Scenario kScenarios[] = {
    {.name = "host-router late stages",
     .drivers = {&sys::kRouterPlatform},
     .platform =
         [](sys::World& w) { Platform(w, true, Option(DevicePath().PciRoot(0).Pci(1, 0).Pci(0, 0).Nvme(1).Bytes())); },
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(o.status, ElementsAre(EFI_SUCCESS));
           EXPECT_THAT(o.steps, Each(std::string("ok")));
           const uint8_t* nvs = Nvs(w);
           ASSERT_NE(nullptr, nvs);
           std::vector<uint8_t> dsdt = w.Get<tb::AcpiTables>("acpi").Find(kAcpiDsdtSignature)->bytes;
           EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(nvs)), ReadLe32(&dsdt[At(dsdt, "TNVB") + 5]));
           EXPECT_EQ(70, ReadLe16(&dsdt[At(dsdt, "TNVL") + 5]));
           EXPECT_LT(At(dsdt, "XTBT"), dsdt.size());
           EXPECT_LT(At(dsdt, "YTBT"), dsdt.size());
           EXPECT_EQ(0, tb::AcpiTables::Checksum(dsdt));
           EXPECT_EQ(1, nvs[32]);  // found on the lent bus 0xF0
           EXPECT_EQ(0, nvs[33]);  // a device ID no host-router has
           EXPECT_EQ(3, nvs[67]);
           EXPECT_EQ(1, nvs[68]);
           auto& port0 = w.Get<tb::RouterRootPort>("port0");
           EXPECT_EQ(0, port0.SecondaryBus());
           EXPECT_THAT(port0.command_writes, ElementsAre(kCommand & ~4));
           EXPECT_THAT(w.Get<tb::HostRouterController>("ctl0").command_writes, IsEmpty());
           EXPECT_THAT(w.Get<tb::HostRouterController>("ctl1").command_writes, ElementsAre(kCommand & ~4));
           EXPECT_THAT(w.Get<tb::RouterRootPort>("port1").command_writes, ElementsAre(kCommand & ~4));
         }},
    {.name = "host-router late stages without the SDT protocol and with a broken load option",
     .drivers = {&sys::kRouterPlatform},
     .platform =
         [](sys::World& w) {
           Platform(w, false, Option(DevicePath().PciRoot(0).Node(1, 1, {0, 1}, 2).Pci(1, 0).Bytes()));
         },
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(o.steps, Each(std::string("ok")));
           const uint8_t* nvs = Nvs(w);
           ASSERT_NE(nullptr, nvs);
           EXPECT_EQ(router_test::Fixture("dsdt_router"),
                     w.Get<tb::AcpiTables>("acpi").Find(kAcpiDsdtSignature)->bytes);
           EXPECT_EQ(3, nvs[67]);
           EXPECT_EQ(1, nvs[32]);  // identification needs no ACPI protocol
           EXPECT_EQ(0, nvs[68]);  // the walk ends at the node of length 2
         }},
    // The patched DSDT will not install after the old one is gone: the
    // original goes back in, and the later updates start from it.
    {.name = "host-router late stages with the first DSDT install refused",
     .drivers = {&sys::kRouterPlatform},
     .platform =
         [](sys::World& w) {
           Platform(w, true, Option(DevicePath().PciRoot(0).Pci(1, 0).Pci(0, 0).Nvme(1).Bytes()));
           w.Get<tb::AcpiTables>("acpi").install_results = {EFI_OUT_OF_RESOURCES};
         },
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(o.steps, Each(std::string("ok")));
           const uint8_t* nvs = Nvs(w);
           ASSERT_NE(nullptr, nvs);
           auto& acpi = w.Get<tb::AcpiTables>("acpi");
           const tb::AcpiTables::Table* now = acpi.Find(kAcpiDsdtSignature);
           ASSERT_NE(nullptr, now);
           std::vector<uint8_t> dsdt = now->bytes, original = router_test::Fixture("dsdt_router");
           EXPECT_EQ(ReadLe32(&original[At(original, "TNVB") + 5]), ReadLe32(&dsdt[At(dsdt, "TNVB") + 5]));
           EXPECT_EQ(70, ReadLe16(&dsdt[At(dsdt, "TNVL") + 5]));
           EXPECT_LT(At(dsdt, "XTBT"), dsdt.size());
           EXPECT_LT(At(dsdt, "YTBT"), dsdt.size());
           EXPECT_EQ(0, tb::AcpiTables::Checksum(dsdt));
           EXPECT_THAT(std::vector<std::string>(acpi.log.begin(), acpi.log.begin() + 5),
                       ElementsAre("get 0", "get 1", "uninstall 2", "install", "install 3"));
           EXPECT_EQ(3, nvs[67]);
         }},
    {.name = "host-router late stages with every DSDT install refused",
     .drivers = {&sys::kRouterPlatform},
     .platform =
         [](sys::World& w) {
           Platform(w, true, Option(DevicePath().PciRoot(0).Pci(1, 0).Pci(0, 0).Nvme(1).Bytes()));
           w.Get<tb::AcpiTables>("acpi").install_status = EFI_OUT_OF_RESOURCES;
         },
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(o.steps, Each(std::string("ok")));
           auto& acpi = w.Get<tb::AcpiTables>("acpi");
           EXPECT_EQ(nullptr, acpi.Find(kAcpiDsdtSignature));
           EXPECT_THAT(acpi.log, ElementsAre("get 0", "get 1", "uninstall 2", "install", "install", "get 0", "get 1",
                                             "get 0", "get 1", "get 0", "get 1"));
           const uint8_t* nvs = Nvs(w);
           ASSERT_NE(nullptr, nvs);
           EXPECT_EQ(3, nvs[67]);
           EXPECT_EQ(1, nvs[32]);
         }},
    // No policy producer on the platform: start-up leaves out what the policy
    // feeds (the boot-device check among it), and bus mastering is still
    // switched off below both root ports when boot services end.
    {.name = "host-router late stages without the router policy",
     .drivers = {&sys::kRouterPlatform},
     .platform =
         [](sys::World& w) {
           Platform(w, true, Option(DevicePath().PciRoot(0).Pci(1, 0).Pci(0, 0).Nvme(1).Bytes()), nullptr, false);
         },
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(o.status, ElementsAre(EFI_SUCCESS));
           EXPECT_THAT(o.steps, Each(std::string("ok")));
           const uint8_t* nvs = Nvs(w);
           ASSERT_NE(nullptr, nvs);
           std::vector<uint8_t> dsdt = w.Get<tb::AcpiTables>("acpi").Find(kAcpiDsdtSignature)->bytes;
           EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(nvs)), ReadLe32(&dsdt[At(dsdt, "TNVB") + 5]));
           EXPECT_LT(At(dsdt, "XTBT"), dsdt.size());
           EXPECT_EQ(1, nvs[32]);  // identification is decided before the policy is looked for
           EXPECT_EQ(3, nvs[67]);
           EXPECT_EQ(0, nvs[68]);  // no boot-device check without the policy
           EXPECT_NE(nullptr, w.bed.Locate(gRouterBusMasterDisableProtocolGuid));
           EXPECT_THAT(w.Get<tb::RouterRootPort>("port0").command_writes, ElementsAre(kCommand & ~4));
           EXPECT_THAT(w.Get<tb::HostRouterController>("ctl1").command_writes, ElementsAre(kCommand & ~4));
           EXPECT_THAT(w.Get<tb::RouterRootPort>("port1").command_writes, ElementsAre(kCommand & ~4));
         }},
    // The producer will not give up the DSDT: it stays the only one, unpatched.
    {.name = "host-router late stages with the DSDT uninstall refused",
     .drivers = {&sys::kRouterPlatform},
     .platform =
         [](sys::World& w) {
           Platform(w, true, Option(DevicePath().PciRoot(0).Pci(1, 0).Pci(0, 0).Nvme(1).Bytes()));
           w.Get<tb::AcpiTables>("acpi").uninstall_status = EFI_ACCESS_DENIED;
         },
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(o.steps, Each(std::string("ok")));
           auto& acpi = w.Get<tb::AcpiTables>("acpi");
           EXPECT_EQ(2u, acpi.Tables().size());
           EXPECT_EQ(router_test::Fixture("dsdt_router"), acpi.Find(kAcpiDsdtSignature)->bytes);
           EXPECT_THAT(acpi.log, ElementsAre("get 0", "get 1", "uninstall 2", "get 0", "get 1", "uninstall 2", "get 0",
                                             "get 1", "uninstall 2", "get 0", "get 1", "uninstall 2"));
           const uint8_t* nvs = Nvs(w);
           ASSERT_NE(nullptr, nvs);
           EXPECT_EQ(3, nvs[67]);
           EXPECT_EQ(1, nvs[32]);
         }},
    // Controller 0's record names a root-port kind that does not exist; the
    // second controller still has bus mastering switched off below its port.
    {.name = "host-router late stages with a bad first controller record",
     .drivers = {&sys::kRouterPlatform},
     .platform =
         [](sys::World& w) {
           Platform(w, true, Option(DevicePath().PciRoot(0).Pci(1, 1).Pci(0, 0).Nvme(1).Bytes()),
                    [](rt::HobSpec& hob) { hob.c[0].kind = 3; });
         },
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(o.steps, Each(std::string("ok")));
           EXPECT_THAT(w.Get<tb::RouterRootPort>("port0").command_writes, IsEmpty());
           EXPECT_THAT(w.Get<tb::HostRouterController>("ctl0").command_writes, IsEmpty());
           EXPECT_THAT(w.Get<tb::HostRouterController>("ctl1").command_writes, ElementsAre(kCommand & ~4));
           EXPECT_THAT(w.Get<tb::RouterRootPort>("port1").command_writes, ElementsAre(kCommand & ~4));
           const uint8_t* nvs = Nvs(w);
           ASSERT_NE(nullptr, nvs);
           EXPECT_EQ(1, nvs[32]);  // not identified: the HOB's Enabled stays
           EXPECT_EQ(0, nvs[33]);  // a device ID no host-router has
           EXPECT_EQ(1, nvs[68]);  // the boot device is behind the second port
         }},
};

class RouterLateBoot : public ::testing::TestWithParam<sys::Scenario> {};

TEST_P(RouterLateBoot, ImagesAndHostBuildAgree) { sys::Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Router, RouterLateBoot, ::testing::ValuesIn(kScenarios), sys::ScenarioName);

}  // namespace
