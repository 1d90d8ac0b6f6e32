#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "lib/gpio/chipset.h"
#include "lib/gpio/pads.h"
#include "lib/gpio/root_ports.h"
#include "lib/gpio/sideband.h"
#include "lib/hw/hw.h"
#include "testbed/hw/chipset.h"
#include "tests/support/fixture.h"

namespace tb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Base of the sideband bridge's registers. The message registers used below lie at offsets 0xD0 to
// 0xDC, with start and busy in bit 0 of the one at 0xD8.
constexpr uint64_t kSideband = 0xE00F9000;

class GpioTest : public BedTest {
 protected:
  Chipset& Use(uint8_t series) {
    chip.reset();
    chip = std::make_unique<Chipset>(bed.Bus(), bed.Hardware().Pci(), series);
    return *chip;
  }
  std::vector<Access> Writes() {
    std::vector<Access> w;
    for (const Access& a : bed.Bus().Log())
      if (a.kind == AccessKind::MmioWrite) w.push_back(a);
    return w;
  }
  static GPIO_PAD Pad(uint32_t chip, uint32_t group, uint32_t pad) { return (chip << 24) | (group << 16) | pad; }
  std::unique_ptr<Chipset> chip;
};

// Expected log entries: address, width in bytes, and the value that was read or written.
Access Rd(uint64_t a, uint8_t w, uint64_t v) { return {AccessKind::MmioRead, a, w, v}; }
Access Wr(uint64_t a, uint8_t w, uint64_t v) { return {AccessKind::MmioWrite, a, w, v}; }

TEST_F(GpioTest, SeriesFromDeviceIdAndCachedOnceKnown) {
  // The ids are the first and last of each known range, plus neighbours just outside: 0x029F is
  // still series 2 and 0x02A0 is unknown.
  struct Case {
    uint16_t id;
    uint8_t series;
  } cases[] = {{0x0280, 2}, {0x029F, 2}, {0x9D80, 2},    {0x9D9F, 2},    {0x0680, 1},   {0x069F, 1},
               {0xA300, 1}, {0xA31F, 1}, {0x02A0, 0xFF}, {0xA320, 0xFF}, {0x0000, 0xFF}};
  Chipset& c = Use(2);
  for (const Case& k : cases) {
    gGpio = {};
    c.Bridge().Set(0x02, 2, k.id);
    bed.Bus().ClearLog();
    EXPECT_EQ(k.series, GetChipsetSeries()) << std::hex << k.id;
    EXPECT_EQ(k.series, GetChipsetSeries()) << std::hex << k.id;
    // The Device ID is a 16-bit read; a known series is never read again.
    size_t reads = k.series == 0xFF ? 2 : 1;
    EXPECT_EQ(std::vector<Access>(reads, Rd(0xE00F8002, 2, k.id)), bed.Bus().Log()) << std::hex << k.id;
  }
}

// An unknown device id falls back to the series 1 tables: 17 pad groups, pads with chip id 3, and
// 24 root ports, so index 23 is accepted.
TEST_F(GpioTest, UnknownChipsetUsesSeries1Layout) {
  Use(0xFF);
  UINT32 count = 0;
  EXPECT_EQ(kPadGroupsSeries1, GetPadGroupTable(&count));
  EXPECT_EQ(17u, count);
  EXPECT_TRUE(PadIsValid(Pad(3, 16, 8)));
  EXPECT_FALSE(PadIsValid(Pad(4, 0, 0)));
  UINT64 dev = 0, fn = 0;
  EXPECT_EQ(EFI_SUCCESS, GetRootPortDevFn(23, &dev, &fn));
}

