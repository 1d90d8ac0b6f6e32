// End-of-DXE ACPI updates: DSDT names patched and methods renamed in tables
// compiled from ASL, the failure paths that must leave the installed table
// alone, and the controller identification with a lent bus number.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "router_platform/router_platform.h"
#include "testbed/protocols/acpi_tables.h"
#include "tests/router_platform/acpi_test_support.h"
#include "tests/support/fixture.h"
#include "uefi/acpi.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Names are compared as little-endian dwords: the bytes 54 4E 56 42 in the table spell TNVB and
// read as 0x42564E54.
constexpr UINT32 kTnvb = 0x42564E54;
constexpr UINT32 kTnvl = 0x4C564E54;
constexpr UINT32 kAtbt = 0x54425441;
constexpr UINT32 kBtbt = 0x54425442;
constexpr uint32_t kFacp = 0x50434146;  // "FACP"
constexpr uint32_t kSsdt = 0x54445353;  // "SSDT"

// Returns the offset of the first match at or after from, or npos when there is none; from must
// not exceed the table size.
size_t Find(const std::vector<uint8_t>& t, const std::string& s, size_t from = 0) {
  auto it = std::search(t.begin() + static_cast<long>(from), t.end(), s.begin(), s.end());
  return it == t.end() ? std::string::npos : static_cast<size_t>(it - t.begin());
}
// Reads width bytes, at most 4, lowest byte first. There is no bounds check, so at + width must
// lie within the table.
uint32_t Le(const std::vector<uint8_t>& t, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint32_t{t[at + i]} << (8 * i);
  return v;
}

// Holds the HOB, the NVS area and the modelled ACPI producer that the platform code works on. A
// test installs its tables, describes controllers where it needs them, calls an update, and
// compares the DSDT now installed with the one kept in original.
class AcpiUpdateTest : public tb::BedTest {
 protected:
  AcpiUpdateTest() {
    std::memset(&hob, 0, sizeof(hob));
    std::memset(&nvs, 0, sizeof(nvs));
    // 0x5A and 0x5B are neither 0 nor 1, the two results identification writes, so a byte that was
    // left alone can be recognised, and the two controllers cannot be mixed up.
    nvs.ControllerEnabled[0] = 0x5A;
    nvs.ControllerEnabled[1] = 0x5B;
    gRouterPlatform.NvsInterface.Area = &nvs;
  }

  // The platform's tables: FACP, the DSDT under test, an SSDT.
  void InstallTables(const std::vector<uint8_t>& dsdt, tb::AcpiTables::Options opts = {}) {
    acpi.emplace(bed, opts);
    // The order matters to the log expectations: FACP, DSDT and SSDT get keys 1, 2 and 3, so the
    // DSDT is found by "get 1" and removed by "uninstall 2".
    acpi->Add(tb::AcpiTables::Header(kFacp, 0x114));
    dsdt_key = acpi->Add(dsdt);
    acpi->Add(tb::AcpiTables::Header(kSsdt, 0x40));
    // The reference copy is taken from the producer rather than from the argument, so anything Add
    // does to the bytes does not count as a change made by the update.
    original = acpi->Find(kAcpiDsdtSignature)->bytes;
    // From here on the log holds only calls made by the code under test.
    acpi->log.clear();
  }
  std::vector<uint8_t> Dsdt() const {
    const auto* t = acpi->Find(kAcpiDsdtSignature);
    // An empty vector stands for a missing DSDT, which tests must rule out before they index into
    // the result.
    return t ? t->bytes : std::vector<uint8_t>{};
  }
  // Controller I enabled on processor root port I + 1 (bus 0, device 1, function I).
  void Controller(int i, const char* method, uint8_t rename = 1) {
    ROUTER_CONTROLLER_INFO& c = hob.Controller[i];
    c.Enabled = 1;
    c.RootPortKind = kRootPortTypeProcessor;
    c.RootPortNumber = static_cast<UINT8>(i + 1);
    // The method name is four bytes without a terminator, as in AML.
    std::memcpy(c.MethodName, method, 4);
    c.RenameMethod = rename;
    // The HOB becomes visible to the platform code only here, so a test that never calls this
    // helper runs without one.
    gRouterPlatform.Hob = &hob;
  }
  // Bytes that differ from the original table, other than the checksum.
  std::vector<size_t> Changed() const {
    std::vector<uint8_t> now = Dsdt();
    std::vector<size_t> out;
    // Offset 9 is the checksum byte of the ACPI header. Only the common length is compared, so a
    // change of size needs its own check.
    for (size_t i = 0; i < now.size() && i < original.size(); ++i)
      if (i != 9 && now[i] != original[i]) out.push_back(i);
    return out;
  }

