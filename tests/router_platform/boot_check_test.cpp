// Ready-to-boot check: the current load option's device path against the
// host-router root ports, including options whose bytes cannot be trusted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "router_platform/router_platform.h"
#include "testbed/core/device_path_builder.h"
#include "tests/support/fixture.h"
#include "uefi/guids.h"

namespace {

using tb::DevicePath;
using ::testing::IsEmpty;

// Builds an option in its stored order: four attribute bytes, a two-byte path length, the
// description as little-endian 16-bit characters with a zero terminator, then the path. For "disk"
// the path starts at byte 6 + 8 + 2 = 16; for an empty description it starts at byte 8.
std::vector<uint8_t> LoadOption(const std::u16string& description, const std::vector<uint8_t>& path,
                                uint32_t attributes = 1) {
  std::vector<uint8_t> o =
      DevicePath::Cat({DevicePath::Le32(attributes), DevicePath::Le16(static_cast<uint16_t>(path.size()))});
  for (char16_t c : description) {
    o.push_back(static_cast<uint8_t>(c));
    o.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The two zero bytes are one 16-bit terminator and go in even for an empty description, because
  // the path is located by finding the end of the text.
  o.push_back(0);
  o.push_back(0);
  o.insert(o.end(), path.begin(), path.end());
  return o;
}

// The handler takes its input from the global gRouterPlatform and from UEFI variables, so the
// fixture points that global at its own HOB and NVS area. A test fills in controllers, stores a
// boot option, calls Run and judges the single byte the handler leaves in the area.
class BootCheckTest : public tb::BedTest {
 protected:
  BootCheckTest() {
    // Zeroing leaves both controllers disabled and the result byte 0, so a 1 seen later can only
    // have been written by the handler.
    std::memset(&hob, 0, sizeof(hob));
    std::memset(&nvs, 0, sizeof(nvs));
    gRouterPlatform.Hob = &hob;
    gRouterPlatform.NvsInterface.Area = &nvs;
  }

  // Controller I on processor root port Number (bus 0, device 1, function Number - 1).
  void Controller(int i, uint8_t number, uint8_t enabled = 1) {
    // Enabled is stored as given, not reduced to true or false, so that a test can pass 2 and show
    // that it does not count as enabled.
    hob.Controller[i].Enabled = enabled;
    hob.Controller[i].RootPortKind = kRootPortTypeProcessor;
    hob.Controller[i].RootPortNumber = number;
  }
  // Stores the pair the handler follows: BootCurrent as two little-endian bytes, and the option
  // under the name derived from the same number.
  void Boot(uint16_t current, const std::vector<uint8_t>& option) {
    bed.SetVariable(u"BootCurrent", gEfiGlobalVariableGuid, DevicePath::Le16(current));
    std::u16string hex = u"0123456789ABCDEF";
    std::u16string name = u"Boot";
    // Takes the highest four bits first: shifts of 12, 8, 4 and 0 turn 0x000A into "000A" and
    // 0xBEEF into "BEEF".
    for (int s = 12; s >= 0; s -= 4) name += hex[(current >> s) & 0xF];
    bed.SetVariable(name, gEfiGlobalVariableGuid, option);
  }
  // Calls the notification directly, without an event or context. The pool check sits here so that
  // failing and malformed options are tested for leaks as well. The result byte is not reset, so
  // it carries over from one Run to the next within a test.
  uint8_t Run() {
    OnReadyToBoot(nullptr, nullptr);
    EXPECT_THAT(bed.Pool().Live(), IsEmpty());
    return nvs.BootDeviceBehindRouter;
  }

  ROUTER_INFO_HOB hob;
  ROUTER_NVS_AREA nvs;
};

// Pci takes device, then function. Device 1, function 2 is processor root port 3, since the
// function is the port number less one; the following node, device 0, function 0, is the drive
// below that port.
const std::vector<uint8_t> kNvmeBehindPort3 = DevicePath().PciRoot(0).Pci(1, 2).Pci(0, 0).Nvme(1).Bytes();

TEST_F(BootCheckTest, OptionNameIsBootFollowedByFourUpperCaseHexDigits) {
  Controller(0, 3);
  Boot(0x000A, LoadOption(u"disk", kNvmeBehindPort3));
  // A second option whose name differs only in letter case. Its path is empty, so reading it in
  // place of Boot000A would give no match, and the read counts below tell the two names apart.
  bed.SetVariable(u"Boot000a", gEfiGlobalVariableGuid, LoadOption(u"wrong", {}));
  EXPECT_EQ(1, Run());
  EXPECT_EQ(2u, bed.VariableReads(u"Boot000A"));  // size, then data
  EXPECT_EQ(0u, bed.VariableReads(u"Boot000a"));
  Boot(0xBEEF, LoadOption(u"disk", kNvmeBehindPort3));
  // The result is ignored because the byte is already 1 from the first Run; this pass only proves
  // which name is read.
  Run();
  EXPECT_EQ(2u, bed.VariableReads(u"BootBEEF"));
}

TEST_F(BootCheckTest, PciNodesOfThePathAgainstTheRootPorts) {
  struct Case {
    const char* what;
    // Settings for controllers 0 and 1. A port number n matches function n - 1, so the row with
    // port 2 stands for function 1 and misses the path's function 2.
    uint8_t enabled0, number0, enabled1, number1;
    std::vector<uint8_t> option;
    uint8_t want;
  } cases[] = {
      {"first node below the root names the port", 1, 3, 0, 0, LoadOption(u"disk", kNvmeBehindPort3), 1},
      {"controller not enabled", 0, 3, 0, 0, LoadOption(u"disk", kNvmeBehindPort3), 0},
      {"Enabled other than 1 does not count", 2, 3, 0, 0, LoadOption(u"disk", kNvmeBehindPort3), 0},
      {"right device, other function", 1, 2, 0, 0, LoadOption(u"disk", kNvmeBehindPort3), 0},
      {"second controller's port", 1, 1, 1, 3, LoadOption(u"disk", kNvmeBehindPort3), 1},
      {"a deeper PCI node counts too", 1, 3, 0, 0,
       LoadOption(u"disk", DevicePath().PciRoot(0).Pci(0x1C, 0).Pci(1, 2).Nvme(1).Bytes()), 1},
      {"empty description: path at byte 8", 1, 3, 0, 0, LoadOption(u"", kNvmeBehindPort3), 1},
      {"root port that cannot be mapped", 1, 9, 0, 0, LoadOption(u"disk", DevicePath().PciRoot(0).Pci(1, 0xFF).Bytes()),
       0},
      {"nodes after the end node are not looked at", 1, 3, 0, 0,
       LoadOption(u"disk", DevicePath::Cat({DevicePath().PciRoot(0).Bytes(), DevicePath().Pci(1, 2).Bytes()})), 0},
      {"a non-PCI node with matching bytes", 1, 3, 0, 0, LoadOption(u"disk", DevicePath().PciRoot(0).Usb(2, 1).Bytes()),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The handler does not clear the byte when nothing matches, so without this reset the second
    // row, which wants 0, would still see the 1 from the first.
    nvs.BootDeviceBehindRouter = 0;
    std::memset(&hob, 0, sizeof(hob));
    Controller(0, c.number0, c.enabled0);
    Controller(1, c.number1, c.enabled1);
    Boot(1, c.option);
    EXPECT_EQ(c.want, Run());
  }
}

TEST_F(BootCheckTest, MalformedOptionsEndTheWalkWithoutAMatch) {
  auto pci = DevicePath().Pci(1, 2).Bytes();  // a matching node, were it reached
  // Six bytes: attributes 1 and a claimed path length of 10. The claim stays the same whatever
  // bytes a row appends, so the walk has to be bounded by the real size of the option.
  std::vector<uint8_t> header = DevicePath::Cat({DevicePath::Le32(1), DevicePath::Le16(10)});
  struct Case {
    const char* what;
    // Lengths 0 and 3 are smaller than the four-byte node header: stepping by 0 would stay on the
    // same node for good, and stepping by 3 would land inside it. In the short PCI row the bytes
    // 2, 1 lie just past a four-byte node, so reading them as its function and device would give a
    // false match.
    std::vector<uint8_t> option;
  } cases[] = {
      {"shorter than attributes and path length", {1, 0, 0}},
      {"description without its zero", DevicePath::Cat({header, {'d', 0, 'i', 0, 's'}})},
      {"nothing after the description", DevicePath::Cat({header, {0, 0}})},
      {"node header cut", DevicePath::Cat({header, {0, 0, 1, 1, 6}})},
      {"node longer than the rest of the option",
       DevicePath::Cat({header, {0, 0}, DevicePath().Node(1, 1, {2, 1}, 64).Raw()})},
      {"node of length 0 ahead of the match",
       DevicePath::Cat({header, {0, 0}, DevicePath().Node(2, 1, {}, 0).Raw(), pci})},
      {"node of length 3 ahead of the match",
       DevicePath::Cat({header, {0, 0}, DevicePath().Node(2, 1, {}, 3).Raw(), pci})},
      {"PCI node too short for its numbers",
       DevicePath::Cat({header, {0, 0}, DevicePath().Node(1, 1, {}, 4).Raw(), {2, 1}})},
      {"path without end node", DevicePath::Cat({header, {0, 0}, DevicePath().PciRoot(0).Raw()})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(&hob, 0, sizeof(hob));
    Controller(0, 3);
    Boot(7, c.option);
    // The byte is not reset between rows because each expects 0; one wrong match would therefore
    // fail the rows after it too.
    EXPECT_EQ(0, Run());
  }
}

TEST_F(BootCheckTest, MissingPiecesLeaveTheByteAlone) {
  Controller(0, 3);
  // No BootCurrent.
  EXPECT_EQ(0, Run());
  EXPECT_EQ(0u, bed.VariableReads(u"Boot0001"));
  // BootCurrent names an option that does not exist.
  bed.SetVariable(u"BootCurrent", gEfiGlobalVariableGuid, {1, 0});
  EXPECT_EQ(0, Run());
  // The option cannot be read into memory.
  Boot(1, LoadOption(u"disk", kNvmeBehindPort3));
  // FailAt takes an absolute attempt number, so the count so far plus one selects the next
  // allocation, the buffer for the option.
  bed.Pool().FailAt(bed.Pool().Attempts() + 1);
  EXPECT_EQ(0, Run());
  bed.Pool().NoFailures();
  // Its data read fails after the size query.
  bed.FailVariableRead(u"Boot0001", EFI_DEVICE_ERROR);
  EXPECT_EQ(0, Run());
  // No HOB: not even BootCurrent is read.
  gRouterPlatform.Hob = nullptr;
  Boot(2, LoadOption(u"disk", kNvmeBehindPort3));
  // Earlier steps have already read BootCurrent, so the count is taken just before Run and
  // compared with the count after it.
  uint64_t reads = bed.VariableReads(u"BootCurrent");
  EXPECT_EQ(0, Run());
  EXPECT_EQ(reads, bed.VariableReads(u"BootCurrent"));
}

TEST_F(BootCheckTest, OnceSetTheByteStaysSet) {
  Controller(0, 3);
  Boot(1, LoadOption(u"disk", kNvmeBehindPort3));
  EXPECT_EQ(1, Run());
  // Device 0x1F, function 6 matches no root port, so the second 1 is the value kept from the first
  // boot option.
  Boot(2, LoadOption(u"net", DevicePath().PciRoot(0).Pci(0x1F, 6).Bytes()));
  EXPECT_EQ(1, Run());
}

}  // namespace
