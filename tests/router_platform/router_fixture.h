// A platform for the host-router driver: the HOB built from a spec, "Setup"
// and "SaSetup", the policy producer and the PCD, processor root ports with a
// host-router controller behind each, and the force-power pads in the chipset
// private configuration window.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "lib/base/mem.h"
#include "lib/gpio/chipset.h"
#include "lib/gpio/pads.h"
#include "router_platform/router_platform.h"
#include "testbed/hw/chipset.h"
#include "testbed/hw/host_router.h"
#include "testbed/protocols/pcd.h"
#include "testbed/protocols/router_policy.h"
#include "tests/support/fixture.h"
#include "uefi/guids.h"

namespace rt {

struct ControllerSpec {
  uint8_t enabled = 1;
  uint8_t kind = kRootPortTypeProcessor;
  uint8_t number = 1;  // processor root port n sits at device 1, function n - 1
  uint32_t pad = 0;
  uint8_t active = 1;
  uint32_t pass1 = 0;
  uint32_t method = 0;
  uint8_t rename = 0;
  uint32_t pass2 = 0;
  uint8_t pass_byte = 0;
};

struct HobSpec {
  uint8_t keep_power = 0;
  uint16_t delay_ms = 10;
  uint8_t second_rename_inhibit = 0;
  uint8_t level = 1;
  ControllerSpec c[2];
};

// The HOB data; bytes the driver does not read hold noise.
inline std::vector<uint8_t> HobBytes(const HobSpec& s) {
  std::vector<uint8_t> b(100, 0xEE);  // 12 header bytes, then two 44-byte controller records
  b[2] = s.keep_power;
  WriteLe16(&b[3], s.delay_ms);
  b[5] = s.second_rename_inhibit;
  b[7] = s.level;
  for (int i = 0; i < 2; ++i) {
    uint8_t* r = &b[12 + 44 * i];
    const ControllerSpec& c = s.c[i];
    r[0] = c.enabled;
    r[1] = c.kind;
    r[2] = c.number;
    WriteLe32(r + 3, c.pad);
    r[7] = c.active;
    WriteLe32(r + 11, c.pass1);
    WriteLe32(r + 15, c.method);
    r[19] = c.rename;
    WriteLe32(r + 23, c.pass2);
    r[27] = c.pass_byte;
  }
  return b;
}

// The ready-to-boot notification runs at TPL_NOTIFY, as the platform asks of
// it, and reads "BootCurrent" and the boot option there, above the
// TPL_CALLBACK that UEFI allows variable services: the one known departure
// from UEFI's priority-level table, named wherever that notification runs.
inline void NameReadyToBootDeparture(tb::TestBed& bed) {
  bed.NameTplViolation("GetVariable", TPL_NOTIFY, gEfiEventReadyToBootGuid);
}

// "Setup" and "SaSetup" as the platform stores them.
constexpr size_t kSetupSize = 2266;
constexpr size_t kSaSetupSize = 541;

// Force-power pads are pads of GPIO group 0 of a series-1 chipset (chipset
// id 3, group port 0x6E).
constexpr uint32_t PadOf(uint16_t number) { return (3u << 24) | number; }
constexpr uint64_t kPcrBase = tb::PrivateConfig::kBase;

// One processor root port and its controller, powered by a pad.
struct Slot {
  std::unique_ptr<tb::RouterRootPort> port;
  std::unique_ptr<tb::HostRouterController> ctl;
  uint16_t pad = 0;
  uint8_t active = 1;
  void PowerAlways() {  // powered some other way than its pad
    ctl->power = nullptr;
    ctl->SetPowered(true);
  }
};

class RouterTest : public tb::BedTest {
 protected:
  RouterTest() {
    for (int i = 0; i < 2; ++i) hob.c[i].pad = PadOf(static_cast<uint16_t>(10 + i));
  }

  // Processor root port `number` (device 1, function number - 1) with a
  // controller behind it whose power follows the pad of HOB controller i.
  Slot& AddSlot(int i, uint16_t device_id = 0x15EA) {
    Slot& s = slots[i];
    s.port = std::make_unique<tb::RouterRootPort>(0xA110, true);
    s.ctl = std::make_unique<tb::HostRouterController>(&bed.Hardware().Clock(), device_id);
    s.pad = static_cast<uint16_t>(hob.c[i].pad & 0xFFFF);
    s.active = hob.c[i].active;
    // Force power is asserted while the pad drives the active level.
    s.ctl->power = [this, &s] { return chipset.Window().OutputLevel(0, s.pad) == (s.active == 1); };
    s.port->Attach(0, 0, s.ctl.get());
    bed.Hardware().Pci().AttachRoot(1, static_cast<uint8_t>(hob.c[i].number - 1), s.port.get());
    return s;
  }

  void PublishHob() {
    bed.Hobs().Guid(gRouterInfoHobGuid, HobBytes(hob));
    bed.PublishHobs();
  }

  // "Setup" with every byte that gates something set to a chosen value.
  void SetSetup() { bed.SetVariable(u"Setup", gSetupVariableGuid, setup); }
  void SetSaSetup() { bed.SetVariable(u"SaSetup", gSaSetupVariableGuid, sa_setup); }

  // The whole platform as the driver expects it, then the entry point.
  EFI_STATUS Boot() {
    PublishHob();
    SetSetup();
    SetSaSetup();
    policy.Install(bed);
    pcd.Install(bed);
    return RouterPlatformEntryPoint(bed.ImageHandle(), bed.SystemTable());
  }

  ROUTER_NVS_AREA* Area() const { return gRouterPlatform.NvsInterface.Area; }
  const uint8_t* AreaBytes() const { return reinterpret_cast<const uint8_t*>(Area()); }

  std::vector<tb::EventInfo> EventsFor(EFI_EVENT_NOTIFY fn) const {
    std::vector<tb::EventInfo> out;
    for (const tb::EventInfo& e : bed.Events())
      if (e.notify == fn) out.push_back(e);
    return out;
  }

  // Config-space accesses to the mailbox registers of any function.
  std::vector<tb::Access> MailboxWrites() {
    std::vector<tb::Access> out;
    for (const tb::Access& a : bed.Bus().Log())
      if (a.kind == tb::AccessKind::MmioWrite && a.address >= tb::HwBus::kPciExpressWindow &&
          a.address - tb::HwBus::kPciExpressWindow < tb::HwBus::kPciExpressWindowSize && (a.address & 0xFFF) == 0x54C)
        out.push_back(a);
    return out;
  }

  HobSpec hob;
  std::vector<uint8_t> setup = std::vector<uint8_t>(kSetupSize, 0);
  std::vector<uint8_t> sa_setup = std::vector<uint8_t>(kSaSetupSize, 0);
  tb::RouterPolicyModel policy;
  tb::PcdModel pcd;
  tb::Chipset chipset{bed.Bus(), bed.Hardware().Pci(), kChipsetSeries1};
  Slot slots[2];
};

}  // namespace rt