TEST_F(GpioTest, RootPortMapsOfBothSeries) {
  struct Case {
    uint8_t series;
    uint64_t index;
    EFI_STATUS status;
    uint64_t dev, fn;
    uint64_t reg;  // controller register read
  } cases[] = {
      {2, 0, EFI_SUCCESS, 0x1C, 4, 0xFD800000},  {2, 5, EFI_SUCCESS, 0x1C, 6, 0xFD810000},
      {2, 11, EFI_SUCCESS, 0x1D, 1, 0xFD820000}, {2, 15, EFI_SUCCESS, 0x1D, 7, 0xFD830000},
      {2, 16, EFI_INVALID_PARAMETER, 0, 0, 0},   {1, 16, EFI_SUCCESS, 0x1B, 5, 0xFD840000},
      {1, 23, EFI_SUCCESS, 0x1B, 2, 0xFD850000}, {1, 24, EFI_INVALID_PARAMETER, 0, 0, 0},
  };
  for (const Case& k : cases) {
    gGpio = {};
    Chipset& c = Use(k.series);
    // Ports moved to other functions; the unused bit 3 of each field is noise.
    c.Window().SetReg(0x80, 0, 0xA2B1C8DC);
    // Each port has a 4-bit field of which the low three bits are the function. Index 5 is the
    // second port of the second controller, so its field is the second digit from the right, 0xE,
    // and 0xE & 7 gives function 6. The controller's port id 0x81 becomes the address 0xFD810000.
    c.Window().SetReg(0x81, 0, 0x5E6F1EEA);
    c.Window().SetReg(0x82, 0, 0x00009000);
    c.Window().SetReg(0x83, 0, 0x0000F000);
    c.Window().SetReg(0x84, 0, 0x000000D5);
    c.Window().SetReg(0x85, 0, 0xA000A000);
    // Fills the series cache, so that its Device ID read does not turn up in the log checked
    // below.
    GetChipsetSeries();
    bed.Bus().ClearLog();
    UINT64 dev = 0, fn = 0;
    EXPECT_EQ(k.status, GetRootPortDevFn(k.index, &dev, &fn)) << k.index;
    if (k.status != EFI_SUCCESS) {
      // An index beyond the series' ports must be refused before a register is read.
      EXPECT_THAT(bed.Bus().Log(), IsEmpty());
      continue;
    }
    EXPECT_EQ(k.dev, dev) << k.index;
    EXPECT_EQ(k.fn, fn) << k.index;
    EXPECT_EQ(1u, bed.Bus().Log().size());
    EXPECT_EQ(k.reg, bed.Bus().Log()[0].address);
    EXPECT_EQ(4, bed.Bus().Log()[0].width);
  }
}

// Type 2 stands for the three ports on device 1, functions 0 to 2, and type 1 for the chipset's
// ports, which on series 2 end at index 15. Other types are refused, and so is a null output
// pointer.
TEST_F(GpioTest, RootPortByType) {
  Use(2);
  struct Case {
    uint8_t type;
    uint64_t index;
    EFI_STATUS status;
    uint64_t dev, fn;
  } cases[] = {
      {2, 0, EFI_SUCCESS, 1, 0},
      {2, 2, EFI_SUCCESS, 1, 2},
      {2, 3, EFI_INVALID_PARAMETER, 0, 0},
      {1, 5, EFI_SUCCESS, 0x1C, 1},
      {1, 16, EFI_INVALID_PARAMETER, 0, 0},
      {1, 24, EFI_INVALID_PARAMETER, 0, 0},
      {3, 0, EFI_INVALID_PARAMETER, 0, 0},
      {0, 0, EFI_INVALID_PARAMETER, 0, 0},
  };
  for (const Case& k : cases) {
    UINT64 dev = 0, fn = 0;
    EXPECT_EQ(k.status, GetRootPortDevFnByType(k.type, k.index, &dev, &fn)) << int(k.type) << " " << k.index;
    if (k.status == EFI_SUCCESS) {
      EXPECT_EQ(k.dev, dev);
      EXPECT_EQ(k.fn, fn);
    }
  }
  UINT64 dev = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, GetRootPortDevFnByType(2, 0, &dev, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, GetRootPortDevFn(0, nullptr, &dev));
}

// Tries the last pad of a group and the one after it, the last group and the one after it, and the
// other series' chip id. Pad(3, 0, 0x10000 - 1) is the largest pad number that fits its field and
// must not wrap into a valid one.
TEST_F(GpioTest, PadValidityOnBothSeries) {
  struct Case {
    uint8_t series;
    GPIO_PAD pad;
    bool valid;
  } cases[] = {
      {2, Pad(4, 0, 0), true},   {2, Pad(4, 0, 24), true},           {2, Pad(4, 0, 25), false},
      {2, Pad(3, 0, 0), false},  {2, Pad(4, 9, 39), true},           {2, Pad(4, 9, 40), false},
      {2, Pad(4, 14, 5), true},  {2, Pad(4, 15, 0), false},          {1, Pad(3, 16, 8), true},
      {1, Pad(3, 16, 9), false}, {1, Pad(3, 17, 0), false},          {1, Pad(4, 0, 0), false},
      {1, Pad(3, 12, 39), true}, {1, Pad(3, 0, 0x10000 - 1), false}, {2, 0, false},
  };
  for (const Case& k : cases) {
    gGpio = {};
    Use(k.series);
    EXPECT_EQ(k.valid, PadIsValid(k.pad) != FALSE) << std::hex << k.pad;
  }
}