  ROUTER_INFO_HOB hob;
  ROUTER_NVS_AREA nvs;
  std::optional<tb::AcpiTables> acpi;
  UINTN dsdt_key = 0;
  std::vector<uint8_t> original;
};

// Guards the other tests: if the ASL or the compiler chose other encodings, the patching tests
// would no longer exercise the intended paths, and this test says so first.
TEST_F(AcpiUpdateTest, FixturesAreTheCompiledAsl) {
  std::vector<uint8_t> t = router_test::Fixture("dsdt_router");
  ASSERT_GE(t.size(), 36u);
  EXPECT_EQ(kAcpiDsdtSignature, Le(t, 0, 4));
  EXPECT_EQ(t.size(), Le(t, 4, 4));
  EXPECT_EQ(0, tb::AcpiTables::Checksum(t));
  // The encodings the patcher relies on: DWord TNVB, Word TNVL, one- and two-byte PkgLengths.
  EXPECT_NE(std::string::npos, Find(t, std::string("\x08TNVB\x0C", 6)));
  EXPECT_NE(std::string::npos, Find(t, std::string("\x08TNVL\x0B", 6)));
  // The first ATBT is the call inside CALA, so MethodOp (0x14) must not stand two or three bytes
  // before it. The second ATBT is the declaration with a one-byte PkgLength, which puts the opcode
  // at distance 2.
  size_t call = Find(t, "ATBT");
  EXPECT_NE(0x14, t[call - 2]);
  EXPECT_NE(0x14, t[call - 3]);
  EXPECT_EQ(0x14, t[Find(t, "ATBT", call + 1) - 2]);
  // BTBT has a two-byte PkgLength, which moves the opcode to distance 3. The top two bits of the
  // lead byte give the number of length bytes that follow it, so 0x40 means one more.
  EXPECT_EQ(0x14, t[Find(t, "BTBT") - 3]);
  EXPECT_EQ(0x40, t[Find(t, "BTBT") - 2] & 0xC0);
}

TEST_F(AcpiUpdateTest, EndOfDxePublishesTheNvsAreaInTheDsdt) {
  InstallTables(router_test::Fixture("dsdt_router"));
  // Two names are patched, each by replacing the whole table. The first update swaps key 2 for key
  // 4, which moves the DSDT behind the SSDT; the second therefore reads indexes 0, 1 and 2 before
  // it swaps key 4 for key 5.
  OnEndOfDxeAcpiUpdate(nullptr, nullptr);

  std::vector<uint8_t> t = Dsdt();
  uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&nvs));
  size_t tnvb = Find(t, std::string("\x08TNVB\x0C", 6));
  size_t tnvl = Find(t, std::string("\x08TNVL\x0B", 6));
  ASSERT_NE(std::string::npos, tnvb);
  ASSERT_NE(std::string::npos, tnvl);
  // The value follows NameOp (1 byte), the name (4) and the integer prefix (1), so it starts 6
  // bytes after the match.
  EXPECT_EQ(address, Le(t, tnvb + 6, 4));
  EXPECT_EQ(70u, Le(t, tnvl + 6, 2));
  EXPECT_EQ(original.size(), t.size());
  EXPECT_EQ(0, tb::AcpiTables::Checksum(t));
  // An address byte may happen to equal the byte already in the table and then does not show up as
  // changed, so the expected offsets are computed. Both TNVL bytes do change: 55 AA becomes 46 00.
  std::vector<size_t> expected;
  for (int i = 0; i < 4; ++i)
    if (static_cast<uint8_t>(address >> (8 * i)) != original[tnvb + 6 + i]) expected.push_back(tnvb + 6 + i);
  expected.push_back(tnvl + 6);
  expected.push_back(tnvl + 7);
  EXPECT_EQ(expected, Changed());
  EXPECT_EQ(3, nvs.EndOfDxeDone);
  // Each update starts from a fresh copy of the table the previous one installed.
  EXPECT_THAT(acpi->log, ElementsAre("get 0", "get 1", "uninstall 2", "install 4", "get 0", "get 1", "get 2",
                                     "uninstall 4", "install 5"));
  // The table copies made for the two updates must both have been freed.
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
  // No HOB: nothing renamed, nothing identified.
  EXPECT_EQ(0x5A, nvs.ControllerEnabled[0]);

  // The disassembly comes last because the skip ends the test; the byte checks above have run by
  // then, with or without iasl.
  std::optional<std::string> dsl = router_test::Disassemble(t, "tnv");
  if (!dsl) GTEST_SKIP() << "iasl is not installed: the table was not disassembled (scripts/setup installs it)";
  char want[64];
  snprintf(want, sizeof want, "Name (TNVB, 0x%08X)", address);
  EXPECT_THAT(*dsl, HasSubstr(want));
  EXPECT_THAT(*dsl, HasSubstr("Name (TNVL, 0x0046)"));
  EXPECT_THAT(*dsl, Not(HasSubstr("Incorrect checksum")));
}

