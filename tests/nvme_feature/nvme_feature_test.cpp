#include "nvme_feature/nvme_feature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>

#include "lib/gpio/chipset.h"
#include "lib/gpio/pads.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/hw/chipset.h"
#include "testbed/protocols/nvme.h"
#include "testbed/protocols/pcd.h"
#include "testbed/protocols/pci_io.h"
#include "tests/support/fixture.h"

namespace tb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint8_t kGet = 0x0A;
constexpr uint8_t kSet = 0x09;
// Pad A: series-2 group 3 pad 7; pad B: group 9 pad 35, whose output lock is set.
constexpr GPIO_PAD kPadA = 0x04030007;
constexpr GPIO_PAD kPadB = 0x04090023;

// "Setup" is 2266 bytes: the feature choice at byte 1647, pad B's level at byte 20.
std::vector<uint8_t> SetupBytes(uint8_t feature, uint8_t level, size_t size = 2266) {
  // The 0xEE filler makes a read from a wrong offset show up. The guards allow short variables:
  // with size 1647 the last index is 1646, so the feature byte does not exist, while 1648 bytes
  // just include it.
  std::vector<uint8_t> s(size, 0xEE);
  if (size > 1647) s[1647] = feature;
  if (size > 20) s[20] = level;
  return s;
}

// The platform: series-2 chipset whose root port 5 (controller 1, port 0)
// answers at 0:1C.4, PCD tokens set, and NVMe controllers added by the test.
class NvmeFeatureTest : public BedTest {
 protected:
  NvmeFeatureTest() : chip(bed.Bus(), bed.Hardware().Pci(), kChipsetSeries2) {
    chip.Window().SetRootPortFunctions(1, {4, 5, 6, 7});
    chip.Window().SetOutputLock(9, 35, true);
    chip.Window().SetPadConfig(9, 35, 0x1);  // pad B starts high
    pcd.values = {{392, 5}, {368, kPadA}, {347, kPadB}};
  }

  // Puts a PCI device at device 0, function 0 behind the given root port and, unless install is
  // false, the NVMe pass-through protocol on the same handle. Once the driver has started, the
  // install itself can make it send commands, so state or answers set on the returned controller
  // after that come too late.
  NvmeController& AddController(uint8_t rp_device, uint8_t rp_function, bool install = true) {
    NvmeController& c = nvmes.emplace_back();
    auto path = DevicePath().PciRoot(0).Pci(rp_device, rp_function).Pci(0, 0).Bytes();
    paths.push_back(path);
    EFI_HANDLE h = pci.Add({paths.back(), 0, 2, 0, 0});
    if (install) c.Install(bed, h);
    return c;
  }
  void Start(bool with_pcd = true) {
    if (with_pcd) pcd.Install(bed);
    EXPECT_EQ(EFI_SUCCESS, NvmeFeaturePolicyEntryPoint(bed.ImageHandle(), bed.SystemTable()));
  }
  // Writes that reached a pad's configuration dword 0.
  size_t PadWrites(uint32_t group, uint32_t pad) {
    // The count covers the whole bus log, so a test that wants the writes of a single run has to
    // clear the log first.
    uint64_t a = PrivateConfig::Address(chip.Window().Group(group).port, chip.Window().PadConfigOffset(group, pad));
    size_t n = 0;
    for (const Access& x : bed.Bus().Log()) n += x.kind == AccessKind::MmioWrite && x.address == a;
    return n;
  }

  Chipset chip;
  PcdModel pcd;
  PciIoDevices pci;
  // A deque keeps references to its elements valid while it grows at the end. Tests hold the
  // controllers returned by AddController across further calls, which a vector would break.
  std::deque<NvmeController> nvmes;
  std::deque<std::vector<uint8_t>> paths;
};