// A register covers 32 pads, so a group of 25 has index 0 only. The group id has to carry the chip
// id: 0x309, 0x509 and a bare 0x9 all name group 9 and are refused.
TEST_F(GpioTest, GroupRegisterValidity) {
  Use(2);
  struct Case {
    uint32_t group, index;
    bool valid;
  } cases[] = {
      {0x409, 0, true},  {0x409, 1, true},  {0x409, 2, false},  // 40 pads: two registers
      {0x400, 0, true},  {0x400, 1, false}, {0x40E, 0, true},  {0x40F, 0, false},
      {0x309, 0, false}, {0x509, 0, false}, {0x3FF, 0, false}, {0x9, 0, false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(k.valid, PadGroupRegisterIsValid(k.group, k.index) != FALSE) << std::hex << k.group << " " << k.index;
}

TEST_F(GpioTest, GroupRegisterReadsAddressAndWidth) {
  Chipset& c = Use(2);
  // The second output lock register lies 8 bytes after the first, at 0x09C + 8, not at the next
  // dword.
  c.Window().SetReg(0x6D, 0x0A4, 0xCAFEF00D);  // group 9, output lock, pads 32-39
  c.Window().SetReg(0x6D, 0x150, 0x12345678);  // group 9, kind 2, pads 32-39
  c.Window().SetReg(0x6E, 0x1E8, 0x55AA55AA);  // group 1, kind 5, register index 1
  // Group 1 kinds 0, 1, 3 and 4: the kinds do not follow the table's column order.
  c.Window().SetReg(0x6E, 0x0B4, 0x0000B400);
  c.Window().SetReg(0x6E, 0x164, 0x00016400);
  c.Window().SetReg(0x6E, 0x1A4, 0x0001A400);
  c.Window().SetReg(0x6E, 0x184, 0x00018400);
  GetChipsetSeries();
  struct Case {
    uint32_t kind, group, index;
    uint32_t value;
    uint64_t address;  // 0: no access
  } cases[] = {
      {7, 0x409, 1, 0xCAFEF00D, 0xFD6D00A4},
      {2, 0x409, 1, 0x12345678, 0xFD6D0150},
      {5, 0x401, 1, 0x55AA55AA, 0xFD6E01E8},
      {0, 0x401, 0, 0x0000B400, 0xFD6E00B4},
      {1, 0x401, 0, 0x00016400, 0xFD6E0164},
      {3, 0x401, 0, 0x0001A400, 0xFD6E01A4},
      {4, 0x401, 0, 0x00018400, 0xFD6E0184},
      {4, 0x400, 0, 0, 0},  // group 0 lacks kind 4
      {8, 0x409, 0, 0, 0},
      {6, 0x40F, 0, 0, 0},  // past the table
  };
  for (const Case& k : cases) {
    bed.Bus().ClearLog();
    // A marker value, which shows that a refused read stores 0 and does not leave the variable as
    // it was.
    UINT32 v = 0xDEAD;
    PadGroupReadRegister(k.kind, k.group, k.index, &v);
    EXPECT_EQ(k.value, v) << k.kind;
    if (k.address == 0) {
      EXPECT_THAT(bed.Bus().Log(), IsEmpty());
    } else {
      EXPECT_THAT(bed.Bus().Log(), ElementsAre(Rd(k.address, 4, k.value)));
    }
  }
  UINT32 v = 0;
  // Unlike PadGroupReadRegister as it is used above, the two lock readers are checked by the
  // status they return.
  EXPECT_EQ(EFI_INVALID_PARAMETER, PadGroupReadOutputLock(0x409, 2, &v));
  EXPECT_EQ(EFI_INVALID_PARAMETER, PadGroupReadConfigLock(0x40F, 0, &v));
  EXPECT_EQ(EFI_SUCCESS, PadGroupReadOutputLock(0x409, 1, &v));
  EXPECT_EQ(0xCAFEF00Du, v);
}

TEST_F(GpioTest, OwnershipIsTheLowTwoBitsOfThePadField) {
  Chipset& c = Use(1);
  // Group 12 (40 pads, port 0x6D, ownership from 0x040): pad 37 in the fifth dword.
  c.Window().SetReg(0x6D, 0x050, 0xFFFFFFFF);
  // The field is four bits wide, eight pads to a dword. Pad 37 is in dword 37 / 8 = 4, at 0x040 +
  // 16 = 0x050, and there in bits 20 to 23. 0xE & 3 gives owner 2, and the later 0x4 gives 0.
  c.Window().SetOwnership(12, 37, 0xE);  // upper bits of the field are noise
  UINT32 own = 0;
  EXPECT_EQ(EFI_SUCCESS, PadGetOwnership(Pad(3, 12, 37), &own));
  EXPECT_EQ(2u, own);
  c.Window().SetOwnership(12, 37, 0x4);
  EXPECT_EQ(EFI_SUCCESS, PadGetOwnership(Pad(3, 12, 37), &own));
  EXPECT_EQ(0u, own);
  EXPECT_EQ(Rd(0xFD6D0050, 4, 0xFF4FFFFF), bed.Bus().Log().back());
  EXPECT_EQ(EFI_INVALID_PARAMETER, PadGetOwnership(Pad(3, 12, 40), &own));
  EXPECT_EQ(EFI_INVALID_PARAMETER, PadGetOwnership(Pad(3, 12, 1), nullptr));
}

// Pins down the model's rule that the other lock tests rest on: a lock register written through
// the memory window keeps its value and the attempt is counted. Only a sideband message can change
// it.
TEST_F(GpioTest, WindowCannotWriteLockRegisters) {
  Chipset& c = Use(2);
  c.Window().SetOutputLock(9, 33, true);
  MmioWrite32(0xFD6D00A4, 0);  // group 9 output lock, second block
  MmioWrite32(0xFD6D0098, 0xFFFFFFFF);
  EXPECT_TRUE(c.Window().OutputLocked(9, 33));
  EXPECT_FALSE(c.Window().ConfigLocked(9, 0));
  EXPECT_EQ(2u, c.Window().refused_lock_writes);
}

TEST_F(GpioTest, UnlockedPadIsWrittenWithoutSidebandMessages) {
  Chipset& c = Use(2);
  // Group 3 pad 7 (port 0x6D, configuration dword 0 at 0x600 + 7 * 16 = 0x670).
  c.Window().SetPadConfig(3, 7, 0x84000502);  // bit 1 and above are kept
  c.Window().SetConfigLock(3, 7, true);       // only the output lock matters for the level
  c.Window().SetOutputLock(3, 6, true);       // a neighbour's lock is left alone
  GetChipsetSeries();
  bed.Bus().ClearLog();
  EXPECT_EQ(EFI_SUCCESS, PadSetOutput(Pad(4, 3, 7), 1));
  // Ownership first, then the output lock, then a read and write of the pad that changes bit 0
  // alone. The lock value 0x40 is pad 6's bit; pad 7's own bit is clear, so no message is needed.
  EXPECT_THAT(bed.Bus().Log(), ElementsAre(Rd(0xFD6D0020, 4, 0), Rd(0xFD6D0084, 4, 0x40), Rd(0xFD6D0670, 4, 0x84000502),
                                           Wr(0xFD6D0670, 4, 0x84000503)));
  EXPECT_TRUE(c.Level(Pad(4, 3, 7)));
  EXPECT_EQ(EFI_SUCCESS, PadSetOutput(Pad(4, 3, 7), 0));
  EXPECT_EQ(0x84000502u, c.Window().PadConfig(3, 7));
  EXPECT_THAT(c.Sideband().messages, IsEmpty());
  EXPECT_TRUE(c.Window().ConfigLocked(3, 7));
}

TEST_F(GpioTest, OutputLockIsOpenedWrittenAndClosedInOrder) {
  Chipset& c = Use(2);
  // Group 9 pad 35: second lock block (output lock at 0x09C + 8 = 0x0A4), bit 3.
  c.Window().SetReg(0x6D, 0x0A4, 0x000000F0);
  c.Window().SetOutputLock(9, 35, true);
  GetChipsetSeries();
  bed.Bus().ClearLog();
  EXPECT_EQ(EFI_SUCCESS, PadSetOutput(Pad(4, 9, 35), 1));
  using M = SidebandBridge::Message;
  // Bits 4 to 7 belong to other pads and must survive both messages: the first sends 0xF0 with bit
  // 3 cleared, the second 0xF8 with it set again.
  EXPECT_THAT(c.Sideband().messages,
              ElementsAre(M{0x6D, 0x0A4, 0xF0, 0x13, 0xF000}, M{0x6D, 0x0A4, 0xF8, 0x13, 0xF000}));
  EXPECT_TRUE(c.Level(Pad(4, 9, 35)));
  EXPECT_TRUE(c.Window().OutputLocked(9, 35));
  EXPECT_EQ(0u, c.Window().refused_lock_writes);
  // The level is written between the two messages: after the first start, before the second.
  std::vector<uint64_t> order;
  // Keeps only the writes that start a message, those with bit 0 set at 0xD8, and the write to the
  // pad itself.
  for (const Access& a : Writes())
    if (a.address == kSideband + 0xD8 && (a.value & 1) != 0)
      order.push_back(a.address);
    else if (a.address == 0xFD6D0CC0)
      order.push_back(a.address);  // 0xA90 + 35 * 16
  EXPECT_THAT(order, ElementsAre(kSideband + 0xD8, 0xFD6D0CC0, kSideband + 0xD8));
}

// A lock message that fails is reported: the level may not have changed, or
// the lock may be left open. The write and the closing message still happen.
TEST_F(GpioTest, PadSetOutputReportsALockThatStayedShutOrOpen) {
  using M = SidebandBridge::Message;
  // responses are used up in the order the messages are sent. A refused unlock leaves the lock
  // closed, so the model holds the level back even though the pad is written; a refused lock
  // leaves the new level in place with the lock open.
  struct Case {
    const char* what;
    std::vector<uint8_t> responses;  // of the unlock and the lock message
    bool present;
    EFI_STATUS status;
    bool level, locked;
    size_t messages;
  } cases[] = {
      {"both messages done", {0, 0}, true, EFI_SUCCESS, true, true, 2},
      {"unlock refused: the lock holds the level", {2, 0}, true, EFI_DEVICE_ERROR, false, true, 2},
      {"lock refused: left open", {0, 1}, true, EFI_DEVICE_ERROR, true, false, 2},
      {"both refused", {3, 2}, true, EFI_DEVICE_ERROR, false, true, 2},
      {"no sideband bridge", {}, false, EFI_DEVICE_ERROR, false, true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    gGpio = {};
    Chipset& c = Use(2);
    // Group 9 pad 35 (port 0x6D): output lock at 0x09C + 8, configuration dword 0 at 0xA90 + 35 * 16.
    c.Window().SetOutputLock(9, 35, true);
    c.Window().SetPadConfig(9, 35, 0x44000200);
    c.Sideband().responses = {k.responses.begin(), k.responses.end()};
    c.Sideband().present = k.present;
    bed.Bus().ClearLog();
    EXPECT_EQ(k.status, PadSetOutput(Pad(4, 9, 35), 1));
    EXPECT_EQ(k.level, c.Level(Pad(4, 9, 35)));
    EXPECT_EQ(k.locked, c.Window().OutputLocked(9, 35));
    EXPECT_EQ(0x44000200u, c.Window().PadConfig(9, 35) & ~1u);
    EXPECT_EQ(k.messages, c.Sideband().messages.size());
    if (k.messages == 2) EXPECT_EQ((M{0x6D, 0x0A4, 0, 0x13, 0xF000}), c.Sideband().messages[0]);
    // The level is written whatever the unlock gave.
    size_t writes = 0;
    // Exactly one write to the pad's configuration register, also in the rows where the lock
    // stayed shut.
    for (const Access& a : Writes()) writes += a.address == 0xFD6D0CC0;
    EXPECT_EQ(1u, writes);
  }
  // The configuration lock, opened for bits beyond the level, is reported alike.
  gGpio = {};
  Chipset& c = Use(1);
  c.Window().SetConfigLock(0, 2, true);
  c.Sideband().responses = {2, 0};
  // 0x100 is a bit other than the level, so the configuration lock has to be opened. The first
  // response refuses that, and the model then counts the pad write as held.
  EXPECT_EQ(EFI_DEVICE_ERROR, PadSetOutput(Pad(3, 0, 2), 0x100));
  EXPECT_EQ(0u, c.Window().PadConfig(0, 2));
  EXPECT_EQ(1u, c.Window().held_pad_writes);
  EXPECT_TRUE(c.Window().ConfigLocked(0, 2));
}

TEST_F(GpioTest, OtherConfigBitsOpenTheConfigurationLockToo) {
  Chipset& c = Use(1);
  c.Window().SetConfigLock(0, 2, true);
  c.Window().SetOutputLock(0, 2, true);
  PadWriteOutputState(Pad(3, 0, 2), 0x100);
  using M = SidebandBridge::Message;
  // Both locks are opened before the pad is written and closed again afterwards, the configuration
  // lock (0x080) first each time. Pad 2 is bit 2, so closing sends 4.
  EXPECT_THAT(c.Sideband().messages, ElementsAre(M{0x6E, 0x080, 0, 0x13, 0xF000}, M{0x6E, 0x084, 0, 0x13, 0xF000},
                                                 M{0x6E, 0x080, 4, 0x13, 0xF000}, M{0x6E, 0x084, 4, 0x13, 0xF000}));
  EXPECT_EQ(0x100u, c.Window().PadConfig(0, 2));
  EXPECT_TRUE(c.Window().ConfigLocked(0, 2));
  EXPECT_TRUE(c.Window().OutputLocked(0, 2));
}

// A pad with a non-zero owner gives EFI_UNSUPPORTED and a wrong identifier EFI_INVALID_PARAMETER.
// Group 3 ends at pad 23. Neither case may lead to a write, nor may PadWriteOutputState with a
// group past the table.
TEST_F(GpioTest, PadNotOwnedOrInvalidIsNotTouched) {
  Chipset& c = Use(2);
  c.Window().SetOwnership(3, 7, 1);
  EXPECT_EQ(EFI_UNSUPPORTED, PadSetOutput(Pad(4, 3, 7), 1));
  EXPECT_EQ(EFI_INVALID_PARAMETER, PadSetOutput(Pad(3, 3, 7), 1));
  EXPECT_EQ(EFI_INVALID_PARAMETER, PadSetOutput(Pad(4, 3, 24), 1));
  PadWriteOutputState(Pad(4, 15, 0), 1);
  EXPECT_THAT(Writes(), IsEmpty());
}

TEST_F(GpioTest, LockOperationsCheckTheirArguments) {
  Chipset& c = Use(2);
  // Kinds 6 and 7 are the configuration and output locks. Kind 5 is a readable register but not a
  // lock, so it is refused with a different status than a bad group or index.
  EXPECT_EQ(EFI_UNSUPPORTED, PadGroupModifyLock(5, 0x400, 0, 0, 1));
  EXPECT_EQ(EFI_INVALID_PARAMETER, PadGroupModifyLock(6, 0x40F, 0, 0, 1));
  EXPECT_EQ(EFI_INVALID_PARAMETER, PadGroupModifyLock(7, 0x409, 2, 0, 1));
  for (auto op : {PadGroupUnlockConfig, PadGroupLockConfig, PadGroupUnlockOutput, PadGroupLockOutput}) {
    EXPECT_EQ(EFI_INVALID_PARAMETER, op(0x409, 2, 1));
    EXPECT_EQ(EFI_INVALID_PARAMETER, op(0x309, 0, 1));
  }
  EXPECT_THAT(Writes(), IsEmpty());
  // The mask applies to the pads of one register: bit 7 of index 1 is pad 32 + 7 = 39.
  EXPECT_EQ(EFI_SUCCESS, PadGroupLockConfig(0x409, 1, 0x80));
  EXPECT_TRUE(c.Window().ConfigLocked(9, 39));
  EXPECT_EQ(EFI_SUCCESS, PadGroupUnlockConfig(0x409, 1, 0x80));
  EXPECT_FALSE(c.Window().ConfigLocked(9, 39));
}

TEST_F(GpioTest, SidebandMessageRegisterSequence) {
  Chipset& c = Use(2);
  c.Sideband().Set(0xD8, 2, 0x0080);  // bit 7 is cleared by the message set-up
  c.Sideband().busy_polls = 2;
  bed.Bus().ClearLog();
  // The offset is split: its low half goes to 0xD0 together with the port in the top byte,
  // 0x6A000084, and its high half 0x1234 to 0xDC. Address, opcode and data must all be in place
  // before bit 0 starts the message. The final reads poll that bit, busy twice and then clear.
  EXPECT_EQ(EFI_SUCCESS, SidebandLockWrite(0x6A, 0x12340084, 0xA5A5A5A5));
  EXPECT_EQ(bed.Bus().LogIn(kSideband, 0x1000),
            (std::vector<Access>{
                Rd(kSideband, 2, 0x1234), Rd(kSideband + 0xD8, 2, 0x80), Wr(kSideband + 0xD0, 4, 0x6A000084),
                Wr(kSideband + 0xDC, 4, 0x1234), Rd(kSideband + 0xD8, 2, 0x80), Wr(kSideband + 0xD8, 2, 0x1300),
                Wr(kSideband + 0xDA, 2, 0xF000), Wr(kSideband + 0xD4, 4, 0xA5A5A5A5), Rd(kSideband + 0xD8, 2, 0x1300),
                Wr(kSideband + 0xD8, 2, 0x1301), Rd(kSideband + 0xD8, 2, 0x1301), Rd(kSideband + 0xD8, 2, 0x1301),
                Rd(kSideband + 0xD8, 2, 0x1300)}));
  EXPECT_EQ(0xA5A5A5A5u, c.Window().Reg(0x6A, 0x0084));
}

TEST_F(GpioTest, SidebandFailures) {
  Chipset& c = Use(2);
  // A hidden bridge: nothing is written.
  c.Sideband().present = false;
  EXPECT_EQ(EFI_DEVICE_ERROR, SidebandLockWrite(0x6A, 0x84, 1));
  EXPECT_THAT(Writes(), IsEmpty());
  c.Sideband().present = true;

  // A refused message reports its response status and leaves the lock as it was.
  c.Window().SetOutputLock(2, 0, true);
  // Stays in force for the messages that follow until it is set back to 0, so the reset below is
  // needed before the waiting case.
  c.Sideband().response = 2;
  EXPECT_EQ(EFI_DEVICE_ERROR, PadGroupUnlockOutput(0x402, 0, 1));
  EXPECT_TRUE(c.Window().OutputLocked(2, 0));
  c.Sideband().response = 0;

  // Busy from an earlier agent for a while: the message waits, then goes.
  c.Sideband().SetBusy(1000);
  uint64_t before = c.Sideband().status_reads;
  EXPECT_EQ(EFI_SUCCESS, PadGroupUnlockOutput(0x402, 0, 1));
  EXPECT_FALSE(c.Window().OutputLocked(2, 0));
  // 1000 busy reads and the one that finds the bridge free, then two reads during set-up and one
  // that sees the message done.
  EXPECT_EQ(1001u + 3u, c.Sideband().status_reads - before);
}

// Each wait runs to its bound in a test of its own, so the two long polls
// can run side by side.
TEST_F(GpioTest, StuckSidebandTimesOutAfterBoundedPolls) {
  Chipset& c = Use(2);
  c.Sideband().SetBusy(0);
  c.Sideband().never_clears = true;
  // The wait polls up to kSidebandPollLimit times, and each poll would otherwise add an entry to
  // the log.
  bed.Bus().logging = false;
  EXPECT_EQ(EFI_TIMEOUT, SidebandLockWrite(0x6A, 0x84, 1));
  bed.Bus().logging = true;
  EXPECT_EQ(uint64_t{kSidebandPollLimit}, c.Sideband().status_reads);
  EXPECT_THAT(c.Sideband().messages, IsEmpty());
}

// A message that starts but never finishes times out on the second wait.
TEST_F(GpioTest, SidebandMessageThatNeverFinishesTimesOut) {
  Chipset& c = Use(2);
  c.Sideband().SetBusy(0);
  MmioRead16(kSideband + 0xD8);  // the earlier agent's message completes
  // Set only after the bridge has become free, so the first wait passes and it is this test's own
  // message that hangs.
  c.Sideband().never_clears = true;
  bed.Bus().logging = false;
  EXPECT_EQ(EFI_TIMEOUT, SidebandLockWrite(0x6A, 0x84, 1));
  bed.Bus().logging = true;
  // Ours, the first wait's one, the two of the set-up, then the whole second wait.
  EXPECT_EQ(1u + 1u + 2u + kSidebandPollLimit, c.Sideband().status_reads);
  // The message did go out, so a timeout from this wait does not mean that nothing was sent.
  EXPECT_EQ(1u, c.Sideband().messages.size());
}

}  // namespace
}  // namespace tb
