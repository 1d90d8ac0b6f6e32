// The driver's later stages as a platform runs them: start-up, then the end
// of DXE, ready-to-boot and exit-boot-services on one machine.
#include <optional>

#include "testbed/core/device_path_builder.h"
#include "testbed/protocols/acpi_tables.h"
#include "tests/router_platform/acpi_test_support.h"
#include "tests/router_platform/router_fixture.h"
#include "uefi/acpi.h"
#include "uefi/guids.h"

namespace {

using rt::RouterTest;
using tb::DevicePath;
using ::testing::ElementsAre;
using ::testing::SizeIs;

class LateStagesTest : public RouterTest {
 protected:
  LateStagesTest() {
    for (int i = 0; i < 2; ++i) {
      hob.c[i].number = static_cast<uint8_t>(i + 1);
      hob.c[i].rename = 1;
    }
    hob.c[0].method = 0x54425458;  // "XTBT"
    hob.c[1].method = 0x54425459;  // "YTBT"
    // Identification and the boot-device check on; the level already aligned.
    for (int at : {20, 1062, 1184, 1313, 1645, 1188}) setup[at] = 1;
    setup[1332] = hob.level;
    sa_setup[249] = 1;
  }
  static std::vector<uint8_t> Option(const std::vector<uint8_t>& path) {
    std::vector<uint8_t> o =
        DevicePath::Cat({DevicePath::Le32(1), DevicePath::Le16(static_cast<uint16_t>(path.size())), {'d', 0, 0, 0}});
    o.insert(o.end(), path.begin(), path.end());
    return o;
  }
};

TEST_F(LateStagesTest, EndOfDxeReadyToBootAndExitBootServices) {
  // Controller 0 behind an unprogrammed root port, powered; controller 1 with
  // a device ID no host-router has, behind a root port that forwards bus 5.
  rt::Slot& s0 = AddSlot(0);
  rt::Slot& s1 = AddSlot(1, 0x1234);
  s0.PowerAlways();
  s1.PowerAlways();
  s1.port->Set(0x19, 1, 5);
  s1.port->Set(0x1A, 1, 5);
  for (tb::PciFunction* f : {static_cast<tb::PciFunction*>(s0.port.get()), static_cast<tb::PciFunction*>(s0.ctl.get()),
                             static_cast<tb::PciFunction*>(s1.port.get()), static_cast<tb::PciFunction*>(s1.ctl.get())})
    f->Set(0x04, 2, 0x0406);
  tb::AcpiTables acpi(bed);
  acpi.Add(tb::AcpiTables::Header(0x50434146, 0x114));  // FACP
  acpi.Add(router_test::Fixture("dsdt_router"));
  bed.SetVariable(u"BootCurrent", gEfiGlobalVariableGuid, {0x03, 0x00});
  bed.SetVariable(u"Boot0003", gEfiGlobalVariableGuid,
                  Option(DevicePath().PciRoot(0).Pci(1, 0).Pci(0, 0).Nvme(1).Bytes()));

  ASSERT_EQ(EFI_SUCCESS, Boot());
  ASSERT_NE(nullptr, Area());
  EXPECT_EQ(1, Area()->ControllerEnabled[0]);
  EXPECT_EQ(1, Area()->ControllerEnabled[1]);

  bed.SignalGroup(gEfiEndOfDxeEventGroupGuid);
  std::vector<uint8_t> dsdt = acpi.Find(kAcpiDsdtSignature)->bytes;
  auto at = [&](const char* s) {
    return static_cast<size_t>(std::search(dsdt.begin(), dsdt.end(), s, s + 4) - dsdt.begin());
  };
  EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Area())), ReadLe32(&dsdt[at("TNVB") + 5]));
  EXPECT_EQ(70, ReadLe16(&dsdt[at("TNVL") + 5]));
  EXPECT_LT(at("XTBT"), dsdt.size());
  EXPECT_LT(at("YTBT"), dsdt.size());
  EXPECT_EQ(0, tb::AcpiTables::Checksum(dsdt));
  EXPECT_EQ(3, AreaBytes()[67]);  // end of DXE done
  EXPECT_EQ(1, AreaBytes()[32]);  // controller 0 found on the lent bus 0xF0
  EXPECT_EQ(0, AreaBytes()[33]);  // controller 1: unknown device ID
  EXPECT_EQ(0, s0.port->SecondaryBus());
  EXPECT_EQ(0, s0.port->SubordinateBus());

  EXPECT_EQ(0, AreaBytes()[68]);  // boot device behind a host-router root port
  rt::NameReadyToBootDeparture(bed);
  bed.SignalGroup(gEfiEventReadyToBootGuid);
  EXPECT_EQ(1, AreaBytes()[68]);
  EXPECT_EQ(3, AreaBytes()[67]);

  bed.ExitBootServices();
  // Root port 0 forwards no bus, so only the port itself; below root port 1
  // the controller first.
  EXPECT_THAT(s0.port->command_writes, ElementsAre(0x0402));
  EXPECT_THAT(s0.ctl->command_writes, ::testing::IsEmpty());
  EXPECT_THAT(s1.ctl->command_writes, ElementsAre(0x0402));
  EXPECT_THAT(s1.port->command_writes, ElementsAre(0x0402));
  size_t ctl1 = 0, port1 = 0;
  for (size_t i = 0; i < bed.Bus().Log().size(); ++i) {
    const tb::Access& a = bed.Bus().Log()[i];
    if (a.kind != tb::AccessKind::MmioWrite) continue;
    if (a.address == tb::PciExpress::Address(5, 0, 0, 4)) ctl1 = i;
    if (a.address == tb::PciExpress::Address(0, 1, 1, 4)) port1 = i;
  }
  EXPECT_LT(ctl1, port1);

  // Only the NVS area outlives the boot.
  EXPECT_THAT(bed.Pool().Live(), SizeIs(1));
  EXPECT_THAT(bed.Pool().errors, ::testing::IsEmpty());
}