TEST_F(NvmeFeatureTest, DecisionTable) {
  // Untouched means no write at all, which a level check alone cannot tell from a write of the
  // level the pad already had.
  enum Pad { Untouched, Low, High };
  struct Case {
    std::string name;
    // The defaults describe a feature that should be on and is found off: Get, then Set, then pad
    // B high. Each case states only what differs from that, plus the expected result.
    uint8_t token = 5;
    std::optional<std::vector<uint8_t>> setup = SetupBytes(1, 1);
    uint32_t current = 0;
    // A default answer lets the modelled controller reply from its own state. In completion DW3
    // the status code takes bits 17 to 24 and its type bits 25 to 27, so code 0x80 sets only bit
    // 24 and type 4 only bit 27.
    NvmeController::Answer get, set;
    uint32_t pad_a = kPadA, pad_b = kPadB;
    std::vector<unsigned> opcodes;
    Pad a = Untouched, b = Untouched;
    uint32_t after = 0;  // feature state left in the device (current and saved)
  };
  NvmeController::Answer device_error{EFI_DEVICE_ERROR};
  // For Setup byte 2 the value sent is 2 & 1 = 0; the device echoes 0, which is not 2, so no pad
  // is driven. A zero token for either pad leaves the other pad alone too, although Set Features
  // is still sent.
  std::vector<Case> cases = {
      {.name = "token 0 switches the driver off", .token = 0},
      {.name = "root port 17 is beyond series 2", .token = 17},
      {.name = "another root port", .token = 6},
      {.name = "already on, pad B high",
       .setup = SetupBytes(1, 5),
       .current = 1,
       .opcodes = {kGet},
       .b = High,
       .after = 1},
      {.name = "set and echoed, pad B low", .setup = SetupBytes(1, 0), .opcodes = {kGet, kSet}, .b = Low, .after = 1},
      {.name = "switched off, pad A high", .setup = SetupBytes(0, 1), .current = 1, .opcodes = {kGet, kSet}, .a = High},
      {.name = "already off", .setup = SetupBytes(0, 0), .opcodes = {kGet}, .a = High},
      // Each refusal answers with a DW0 that echoes, so only the status field refuses.
      {.name = "refused by status code", .set = {.status_code = 0x06, .dw0 = 1}, .opcodes = {kGet, kSet}},
      {.name = "refused by status code type", .set = {.status_code_type = 1, .dw0 = 1}, .opcodes = {kGet, kSet}},
      {.name = "refused by status code bit 24", .set = {.status_code = 0x80, .dw0 = 1}, .opcodes = {kGet, kSet}},
      {.name = "refused by status code type bit 27", .set = {.status_code_type = 4, .dw0 = 1}, .opcodes = {kGet, kSet}},
      {.name = "refused by a DW0 that does not echo", .set = {.dw0 = 0x10}, .opcodes = {kGet, kSet}, .after = 1},
      {.name = "Set Features fails", .set = device_error, .opcodes = {kGet, kSet}},
      {.name = "Get Features fails", .get = device_error, .opcodes = {kGet}},
      {.name = "only DW0 bit 0 is the current state",
       .setup = SetupBytes(1, 5),
       .get = {.dw0 = 0xFFFFFFFF},
       .opcodes = {kGet},
       .b = High},
      {.name = "an error status on Get still reads DW0",
       .get = {.status_code = 2, .dw0 = 1},
       .opcodes = {kGet},
       .b = High},
      {.name = "Setup byte 2 sends bit 0 and fails the echo", .setup = SetupBytes(2, 1), .opcodes = {kGet, kSet}},
      {.name = "no pad A", .pad_a = 0, .opcodes = {kGet, kSet}, .after = 1},
      {.name = "no pad B", .pad_b = 0, .opcodes = {kGet, kSet}, .after = 1},
      {.name = "Setup of 1647 bytes lacks the feature byte", .setup = SetupBytes(1, 1, 1647)},
      {.name = "Setup of 1648 bytes is enough",
       .setup = SetupBytes(1, 1, 1648),
       .opcodes = {kGet, kSet},
       .b = High,
       .after = 1},
      {.name = "Setup larger than 2266 bytes", .setup = SetupBytes(1, 1, 2267)},
      {.name = "no Setup variable", .setup = std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases share one fixture, so module state, log, pads, PCD values and the variable are all
    // set up again before each run.
    support::ResetModuleStates();
    ServiceCapture(bed.SystemTable());
    bed.Bus().ClearLog();
    // Pad A starts low and pad B high, the opposite of the levels that High on A and Low on B
    // stand for, so those writes also show as a change of level.
    chip.Window().SetPadConfig(3, 7, 0x0);
    chip.Window().SetPadConfig(9, 35, 0x1);
    pcd.values = {{392, k.token}, {368, k.pad_a}, {347, k.pad_b}};
    if (k.setup) {
      bed.SetVariable(u"Setup", gSetupVariableGuid, *k.setup);
    } else {
      bed.DeleteVariable(u"Setup", gSetupVariableGuid);
    }
    NvmeController& c = AddController(0x1C, 4);
    c.current = c.saved = k.current;
    c.get_answer = k.get;
    c.set_answer = k.set;
    Start();
    EXPECT_EQ(k.opcodes, c.Opcodes());
    EXPECT_EQ(k.after, c.current);
    EXPECT_EQ(k.after, c.saved);
    // Exactly one write is allowed, so a pad is not pulsed through the other level on its way.
    EXPECT_EQ(k.a == Untouched ? 0u : 1u, PadWrites(3, 7));
    EXPECT_EQ(k.b == Untouched ? 0u : 1u, PadWrites(9, 35));
    EXPECT_EQ(k.a == High, chip.Level(kPadA));
    // An untouched pad B still reads high from its starting value, so only Low expects a zero
    // here.
    EXPECT_EQ(k.b != Low, chip.Level(kPadB));
    // A pad is driven to 0 or 1: no other bit of its configuration changes.
    EXPECT_EQ(0u, chip.Window().PadConfig(3, 7) & ~1u);
    EXPECT_EQ(0u, chip.Window().PadConfig(9, 35) & ~1u);
    EXPECT_TRUE(chip.Window().OutputLocked(9, 35));
    // Controllers of earlier cases sit at the same root port; left installed, they would be found
    // again by the next run of the entry point.
    for (auto [h, iface] : bed.Instances(gEfiNvmExpressPassThruProtocolGuid))
      bed.Uninstall(h, gEfiNvmExpressPassThruProtocolGuid);
  }
}

TEST_F(NvmeFeatureTest, CommandsAsSent) {
  bed.SetVariable(u"Setup", gSetupVariableGuid, SetupBytes(1, 1));
  NvmeController& c = AddController(0x1C, 4);
  c.current = 0;
  Start();
  ASSERT_EQ(2u, c.commands.size());
  struct Want {
    uint8_t opcode, flags;
    // Flags 0x04 marks Cdw10 as valid and 0x0C marks Cdw10 and Cdw11. In Cdw10 the low byte is the
    // feature identifier 0xD8, and bit 31 of the Set command asks the controller to save the value
    // across resets.
    uint32_t cdw10, cdw11;
  } want[] = {{kGet, 0x04, 0x000000D8, 0}, {kSet, 0x0C, 0x800000D8, 1}};
  for (size_t i = 0; i < 2; ++i) {
    const NvmeController::Command& k = c.commands[i];
    EXPECT_EQ(want[i].opcode, k.cmd.Cdw0.Opcode);
    EXPECT_EQ(0u, k.cmd.Cdw0.FusedOperation);
    EXPECT_EQ(want[i].flags, k.cmd.Flags);
    EXPECT_EQ(want[i].cdw10, k.cmd.Cdw10);
    EXPECT_EQ(want[i].cdw11, k.cmd.Cdw11);
    // The OR of the fields is zero only if each one of them is zero.
    EXPECT_EQ(0u, k.cmd.Nsid | k.cmd.Cdw2 | k.cmd.Cdw3 | k.cmd.Cdw12 | k.cmd.Cdw13 | k.cmd.Cdw14 | k.cmd.Cdw15);
    EXPECT_EQ(0u, k.namespace_id);
    // The timeout counts units of 100 ns, so 50000000 is 5 seconds.
    EXPECT_EQ(50000000u, k.timeout);
    EXPECT_EQ(NVME_ADMIN_QUEUE, k.queue_type);
    EXPECT_FALSE(k.transfer);
    EXPECT_FALSE(k.event);
  }
  // Pad B's output lock was opened for the write and closed again.
  using M = SidebandBridge::Message;
  // Pad 35 is bit 35 - 32 = 3 of the second lock dword, hence 0 to open the lock and 0x8 to close
  // it.
  EXPECT_THAT(chip.Sideband().messages,
              ElementsAre(M{0x6D, 0x0A4, 0, 0x13, 0xF000}, M{0x6D, 0x0A4, 0x8, 0x13, 0xF000}));
}

TEST_F(NvmeFeatureTest, EveryControllerOfOneNotificationIsSeen) {
  bed.SetVariable(u"Setup", gSetupVariableGuid, SetupBytes(1, 1));
  // One installed before the driver starts, seen through the first signal.
  NvmeController& early = AddController(0x1C, 5);
  Start();
  EXPECT_EQ(1u, bed.Event(gNvmeFeature.Event)->notifications);
  // Two installed together signal once; the configured one comes second.
  EFI_TPL old = bed.BootServices()->RaiseTPL(TPL_NOTIFY);
  // At TPL_NOTIFY the driver's callback stays pending, so both installs collapse into one
  // notification. A callback that took only one handle per signal would miss the second
  // controller.
  NvmeController& other = AddController(0x1D, 0);
  NvmeController& wanted = AddController(0x1C, 4);
  bed.BootServices()->RestoreTPL(old);
  EXPECT_EQ(2u, bed.Event(gNvmeFeature.Event)->notifications);
  EXPECT_THAT(early.commands, IsEmpty());
  EXPECT_THAT(other.commands, IsEmpty());
  EXPECT_EQ((std::vector<unsigned>{kGet, kSet}), wanted.Opcodes());
  // A later arrival at the configured port is handled on its own.
  NvmeController& late = AddController(0x1C, 4);
  EXPECT_EQ((std::vector<unsigned>{kGet, kSet}), late.Opcodes());
  // Nothing the driver allocated during the notifications may remain in the pool.
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

TEST_F(NvmeFeatureTest, MissingPcdProtocolSwitchesTheDriverOff) {
  bed.SetVariable(u"Setup", gSetupVariableGuid, SetupBytes(1, 1));
  NvmeController& c = AddController(0x1C, 4);
  Start(/*with_pcd=*/false);
  EXPECT_THAT(c.commands, IsEmpty());
  EXPECT_EQ(0u, PadWrites(9, 35));
}

TEST_F(NvmeFeatureTest, HandleWithoutPciIoOrPathIsPassedOver) {
  bed.SetVariable(u"Setup", gSetupVariableGuid, SetupBytes(1, 1));
  NvmeController bare;
  // A null handle makes the install create a new one. It comes before the real controller, so a
  // driver that stopped at the first unusable handle would fail the last check.
  bare.Install(bed, nullptr);  // no PCI I/O, no device path
  NvmeController& c = AddController(0x1C, 4);
  Start();
  EXPECT_THAT(bare.commands, IsEmpty());
  EXPECT_EQ((std::vector<unsigned>{kGet, kSet}), c.Opcodes());
}

TEST(NvmeVendorFeature, NullProtocol) {
  UINT32 dw0 = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, NvmeGetVendorFeature(nullptr, &dw0));
  EXPECT_EQ(EFI_INVALID_PARAMETER, NvmeSetVendorFeature(nullptr, 1));
}

TEST(FindParentPciDevFn, NamesTheNodeBeforeTheMatchingOneAndStopsAtAMalformedNode) {
  struct Case {
    std::string name;
    std::vector<uint8_t> path;
    uint8_t dev, fn;
    EFI_STATUS status;
    uint64_t pdev = 0, pfn = 0;
  } cases[] = {
      {"controller below a root port", DevicePath().PciRoot(0).Pci(0x1C, 4).Pci(0, 0).Nvme(1).Bytes(), 0, 0,
       EFI_SUCCESS, 0x1C, 4},
      {"behind a switch the first matching pair wins", DevicePath().PciRoot(0).Pci(0x1D, 0).Pci(0, 0).Pci(0, 0).Bytes(),
       0, 0, EFI_SUCCESS, 0x1D, 0},
      {"behind a switch by its own numbers", DevicePath().PciRoot(0).Pci(0x1D, 0).Pci(0, 0).Pci(3, 1).Bytes(), 3, 1,
       EFI_SUCCESS, 0, 0},
      {"no PCI node before the controller's", DevicePath().PciRoot(0).Pci(0, 0).Bytes(), 0, 0, EFI_NOT_FOUND},
      {"no node with these numbers", DevicePath().PciRoot(0).Pci(0x1C, 4).Pci(0, 0).Bytes(), 0, 1, EFI_NOT_FOUND},
      {"a lone end node", DevicePath().Bytes(), 0, 0, EFI_NOT_FOUND},
      {"a single node", DevicePath().Pci(0x1C, 4).Bytes(), 0x1C, 4, EFI_NOT_FOUND},
      {"a node of length 0 stops the walk", DevicePath().PciRoot(0).Node(1, 1, {0, 0x1C}, 0).Pci(0, 0).Bytes(), 0, 0,
       EFI_NOT_FOUND},
      {"a node of length 3 stops the walk", DevicePath().PciRoot(0).Pci(0x1C, 4).Node(1, 1, {0, 0}, 3).Bytes(), 0, 0,
       EFI_NOT_FOUND},
      {"a first node of length 0", DevicePath().Node(1, 1, {4, 0x1C}, 0).Pci(0, 0).Bytes(), 0, 0, EFI_NOT_FOUND},
      {"a PCI node without its two bytes is not a PCI node", DevicePath().PciRoot(0).Node(1, 1, {}).Pci(0, 0).Bytes(),
       0, 0, EFI_NOT_FOUND},
  };
  for (const Case& k : cases) {
    UINT64 pdev = 0xAA, pfn = 0xAA;
    EXPECT_EQ(k.status, FindParentPciDevFn(AsPath(k.path), &pdev, &pfn, k.dev, k.fn)) << k.name;
    if (k.status == EFI_SUCCESS) {
      EXPECT_EQ(k.pdev, pdev) << k.name;
      EXPECT_EQ(k.pfn, pfn) << k.name;
    }
  }
  auto path = DevicePath().Pci(0x1C, 4).Pci(0, 0).Bytes();
  UINT64 v = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, FindParentPciDevFn(nullptr, &v, &v, 0, 0));
  EXPECT_EQ(EFI_INVALID_PARAMETER, FindParentPciDevFn(AsPath(path), &v, nullptr, 0, 0));
  EXPECT_EQ(EFI_INVALID_PARAMETER, FindParentPciDevFn(AsPath(path), nullptr, &v, 0, 0));
}

}  // namespace
}  // namespace tb
