// The completed policy and the NVS area, decoded field by field from "Setup"
// bytes and HOB values.
#include "tests/router_platform/router_fixture.h"

namespace {

using rt::RouterTest;
using tb::RouterPolicyModel;

class PolicyAreaTest : public RouterTest {
 protected:
  // The two steps as start-up runs them: on the HOB, "Setup" and the policy
  // it found once.
  void Build() { Fill(/*build_area=*/true); }
  void Fill(bool build_area = false) {
    const ROUTER_INFO_HOB* found = FindRouterInfoHob();
    ASSERT_NE(nullptr, found);
    ROUTER_POLICY* p = LocateRouterPolicy();
    UINT8* s = ReadVariableFixedAlloc(u"Setup", gSetupVariableGuid, SETUP_VARIABLE_SIZE);
    FillRouterPolicy(*found, s, p);
    if (build_area) BuildRouterNvsArea(*found, p);
    PoolFree(s);
  }
  void Arrange() {
    PublishHob();
    SetSetup();
    policy.Install(bed);
    pcd.Install(bed);
  }
};

// One flag-dword field: its "Setup" byte, a value written there, and where the
// masked value lands in the dword and in the area (-1: not published).
struct FlagCase {
  uint16_t setup;
  uint8_t shift, width;
  int nvs;
};
// Together the entries cover bits 0 to 19 without gap or overlap. For example {1204, 9, 2, 54}
// takes the low two bits of "Setup" byte 1204 to flag bits 10:9 and to area byte 54.
constexpr FlagCase kFlags[] = {
    {1193, 0, 3, -1},  {1196, 3, 1, 3},   {1225, 4, 1, 50},  {1189, 5, 1, 59},  {1195, 6, 1, 1},
    {1197, 7, 1, 4},   {1203, 8, 1, 56},  {1204, 9, 2, 54},  {1226, 11, 2, 55}, {1205, 13, 1, 57},
    {1227, 14, 1, 58}, {1228, 15, 1, 51}, {1313, 16, 1, 63}, {1314, 17, 1, 64}, {1224, 18, 2, 2},
};

TEST_F(PolicyAreaTest, EachFlagFieldTakesItsMaskedSetupByteAndIsPublished) {
  // Every source byte all ones, then each field checked on its own: its bits
  // are set, the area's byte holds the field's value.
  for (const FlagCase& f : kFlags) setup[f.setup] = 0xFF;
  Arrange();
  Build();
  uint32_t flags = policy.Flags();
  for (const FlagCase& f : kFlags) {
    // A width of 2 gives mask 3, so the source byte 0xFF must arrive as 3.
    uint32_t mask = (1u << f.width) - 1;
    EXPECT_EQ(mask, (flags >> f.shift) & mask) << "bits at " << int(f.shift);
    if (f.nvs >= 0) EXPECT_EQ(mask, AreaBytes()[f.nvs]) << "NVS byte " << f.nvs;
  }
  // Bits 31:20 are not the driver's: the producer's noise survives.
  EXPECT_EQ(0xA5A00000u & 0xFFF00000u, flags & 0xFFF00000u);
}

// One field at a time: its value reaches its own byte of the area and no
// other field's, so two fields of the same width cannot trade places.
TEST_F(PolicyAreaTest, EachFlagFieldLandsInItsOwnAreaByte) {
  Arrange();
  for (const FlagCase& f : kFlags) {
    SCOPED_TRACE("Setup byte " + std::to_string(f.setup));
    std::fill(setup.begin(), setup.end(), 0);
    setup[f.setup] = 0xFF;
    SetSetup();
    // Restoring the noise each round keeps the previous field's result from passing as this one's.
    policy.bytes.fill(RouterPolicyModel::kNoise);
    Build();
    uint32_t mask = (1u << f.width) - 1;
    // All twenty bits are compared, which also proves that the other fields were overwritten with
    // 0. For byte 1204 the expected value is 3 << 9, or 0x600.
    EXPECT_EQ(mask << f.shift, policy.Flags() & 0xFFFFF);
    // The addresses tell whether g is the table entry under test; all other published bytes must
    // be 0.
    for (const FlagCase& g : kFlags)
      if (g.nvs >= 0) EXPECT_EQ(&g == &f ? mask : 0u, AreaBytes()[g.nvs]) << "NVS byte " << g.nvs;
  }
}

// Bytes are masked, neither clamped nor tested for nonzero: a 2 in a one-bit field becomes 0, and
// 0x0D in three bits becomes 5.
TEST_F(PolicyAreaTest, OnlyTheFieldWidthOfEachByteCounts) {
  setup[1204] = 7;     // two bits: 3
  setup[1196] = 2;     // one bit: 0
  setup[1193] = 0x0D;  // three bits: 5
  Arrange();
  Build();
  uint32_t flags = policy.Flags();
  EXPECT_EQ(3u, (flags >> 9) & 3);
  EXPECT_EQ(3, Area()->PolicyBits10_9);
  EXPECT_EQ(0u, (flags >> 3) & 1);
  EXPECT_EQ(0, Area()->PolicyBit3);
  EXPECT_EQ(5u, flags & 7);
}

TEST_F(PolicyAreaTest, ValuesAAndB) {
  WriteLe16(&setup[1311], 0x0012);
  WriteLe16(&setup[1315], 0xBEEF);
  Arrange();
  Build();
  ROUTER_POLICY* p = policy.Policy();
  // Value B gets bit 15 set on its way into the policy, so 0x0012 becomes 0x8012, while value A is
  // copied unchanged. The area holds the altered B, low byte first.
  EXPECT_EQ(0x8012, ReadLe16(p->ValueB));
  EXPECT_EQ(0xBEEF, ReadLe16(p->ValueA));
  EXPECT_EQ(0x12, AreaBytes()[60]);
  EXPECT_EQ(0x80, AreaBytes()[61]);
  EXPECT_EQ(0xBEEF, ReadLe16(&AreaBytes()[65]));
}

// In "Setup" the two controllers' values are interleaved, bytes one apart and words two apart; in
// the policy each controller has a contiguous 11-byte block, at 8 and at 19. Different values per
// field and controller expose a swap.
TEST_F(PolicyAreaTest, ControllerBlocksFromSetupAndTheHob) {
  for (int i = 0; i < 2; ++i) {
    setup[1208 + i] = static_cast<uint8_t>(0x10 + i);
    WriteLe16(&setup[1210 + 2 * i], static_cast<uint16_t>(0x2120 + i));
    setup[1214 + i] = static_cast<uint8_t>(0x30 + i);
    setup[1216 + i] = static_cast<uint8_t>(0x40 + i);
    WriteLe16(&setup[1218 + 2 * i], static_cast<uint16_t>(0x5150 + i));
    setup[1222 + i] = static_cast<uint8_t>(0x60 + i);
  }
  hob.c[0] = {.enabled = 1, .kind = 2, .number = 3};
  hob.c[1] = {.enabled = 7, .kind = 1, .number = 9};
  Arrange();
  Build();
  const uint8_t* b = policy.bytes.data();
  // The bytes from 1214 come after those from 1222, so the block does not follow "Setup" order.
  // Words are little-endian: 0x2120 is stored as 0x20, 0x21. The last three are the HOB's enabled,
  // kind and number.
  EXPECT_EQ((std::vector<uint8_t>{0x10, 0x20, 0x21, 0x40, 0x50, 0x51, 0x60, 0x30, 1, 2, 3}),
            std::vector<uint8_t>(b + 8, b + 19));
  EXPECT_EQ((std::vector<uint8_t>{0x11, 0x21, 0x21, 0x41, 0x51, 0x51, 0x61, 0x31, 7, 1, 9}),
            std::vector<uint8_t>(b + 19, b + 30));
  // Bytes past the second block belong to the policy's producer and must keep their noise.
  for (int i = 30; i < 64; ++i) EXPECT_EQ(RouterPolicyModel::kNoise, b[i]) << i;
}

// Offsets are checked as plain numbers because ACPI code reads this area by position. The area
// puts a root port's number before its kind, the reverse of the policy block: controller 1's
// number 5 is at offset 30 and its kind 1 at 31.
TEST_F(PolicyAreaTest, AreaCarriesTheHobFieldByField) {
  hob.keep_power = 0x9C;
  hob.second_rename_inhibit = 0x42;
  hob.c[0] = {.enabled = 1,
              .kind = 2,
              .number = 1,
              .pad = 0x0300000A,
              .active = 1,
              .pass1 = 0x11223344,
              .pass2 = 0x55667788,
              .pass_byte = 0x99};
  hob.c[1] = {.enabled = 0,
              .kind = 1,
              .number = 5,
              .pad = 0x0401000B,
              .active = 0,
              .pass1 = 0xA1A2A3A4,
              .pass2 = 0xB1B2B3B4,
              .pass_byte = 0xC5};
  pcd.values[191] = 0x5E;
  Arrange();
  Build();
  const uint8_t* a = AreaBytes();
  struct Field {
    int offset, width;
    uint32_t value;
  } fields[] = {
      {7, 1, 1},           {9, 4, 0x9C},        {13, 4, 0x0300000A}, {17, 1, 1},          {18, 4, 0x11223344},
      {22, 4, 0x55667788}, {26, 1, 0x99},       {28, 1, 1},          {29, 1, 2},          {30, 1, 5},
      {31, 1, 1},          {32, 1, 1},          {33, 1, 0},          {34, 4, 0x0401000B}, {38, 1, 0},
      {39, 4, 0xA1A2A3A4}, {43, 4, 0xB1B2B3B4}, {47, 1, 0xC5},       {48, 1, 0x42},       {69, 1, 0x5E},
  };
  for (const Field& f : fields) {
    // The four-byte fields sit at unaligned offsets such as 9 and 13, so they are assembled by
    // ReadLe32. The one-byte keep_power is widened to four bytes, and its upper three must be 0.
    uint32_t got = f.width == 4 ? ReadLe32(a + f.offset) : a[f.offset];
    EXPECT_EQ(f.value, got) << "offset " << f.offset;
  }
  // Bytes 67 and 68 are progress marks that later boot stages set, so they have to start at 0.
  for (int off : {0, 5, 6, 8, 27, 49, 52, 53, 62, 67, 68}) EXPECT_EQ(0, a[off]) << "reserved " << off;
  EXPECT_EQ(1u, pcd.reads[191]);
}

TEST_F(PolicyAreaTest, AreaIsOnePageOfAcpiNvsBelow4GiB) {
  Arrange();
  Build();
  const tb::Allocation* page = bed.Pool().Find(Area());
  ASSERT_NE(nullptr, page);
  EXPECT_TRUE(page->pages);
  EXPECT_EQ(4096u, page->size);
  EXPECT_EQ(EfiACPIMemoryNVS, page->type);
  // The last byte, at offset 4095, must also lie below 4 GiB; the DSDT receives the area's address
  // as a 32-bit value.
  EXPECT_LE(reinterpret_cast<uintptr_t>(Area()) + 4095, 0xFFFFFFFFu);
}

TEST_F(PolicyAreaTest, EnabledOtherThanOneIsNotAnEnabledController) {
  hob.c[0].enabled = 2;
  hob.c[1].enabled = 2;
  Arrange();
  Build();
  // The summary byte asks for exactly 1, while the per-controller byte is the HOB's raw value, so
  // the two may differ.
  EXPECT_EQ(0, Area()->AnyControllerEnabled);
  EXPECT_EQ(2, Area()->ControllerEnabled[0]);
}

// Without "Setup" the policy keeps the producer's values and the area mirrors
// them; the HOB-derived fields are there all the same.
TEST_F(PolicyAreaTest, SetupUnreadableLeavesThePolicyAndStillBuildsTheArea) {
  hob.c[0].pass1 = 0xCAFEF00D;
  PublishHob();
  // Replaces the whole flag dword with 0x40, so the later comparison would catch a change to any
  // bit.
  policy.SetFlags(1u << 6);
  policy.Install(bed);
  Build();
  EXPECT_EQ(1u << 6, policy.Flags());
  for (int i = 4; i < 64; ++i) EXPECT_EQ(RouterPolicyModel::kNoise, policy.bytes[i]) << i;
  EXPECT_EQ(1, Area()->PolicyBit6);
  EXPECT_EQ(0xCAFEF00D, ReadLe32(Area()->Ctl0NvsPassValue1));
  EXPECT_EQ(0, Area()->Reserved0);
  EXPECT_EQ(0, Area()->EndOfDxeDone);
  EXPECT_EQ(0, Area()->PlatformToken191);  // no PCD protocol reads as 0
}

TEST_F(PolicyAreaTest, PolicyProducerMissingPublishesPolicyFieldsAsZero) {
  for (const FlagCase& f : kFlags) setup[f.setup] = 0xFF;
  hob.c[1].pass_byte = 0x3C;
  PublishHob();
  SetSetup();
  // No policy is installed here, so the 0xFF bytes in "Setup" have nowhere to go and must not
  // reach the area directly. Fields that come from the HOB do not depend on the policy.
  Build();
  ASSERT_NE(nullptr, Area());
  for (const FlagCase& f : kFlags)
    if (f.nvs >= 0) EXPECT_EQ(0, AreaBytes()[f.nvs]) << f.nvs;
  EXPECT_EQ(0, ReadLe16(Area()->PolicyValueA));
  EXPECT_EQ(0, ReadLe16(Area()->PolicyValueB));
  EXPECT_EQ(0x3C, Area()->Ctl1NvsPassByte);
}

TEST_F(PolicyAreaTest, HobMissingLeavesThePolicyAlone) {
  SetSetup();
  policy.Install(bed);
  bed.PublishHobs();
  EXPECT_EQ(EFI_NOT_FOUND, RouterPlatformInit());
  for (uint8_t b : policy.bytes) EXPECT_EQ(RouterPolicyModel::kNoise, b);
}

TEST_F(PolicyAreaTest, LargerSetupLeavesThePolicyAlone) {
  setup.resize(rt::kSetupSize + 1, 0xFF);
  Arrange();
  Fill();
  for (uint8_t b : policy.bytes) EXPECT_EQ(RouterPolicyModel::kNoise, b);
  EXPECT_EQ(0u, bed.Pool().Live().size());
}

}  // namespace