TEST_F(LateStagesTest, BusMasterProtocolRunsTheSameShutdown) {
  rt::Slot& s0 = AddSlot(0);
  s0.PowerAlways();
  s0.port->Set(0x19, 1, 3);
  s0.port->Set(0x1A, 1, 3);
  s0.port->Set(0x04, 2, 0x0006);
  s0.ctl->Set(0x04, 2, 0x0006);
  hob.c[1].enabled = 0;
  ASSERT_EQ(EFI_SUCCESS, Boot());
  auto* bm = static_cast<ROUTER_BUS_MASTER_DISABLE_PROTOCOL*>(bed.Locate(gRouterBusMasterDisableProtocolGuid));
  ASSERT_NE(nullptr, bm);
  bm->DisableBusMaster(nullptr, nullptr);
  EXPECT_THAT(s0.ctl->command_writes, ElementsAre(0x0002));
  EXPECT_THAT(s0.port->command_writes, ElementsAre(0x0002));
  // A second run finds nothing left to clear and writes nothing.
  bm->DisableBusMaster(nullptr, nullptr);
  EXPECT_THAT(s0.port->command_writes, SizeIs(1));
}

// A controller whose root port cannot be mapped is skipped; the other one
// still has bus mastering switched off below its root port.
struct BadRecord {
  const char* what;
  int bad;  // controller with the bad record
  uint8_t kind, number;
};
class UnmappableRootPort : public LateStagesTest, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(UnmappableRootPort, SkipsOnlyItsOwnController) {
  const BadRecord& c = GetParam();
  int good = 1 - c.bad;
  hob.c[c.bad].kind = c.kind;
  hob.c[c.bad].number = c.number;
  rt::Slot& s = AddSlot(good);
  s.PowerAlways();
  s.port->Set(0x19, 1, 3);
  s.port->Set(0x1A, 1, 3);
  s.port->Set(0x04, 2, 0x0006);
  s.ctl->Set(0x04, 2, 0x0006);
  ASSERT_EQ(EFI_SUCCESS, Boot());
  bed.ExitBootServices();
  EXPECT_THAT(s.ctl->command_writes, ElementsAre(0x0002));
  EXPECT_THAT(s.port->command_writes, ElementsAre(0x0002));
}

INSTANTIATE_TEST_SUITE_P(BusMaster, UnmappableRootPort,
                         ::testing::Values(BadRecord{"first_kind_3", 0, 3, 1},
                                           BadRecord{"first_number_0", 0, kRootPortTypeProcessor, 0},
                                           BadRecord{"first_processor_port_4", 0, kRootPortTypeProcessor, 4},
                                           BadRecord{"second_kind_0", 1, 0, 2}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