TEST_F(AcpiUpdateTest, TnvlDeclaredAsDWordIsRefusedAndTheTableKept) {
  InstallTables(router_test::Fixture("dsdt_tnvl_dword"));
  UINT8 len[2] = {70, 0};
  // TNVL is a DWord in this fixture, so a two-byte value does not match its prefix. Writing it
  // anyway would leave half of the old value behind.
  EXPECT_EQ(EFI_BAD_BUFFER_SIZE, UpdateAcpiNameInteger(kTnvl, len, 2));
  EXPECT_EQ(original, Dsdt());
  // "install" is also part of "uninstall", so this rules out both calls: the mismatch is found
  // before the table is taken out.
  EXPECT_THAT(acpi->log, Not(::testing::Contains(HasSubstr("install"))));
  // The other encoding mismatch and an unsupported size alike.
  UINT8 four[4] = {1, 2, 3, 4};
  EXPECT_EQ(EFI_BAD_BUFFER_SIZE, UpdateAcpiNameInteger(kTnvb, four, 2));
  EXPECT_EQ(EFI_BAD_BUFFER_SIZE, UpdateAcpiNameInteger(kTnvb, four, 3));
  EXPECT_EQ(original, Dsdt());
  // The same table accepts a value of the matching size, so the refusals above come from the size
  // alone.
  EXPECT_EQ(EFI_SUCCESS, UpdateAcpiNameInteger(kTnvb, four, 4));
  EXPECT_EQ(0x04030201u, Le(Dsdt(), Find(Dsdt(), "TNVB") + 5, 4));
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

TEST_F(AcpiUpdateTest, MethodDeclarationsAreRenamedAndCallsLeftAlone) {
  struct Case {
    const char* what;
    bool second_enabled;
    uint8_t second_rename;
    uint8_t inhibit;
    bool first_rename;
    bool btbt_renamed;
  } cases[] = {
      {"both renamed", true, 1, 0, true, true},
      {"second rename inhibited", true, 1, 1, true, false},
      {"second controller disabled", false, 1, 0, true, false},
      {"second controller asks for no rename", true, 2, 0, true, false},
      {"first controller asks for no rename", true, 1, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old producer has to go before InstallTables creates the next one, so that each case
    // starts with fresh tables and keys.
    acpi.reset();
    std::memset(&hob, 0, sizeof(hob));
    InstallTables(router_test::Fixture("dsdt_router"));
    Controller(0, "XTBT", c.first_rename ? 1 : 0);
    Controller(1, "YTBT", c.second_rename);
    // This must follow the Controller call, which sets Enabled to 1.
    hob.Controller[1].Enabled = c.second_enabled ? 1 : 0;
    hob.SecondRenameInhibit = c.inhibit;
    OnEndOfDxeAcpiUpdate(nullptr, nullptr);

    std::vector<uint8_t> t = Dsdt();
    // Offsets are looked up in the original because a renamed method can no longer be found by its
    // old name. A rename keeps the length of the table, so the same offsets hold in the new one.
    size_t call = Find(original, "ATBT");  // the call in CALA comes first
    size_t decl_a = Find(original, "ATBT", call + 1);
    size_t decl_b = Find(original, "BTBT");
    // The call keeps its old name even where the declaration is renamed, which is what lets
    // another ATBT take its place.
    EXPECT_EQ("ATBT", std::string(t.begin() + call, t.begin() + call + 4));
    EXPECT_EQ(c.first_rename ? "XTBT" : "ATBT", std::string(t.begin() + decl_a, t.begin() + decl_a + 4));
    EXPECT_EQ(c.btbt_renamed ? "YTBT" : "BTBT", std::string(t.begin() + decl_b, t.begin() + decl_b + 4));
    EXPECT_EQ(0, tb::AcpiTables::Checksum(t));
    EXPECT_THAT(bed.Pool().Live(), IsEmpty());

    // Without iasl the loop carries on with the byte checks. A skip in here would return from the
    // test and drop the remaining cases.
    if (auto dsl = router_test::Disassemble(t, "rename")) {
      EXPECT_THAT(*dsl, HasSubstr(c.first_rename ? "Method (XTBT, 0, NotSerialized)" : "Method (ATBT, 0,"));
      EXPECT_THAT(*dsl, HasSubstr(c.btbt_renamed ? "Method (YTBT, 1, Serialized)" : "Method (BTBT, 1,"));
      EXPECT_THAT(*dsl, HasSubstr("Return (ATBT"));
      EXPECT_THAT(*dsl, Not(HasSubstr("Incorrect checksum")));
    }
  }
  if (!support::Installed("iasl"))
    GTEST_SKIP() << "iasl is not installed: the tables were not disassembled (scripts/setup installs it)";
}

TEST_F(AcpiUpdateTest, RenameFindsOnlyMethodDeclarations) {
  // A call before the declaration is not preceded by MethodOp at distance 2
  // or 3; with no declaration at all there is nothing to rename.
  std::vector<uint8_t> t = tb::AcpiTables::Header(kAcpiDsdtSignature, 36);
  for (uint8_t b : std::string("\x14\x0B"
                               "CALA\x00\xA4"
                               "ATBT\x08ATBT\x0A\x01",
                               17))
    t.push_back(b);
  InstallTables(t);
  // The ATBT in CALA's body has 0xA4 right before it, 0x00 at distance 2 and the final A of CALA
  // at distance 3, so none of these is taken for MethodOp.
  EXPECT_EQ(EFI_NOT_FOUND, RenameAcpiMethod(kAtbt, reinterpret_cast<const UINT8*>("XTBT")));
  EXPECT_EQ(original, Dsdt());
  EXPECT_THAT(acpi->log, Not(::testing::Contains(HasSubstr("install"))));
  EXPECT_EQ(EFI_NOT_FOUND, RenameAcpiMethod(kBtbt, reinterpret_cast<const UINT8*>("YTBT")));
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

TEST_F(AcpiUpdateTest, MatchesRunningPastTheEndOfTheTableAreNotMatches) {
  // Each table ends inside the object the patcher would touch.
  struct Case {
    const char* what;
    std::string tail;
    UINT32 name;
    UINTN size;
  } cases[] = {
      {"name as the last four bytes", std::string("\x08TNVB", 5), kTnvb, 4},
      {"DWord prefix, value cut", std::string("\x08TNVB\x0C\x01\x02\x03", 9), kTnvb, 4},
      {"Word prefix, value cut", std::string("\x08TNVL\x0B\x01", 7), kTnvl, 2},
  };
  // Each tail follows a 36-byte header. In the second case the table has 45 bytes: the value would
  // start at 42 and end at 46, one byte past the end, so the result is EFI_NOT_FOUND rather than a
  // size mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    acpi.reset();
    std::vector<uint8_t> t = tb::AcpiTables::Header(kAcpiDsdtSignature, 36);
    t.insert(t.end(), c.tail.begin(), c.tail.end());
    InstallTables(t);
    UINT8 value[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(EFI_NOT_FOUND, UpdateAcpiNameInteger(c.name, value, c.size));
    EXPECT_EQ(original, Dsdt());
    EXPECT_THAT(bed.Pool().Live(), IsEmpty());
  }
  // A value that just fits is patched.
  acpi.reset();
  // With the value at 36 + 1 + 4 + 1 = 42 and a table of 44 bytes, the last value byte is the last
  // byte of the table. This pins the bound check against being one too strict.
  std::vector<uint8_t> t = tb::AcpiTables::Header(kAcpiDsdtSignature, 36);
  for (uint8_t b : std::string("\x08TNVL\x0B\x01\x02", 8)) t.push_back(b);
  InstallTables(t);
  UINT8 len[2] = {70, 0};
  EXPECT_EQ(EFI_SUCCESS, UpdateAcpiNameInteger(kTnvl, len, 2));
  EXPECT_EQ(70u, Le(Dsdt(), 42, 2));
}

TEST_F(AcpiUpdateTest, DsdtShorterThanItsHeaderIsNotCopied) {
  acpi.emplace(bed);
  // The length field claims 8 bytes, less than the 36 of an ACPI header. AddRaw is used so that
  // the table is handed out as built here.
  std::vector<uint8_t> t = tb::AcpiTables::Header(kAcpiDsdtSignature, 8);
  std::string inside("\x08TNVB\x0C\0\0\0\0", 10);  // a name inside the header
  std::copy(inside.begin(), inside.end(), t.begin() + 20);
  acpi->AddRaw(t);
  // A non-null start value shows that GetDsdtCopy clears the pointer on failure, so a caller
  // cannot go on to use a stale one.
  UINT8* copy = reinterpret_cast<UINT8*>(1);
  UINTN key = 0;
  uint64_t before = bed.Pool().Attempts();
  EXPECT_EQ(EFI_NOT_FOUND, GetDsdtCopy(&copy, &key));
  EXPECT_EQ(nullptr, copy);
  // An unchanged attempt count means the bad length was refused before any allocation was tried.
  EXPECT_EQ(before, bed.Pool().Attempts());
  UINT8 v[4] = {};
  EXPECT_EQ(EFI_NOT_FOUND, UpdateAcpiNameInteger(kTnvb, v, 4));
  EXPECT_EQ(EFI_NOT_FOUND, RenameAcpiMethod(kAtbt, v));
}

TEST_F(AcpiUpdateTest, FailuresReturnTheirStatusAndLeaveTheTable) {
  UINT8 v[4] = {1, 2, 3, 4};
  // Name absent.
  InstallTables(router_test::Fixture("dsdt_tnvl_dword"));
  // 0x58585858 is the name XXXX.
  EXPECT_EQ(EFI_NOT_FOUND, UpdateAcpiNameInteger(0x58585858, v, 4));
  EXPECT_EQ(EFI_NOT_FOUND, RenameAcpiMethod(kAtbt, v));
  EXPECT_EQ(original, Dsdt());
  // No DSDT among the tables.
  acpi.reset();
  acpi.emplace(bed);
  acpi->Add(tb::AcpiTables::Header(kFacp, 0x114));
  UINT8* copy = nullptr;
  UINTN key = 0;
  EXPECT_EQ(EFI_NOT_FOUND, GetDsdtCopy(&copy, &key));
  EXPECT_EQ(EFI_NOT_FOUND, UpdateAcpiNameInteger(kTnvb, v, 4));
  // The copy cannot be allocated.
  acpi.reset();
  InstallTables(router_test::Fixture("dsdt_router"));
  // The next allocation is the one for the table copy. Its failure is reported as EFI_NOT_FOUND,
  // the same status as a missing DSDT, so callers cannot tell the two apart.
  bed.Pool().FailAt(bed.Pool().Attempts() + 1);
  EXPECT_EQ(EFI_NOT_FOUND, UpdateAcpiNameInteger(kTnvb, v, 4));
  EXPECT_EQ(original, Dsdt());
  // The producer fails to hand out tables: its status, and no table is read.
  acpi->get_status = EFI_DEVICE_ERROR;
  // A status from the producer other than the end of the tables is passed through unchanged.
  EXPECT_EQ(EFI_DEVICE_ERROR, UpdateAcpiNameInteger(kTnvb, v, 4));
  EXPECT_EQ(EFI_DEVICE_ERROR, RenameAcpiMethod(kAtbt, v));
  EXPECT_EQ(original, Dsdt());
  acpi->get_status = EFI_SUCCESS;
}

// The patched table will not install after the old one is gone: the copy goes
// back in with the patched bytes restored, and the update still fails. When
// that install fails too, the failure is all that can be reported.
TEST_F(AcpiUpdateTest, FailedInstallPutsTheOriginalDsdtBack) {
  UINT8 v[4] = {1, 2, 3, 4};
  struct Case {
    const char* what;
    std::vector<EFI_STATUS> installs;
    bool kept;
  } cases[] = {
      {"first install fails", {EFI_OUT_OF_RESOURCES}, true},
      {"both installs fail", {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR}, false},
  };
  for (const Case& c : cases) {
    for (bool rename : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (rename ? ", rename" : ", name value"));
      acpi.reset();
      InstallTables(router_test::Fixture("dsdt_router"));
      // One entry is used up per install call, and later calls succeed. With a single entry the
      // patched table fails and the restored one goes in.
      acpi->install_results = {c.installs.begin(), c.installs.end()};
      EFI_STATUS status = rename ? RenameAcpiMethod(kBtbt, v) : UpdateAcpiNameInteger(kTnvb, v, 4);
      // The caller gets the status of the first failed install, even when the second one fails
      // with EFI_DEVICE_ERROR.
      EXPECT_EQ(EFI_OUT_OF_RESOURCES, status);
      EXPECT_THAT(acpi->log, ElementsAre("get 0", "get 1", "uninstall 2", "install", c.kept ? "install 4" : "install"));
      if (c.kept) {
        EXPECT_EQ(original, Dsdt());
      } else {
        // The old table was already uninstalled, so when neither install works the platform is
        // left without a DSDT.
        EXPECT_EQ(nullptr, acpi->Find(kAcpiDsdtSignature));
      }
      EXPECT_THAT(bed.Pool().Live(), IsEmpty());
    }
  }

  // At the end of DXE the later updates start from the restored table.
  acpi.reset();
  InstallTables(router_test::Fixture("dsdt_router"));
  Controller(0, "XTBT");
  // Only the first install fails, which belongs to the TNVB update. TNVB therefore keeps its old
  // value, while the TNVL update and the rename go through on the restored table.
  acpi->install_results = {EFI_OUT_OF_RESOURCES};
  OnEndOfDxeAcpiUpdate(nullptr, nullptr);
  std::vector<uint8_t> t = Dsdt();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(Le(original, Find(original, "TNVB") + 5, 4), Le(t, Find(t, "TNVB") + 5, 4));
  EXPECT_EQ(70u, Le(t, Find(t, "TNVL") + 5, 2));
  EXPECT_NE(std::string::npos, Find(t, "XTBT"));
  EXPECT_EQ(0, tb::AcpiTables::Checksum(t));
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

// A producer that will not uninstall the DSDT keeps it as the only one: no
// patched copy goes in beside it, with installs refused or not, and the
// uninstall's status is the update's.
TEST_F(AcpiUpdateTest, RefusedUninstallInstallsNothing) {
  UINT8 v[4] = {1, 2, 3, 4};
  for (EFI_STATUS refusal : {EFI_ACCESS_DENIED, EFI_NOT_FOUND}) {
    for (EFI_STATUS install : {EFI_SUCCESS, EFI_OUT_OF_RESOURCES}) {
      for (bool rename : {false, true}) {
        SCOPED_TRACE(std::string(rename ? "rename" : "name value") + ", install " +
                     (EFI_ERROR(install) ? "refused" : "allowed") + ", uninstall " + std::to_string(refusal));
        acpi.reset();
        InstallTables(router_test::Fixture("dsdt_router"));
        acpi->uninstall_status = refusal;
        acpi->install_status = install;
        EFI_STATUS status = rename ? RenameAcpiMethod(kBtbt, v) : UpdateAcpiNameInteger(kTnvb, v, 4);
        EXPECT_EQ(refusal, status);
        EXPECT_THAT(acpi->log, ElementsAre("get 0", "get 1", "uninstall 2"));
        ASSERT_EQ(3u, acpi->Tables().size());
        size_t dsdts = 0;
        for (const tb::AcpiTables::Table& t : acpi->Tables()) dsdts += ReadLe32(t.bytes.data()) == kAcpiDsdtSignature;
        EXPECT_EQ(1u, dsdts);
        EXPECT_EQ(dsdt_key, acpi->Find(kAcpiDsdtSignature)->key);
        EXPECT_EQ(original, Dsdt());
        EXPECT_THAT(bed.Pool().Live(), IsEmpty());
      }
    }
  }

  // At the end of DXE every update meets the same refusal.
  acpi.reset();
  InstallTables(router_test::Fixture("dsdt_router"));
  Controller(0, "XTBT");
  acpi->uninstall_status = EFI_ACCESS_DENIED;
  OnEndOfDxeAcpiUpdate(nullptr, nullptr);
  EXPECT_EQ(original, Dsdt());
  EXPECT_EQ(3u, acpi->Tables().size());
  for (const std::string& call : acpi->log) EXPECT_NE(0u, call.rfind("install", 0)) << call;
  EXPECT_EQ(3, nvs.EndOfDxeDone);
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

TEST_F(AcpiUpdateTest, MissingAcpiProtocolsChangeNothingButTheDoneByte) {
  for (auto opts : {tb::AcpiTables::Options{false, true}, tb::AcpiTables::Options{true, false}}) {
    // The protocol pointers are held in module state, so they are cleared to keep those of the
    // previous pass from hiding the protocol that is missing in this one.
    gRouterPlatform.AcpiSdt = nullptr;
    gRouterPlatform.AcpiTable = nullptr;
    acpi.reset();
    nvs.EndOfDxeDone = 0;
    InstallTables(router_test::Fixture("dsdt_router"), opts);
    UINT8 v[4] = {};
    // The updates need both protocols, one to read tables and one to replace them, and refuse if
    // either is absent.
    EXPECT_EQ(EFI_NOT_READY, UpdateAcpiNameInteger(kTnvb, v, 4));
    EXPECT_EQ(EFI_NOT_READY, RenameAcpiMethod(kAtbt, v));
    Controller(0, "XTBT");
    gRouterPlatform.IdentifyControllers = TRUE;
    OnEndOfDxeAcpiUpdate(nullptr, nullptr);
    EXPECT_EQ(original, Dsdt());
    EXPECT_EQ(3, nvs.EndOfDxeDone);
    EXPECT_EQ(0, nvs.ControllerEnabled[0]);  // identification still ran: no root port answers
  }
}

TEST_F(AcpiUpdateTest, WithoutAnNvsAreaTheNamesKeepTheirValuesAndMethodsAreStillRenamed) {
  InstallTables(router_test::Fixture("dsdt_router"));
  gRouterPlatform.NvsInterface.Area = nullptr;
  Controller(0, "XTBT");
  // Identification is requested although there is no area to store its result, so the run also has
  // to get through that step with a null Area.
  gRouterPlatform.IdentifyControllers = TRUE;
  OnEndOfDxeAcpiUpdate(nullptr, nullptr);
  std::vector<uint8_t> t = Dsdt();
  // 0xFFFF0000 and 0xAA55 are the values the ASL declares, left in place because there is no
  // address or length to publish.
  EXPECT_EQ(0xFFFF0000u, Le(t, Find(t, "TNVB") + 5, 4));
  EXPECT_EQ(0xAA55u, Le(t, Find(t, "TNVL") + 5, 2));
  EXPECT_NE(std::string::npos, Find(t, "XTBT"));
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

// ------------------------------------------------------------ identification

class IdentifyTest : public AcpiUpdateTest {
 protected:
  tb::PciFunction& RootPort(uint8_t fn, uint8_t secondary, uint8_t subordinate) {
    fns_.emplace_back(0x8086, 0x7EC0 + fn, 0x060400, true);
    tb::PciFunction& rp = fns_.back();
    rp.Set(0x19, 1, secondary);
    rp.Set(0x1A, 1, subordinate);
    bed.Hardware().Pci().AttachRoot(1, fn, &rp);
    return rp;
  }
  tb::PciFunction& Device(tb::PciFunction& rp, uint16_t id) {
    fns_.emplace_back(0x8086, id, 0x0C0340, false);
    rp.Attach(0, 0, &fns_.back());
    return fns_.back();
  }
  std::deque<tb::PciFunction> fns_;
};

TEST_F(IdentifyTest, UnprogrammedRootPortIsLentBusF0AndRestored) {
  auto& rp = RootPort(0, 0x00, 0x00);
  Device(rp, 0x15EA);
  Controller(0, "XTBT");
  // Attaching and programming the port is set-up, so the log is cleared to hold only what
  // identification does.
  bed.Bus().ClearLog();
  IdentifyRouterControllers();
  using tb::Access;
  using tb::AccessKind;
  using tb::PciExpress;
  EXPECT_THAT(bed.Bus().Log(),
              ElementsAre(Access{AccessKind::MmioRead, PciExpress::Address(0, 1, 0, 0x19), 1, 0x00},
                          Access{AccessKind::MmioRead, PciExpress::Address(0, 1, 0, 0x1A), 1, 0x00},
                          Access{AccessKind::MmioWrite, PciExpress::Address(0, 1, 0, 0x19), 1, 0xF0},
                          Access{AccessKind::MmioWrite, PciExpress::Address(0, 1, 0, 0x1A), 1, 0xF0},
                          Access{AccessKind::MmioRead, PciExpress::Address(0xF0, 0, 0, 0x02), 2, 0x15EA},
                          Access{AccessKind::MmioWrite, PciExpress::Address(0, 1, 0, 0x19), 1, 0x00},
                          Access{AccessKind::MmioWrite, PciExpress::Address(0, 1, 0, 0x1A), 1, 0x00}));
  // A bridge forwards configuration cycles only for buses from its secondary to its subordinate
  // number, so both are set to 0xF0 before the ID is read and both are put back to 0 afterwards.
  EXPECT_EQ(1, nvs.ControllerEnabled[0]);
  EXPECT_EQ(0x5B, nvs.ControllerEnabled[1]);  // controller 1 not enabled: untouched
  EXPECT_EQ(0, rp.SecondaryBus());
  EXPECT_EQ(0, rp.SubordinateBus());
}

TEST_F(IdentifyTest, EachControllerGetsItsOwnResult) {
  struct Case {
    const char* what;
    uint8_t secondary;
    int device_id;  // -1: nothing behind the port
    uint8_t want;
  } cases[] = {
      {"known id on a programmed bus", 0x05, 0x1576, 1},
      {"unknown id", 0x05, 0x1234, 0},
      {"powered down (reads all ones)", 0x05, -1, 0},
      {"secondary bus 0xFF is lent 0xF0", 0xFF, 0x15D3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both ports are attached anew below, before identification uses the bus again, so pointers to
    // the cleared functions are not followed.
    fns_.clear();
    nvs.ControllerEnabled[0] = nvs.ControllerEnabled[1] = 0x5A;
    auto& rp0 = RootPort(0, 0x00, 0x00);
    // Controller 0 always has a known device, so a result stored at the wrong index or carried
    // over from it shows up in controller 1.
    Device(rp0, 0x15E7);
    auto& rp1 = RootPort(1, c.secondary, c.secondary);
    // With nothing attached the ID reads as all ones, which must give 0 and not leave the 0x5A in
    // place.
    if (c.device_id >= 0) Device(rp1, static_cast<uint16_t>(c.device_id));
    Controller(0, "XTBT");
    Controller(1, "YTBT");
    IdentifyRouterControllers();
    EXPECT_EQ(1, nvs.ControllerEnabled[0]);
    EXPECT_EQ(c.want, nvs.ControllerEnabled[1]);
    // The bus numbers must be as before in every case, including 0xFF, which is replaced by 0xF0
    // only for the time of the read.
    EXPECT_EQ(c.secondary, rp1.SecondaryBus());
    EXPECT_EQ(c.secondary, rp1.SubordinateBus());
  }
}

TEST_F(IdentifyTest, UnmappableRootPortAndClearedFlagLeaveTheBytes) {
  auto& rp = RootPort(0, 0x00, 0x00);
  Device(rp, 0x15EA);
  Controller(0, "XTBT");
  Controller(1, "YTBT");
  hob.Controller[1].RootPortNumber = 9;  // no such processor root port
  IdentifyRouterControllers();
  EXPECT_EQ(1, nvs.ControllerEnabled[0]);
  // A port that cannot be mapped to a PCI address leaves the byte alone, unlike a port with no
  // known device behind it, which stores 0.
  EXPECT_EQ(0x5B, nvs.ControllerEnabled[1]);

  nvs.ControllerEnabled[0] = 0x5A;
  // The flag is checked by the end-of-DXE handler; the direct call above identified controller 0
  // without it being set in this test.
  gRouterPlatform.IdentifyControllers = FALSE;
  OnEndOfDxeAcpiUpdate(nullptr, nullptr);
  EXPECT_EQ(0x5A, nvs.ControllerEnabled[0]);
  gRouterPlatform.IdentifyControllers = TRUE;
  OnEndOfDxeAcpiUpdate(nullptr, nullptr);
  EXPECT_EQ(1, nvs.ControllerEnabled[0]);
}

}  // namespace
