/*
 * Pins the byte layout of signature lists and of the image execution table that
 * AddImageExecutionInfo publishes as a configuration table. The tests add records, then read the
 * table back, either decoded through Records() or byte by byte. That table is the shared state: a
 * successful addition puts a larger one in place and frees the old, so pointers taken earlier go
 * stale. The bed's pool shows leaks and memory types, and can be told to fail a chosen allocation.
 */
#include "image_auth/exec_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/service/service.h"
#include "tests/support/fixture.h"
#include "tests/support/pki.h"
#include "tests/support/sig_list_builder.h"
#include "tests/support/tools.h"

namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace sigdb;
using tb::AsPath;
using tb::DevicePath;

class ExecInfoTest : public tb::BedTest {
 protected:
  std::vector<ExecRecord> Records() { return DecodeExecTable(bed.ConfigTable(gEfiImageSecurityDatabaseGuid)); }
  // Adds a record carrying a one-entry list of `data`.
  void AddWithList(UINT32 action, const CHAR16* name, const Bytes& path, const Bytes& data,
                   const EFI_GUID& type = gEfiCertSha256Guid) {
    EFI_SIGNATURE_LIST* list = nullptr;
    UINTN size = 0;
    ASSERT_EQ(EFI_SUCCESS, BuildSignatureList(data.data(), data.size(), type, &list, &size));
    AddImageExecutionInfo(action, name, AsPath(path), list, size);
    // Freed right after the call, so the table has to hold its own copy of the list.
    PoolFree(list);
  }
  Bytes path = DevicePath().PciRoot(0).Pci(0x1C, 0).File(u"\\a.efi").Bytes();
};

TEST_F(ExecInfoTest, BuildSignatureListLayout) {
  Bytes data = {1, 2, 3, 4, 5};
  EFI_SIGNATURE_LIST* list = nullptr;
  UINTN size = 0;
  ASSERT_EQ(EFI_SUCCESS, BuildSignatureList(data.data(), data.size(), gEfiCertSha384Guid, &list, &size));
  // 49 = 28 bytes of list header (16 GUID, three 4-byte sizes) + 16 owner + 5 data. The entry size
  // field is 16 + 5 = 21, since it counts the owner too.
  ASSERT_EQ(49u, size);
  const auto* b = reinterpret_cast<const uint8_t*>(list);
  EXPECT_EQ(Cat({GuidBytes(gEfiCertSha384Guid), Le32(49), Le32(0), Le32(21), Bytes(16, 0), data}), Bytes(b, b + size));
  EXPECT_EQ(EfiBootServicesData, bed.Pool().Find(list)->type);
  PoolFree(list);

  bed.Pool().FailAt(bed.Pool().Attempts() + 1);
  // A stale non-null value, so that the null check below proves the failing call cleared the
  // pointer itself.
  list = reinterpret_cast<EFI_SIGNATURE_LIST*>(0x1);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, BuildSignatureList(data.data(), data.size(), gEfiCertSha384Guid, &list, &size));
  EXPECT_EQ(nullptr, list);
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

// A certificate's one-entry list is what efitools writes for it with an all-zero owner.
TEST_F(ExecInfoTest, CertificateListMatchesEfitools) {
  SKIP_UNLESS_INSTALLED("openssl", "cert-to-efi-sig-list");
  pki::Workshop w;
  ASSERT_TRUE(w.MakeChain()) << w.Log();
  ASSERT_TRUE(w.Run("cert-to-efi-sig-list -g 00000000-0000-0000-0000-000000000000 signer.pem signer.esl")) << w.Log();
  Bytes der = w.Der("signer");
  EFI_SIGNATURE_LIST* list = nullptr;
  UINTN size = 0;
  ASSERT_EQ(EFI_SUCCESS, BuildSignatureList(der.data(), der.size(), gEfiCertX509Guid, &list, &size));
  const auto* b = reinterpret_cast<const uint8_t*>(list);
  EXPECT_EQ(pki::ReadFile(w.Path("signer.esl")), Bytes(b, b + size));
  PoolFree(list);
}

TEST_F(ExecInfoTest, FirstRecordSitsRightBehindTheCount) {
  AddWithList(0x04, u"PciRoot(0x0)/a", path, Bytes(32, 0xD1));
  const auto* table = static_cast<const uint8_t*>(bed.ConfigTable(gEfiImageSecurityDatabaseGuid));
  ASSERT_NE(nullptr, table);
  EXPECT_EQ(EfiRuntimeServicesData, bed.Pool().Find(table)->type);
  Bytes name;
  for (char16_t c : std::u16string(u"PciRoot(0x0)/a")) name = Cat({name, {uint8_t(c), uint8_t(c >> 8)}});
  Bytes list = Cat({GuidBytes(gEfiCertSha256Guid), Le32(76), Le32(0), Le32(48), Bytes(16, 0), Bytes(32, 0xD1)});
  // InfoSize covers the whole record: 8 for the action and InfoSize fields, 28 for the
  // 14-character name, 2 for its terminator, then the path and the 76-byte list (28 + 16 + 32).
  uint32_t infoSize = static_cast<uint32_t>(8 + name.size() + 2 + path.size() + list.size());
  Bytes expect = Cat({{1, 0, 0, 0, 0, 0, 0, 0}, Le32(4), Le32(infoSize), name, {0, 0}, path, list});
  EXPECT_EQ(expect, Bytes(table, table + expect.size()));
  // The 8-byte count lies outside InfoSize, and the allocation has no slack behind the last
  // record.
  EXPECT_EQ(8 + infoSize, bed.Pool().Find(table)->size);
}

TEST_F(ExecInfoTest, RepeatsOfNameAndListAreSuppressed) {
  Bytes other = DevicePath().PciRoot(1).File(u"\\b.efi").Bytes();
  AddWithList(0x04, u"A", path, Bytes(32, 1));
  AddWithList(0x0C, u"A", other, Bytes(32, 1));                     // another action and path: still a repeat
  AddWithList(0x04, u"A", path, Bytes(32, 2));                      // another digest
  AddWithList(0x04, u"B", path, Bytes(32, 1));                      // another name
  AddWithList(0x04, u"A", path, Bytes(32, 1), gEfiCertSha512Guid);  // another type, same bytes
  AddImageExecutionInfo(0x0D, u"A", AsPath(path), nullptr, 0);      // no list: never a repeat
  AddImageExecutionInfo(0x0D, u"A", AsPath(path), nullptr, 0);
  AddWithList(0x04, nullptr, path, Bytes(32, 1));  // no name: never a repeat
  AddWithList(0x04, nullptr, path, Bytes(32, 1));
  auto r = Records();
  // Nine calls leave eight records: only the second is dropped, so the digest of 2s is at index 1,
  // name B at 2 and the records without a name at 6 and 7.
  ASSERT_THAT(r, SizeIs(8));
  EXPECT_EQ(Bytes(32, 2), r[1].SignatureData());
  EXPECT_EQ(u"B", r[2].name);
  EXPECT_EQ(0x0Du, r[4].action);
  EXPECT_TRUE(r[4].signature.empty());
  EXPECT_EQ(u"", r[6].name);  // a single 0 character
  EXPECT_EQ(8u + 2 + path.size() + 76, r[6].infoSize);
}

// The table the OS reads holds only well-formed paths: one that stops at a
// node shorter than its header, an end node among them, or at a node of type
// 0 is stored up to there and closed with an end node of its own. An end node
// counts as its 4 bytes, whatever its Length says.
TEST_F(ExecInfoTest, StoredPathsCloseWithAnEndNode) {
  const Bytes end = {0x7F, 0xFF, 4, 0};
  Bytes root = DevicePath().PciRoot(0).Bytes();
  root.resize(root.size() - 4);  // without its end node
  struct Case {
    const char* what;
    // The first is passed to AddImageExecutionInfo, the second is what the table must hold. In the
    // last case the end node claims 8 bytes, but only its 4 header bytes are kept, with the Length
    // still reading 8.
    Bytes given, stored;
  } cases[] = {
      {"whole path", path, path},
      {"short node", Cat({root, {4, 4, 2, 0}, end}), Cat({root, end})},
      {"short end node", Cat({root, {0x7F, 0xFF, 2, 0}}), Cat({root, end})},
      {"node of type 0", Cat({root, {0, 1, 4, 0}, end}), Cat({root, end})},
      {"short first node", {1, 1, 3, 0, 0x7F, 0xFF, 4, 0}, end},
      {"long end node", Cat({root, {0x7F, 0xFF, 8, 0, 0xEE, 0xEE, 0xEE, 0xEE}}), Cat({root, {0x7F, 0xFF, 8, 0}})},
  };
  // Records without a list are never repeats: one each, in this order.
  for (const Case& c : cases) AddImageExecutionInfo(0x0D, u"A", AsPath(c.given), nullptr, 0);
  const auto* t = static_cast<const uint8_t*>(bed.ConfigTable(gEfiImageSecurityDatabaseGuid));
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(std::size(cases), Rd32(t));
  const uint8_t* rec = t + 8;
  for (const Case& c : cases) {
    // 8 for the fixed fields and 4 for the name, an A and its terminator at two bytes each; the
    // path therefore starts at offset 12 and ends the record.
    ASSERT_EQ(8 + 4 + c.stored.size(), Rd32(rec + 4)) << c.what;
    EXPECT_EQ(c.stored, Bytes(rec + 12, rec + 12 + c.stored.size())) << c.what;
    rec += Rd32(rec + 4);
  }
}

TEST_F(ExecInfoTest, NoDevicePathRecordsNothing) {
  AddWithList(0x04, u"A", {}, Bytes(32, 1));
  AddImageExecutionInfo(0x0D, u"A", nullptr, nullptr, 0);
  EXPECT_EQ(nullptr, bed.ConfigTable(gEfiImageSecurityDatabaseGuid));
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

TEST_F(ExecInfoTest, EachAdditionReplacesTheTableAndFreesTheOldOne) {
  // An odd node length makes an odd InfoSize; the next record follows at once.
  Bytes odd = DevicePath().Node(1, 4, {1, 2, 3, 4, 5}).Bytes();
  // The path is 9 + 4 = 13 bytes, so InfoSize is 8 + 8 + 13 + 92 = 121 and the second record
  // starts at offset 8 + 121 = 129, unaligned.
  AddWithList(0x01, u"one", odd, Bytes(48, 1), gEfiCertSha384Guid);
  void* first = bed.ConfigTable(gEfiImageSecurityDatabaseGuid);
  AddWithList(0x01, u"two", path, Bytes(48, 2), gEfiCertSha384Guid);
  AddImageExecutionInfo(0x0D, u"three", AsPath(path), nullptr, 0);
  auto r = Records();
  ASSERT_THAT(r, SizeIs(3));
  EXPECT_EQ(1u, r[0].infoSize % 2);
  EXPECT_EQ(odd, r[0].path);
  EXPECT_EQ(u"two", r[1].name);
  EXPECT_EQ(Bytes(48, 2), r[1].SignatureData());
  EXPECT_EQ(u"three", r[2].name);
  void* table = bed.ConfigTable(gEfiImageSecurityDatabaseGuid);
  EXPECT_NE(first, table);
  auto live = bed.Pool().Live();
  ASSERT_THAT(live, SizeIs(1));
  EXPECT_EQ(table, live[0].ptr);
  EXPECT_THAT(bed.Pool().errors, IsEmpty());
}

TEST_F(ExecInfoTest, NoMemoryLeavesTheOldTable) {
  AddImageExecutionInfo(0x0D, u"one", AsPath(path), nullptr, 0);
  void* table = bed.ConfigTable(gEfiImageSecurityDatabaseGuid);
  // Makes the next allocation fail, so the new table cannot be built. The old one must stay
  // installed until its replacement exists, or the records already made would be lost.
  bed.Pool().FailAt(bed.Pool().Attempts() + 1);
  AddImageExecutionInfo(0x0D, u"two", AsPath(path), nullptr, 0);
  EXPECT_EQ(table, bed.ConfigTable(gEfiImageSecurityDatabaseGuid));
  EXPECT_THAT(Records(), SizeIs(1));
}

TEST_F(ExecInfoTest, CertificateListRecordsEachCertificateThatFits) {
  Bytes certs[3] = {Bytes(40, 0xC1), Bytes(50, 0xC2), Bytes(60, 0xC3)};
  // A packed list: one count byte, then 12 bytes per certificate, a 4-byte size and an 8-byte
  // address split into two halves, low half first. The data is referred to, not embedded, so certs
  // must stay alive during the calls.
  Bytes list = {3};
  for (const Bytes& c : certs) {
    list = Cat({list, Le32(static_cast<uint32_t>(c.size()))});
    uint64_t a = reinterpret_cast<uint64_t>(c.data());
    list = Cat({list, Le32(uint32_t(a)), Le32(uint32_t(a >> 32))});
  }
  // The count claims three records but the size leaves room for two.
  AddCertificateListInfo(list.data(), 1 + 2 * 12 + 11, 0x0A, u"img", AsPath(path));
  auto r = Records();
  // The size given is 36 bytes, one short of the 37 that three records need; 36 - 1 = 35 holds two
  // whole records of 12, so the size wins over the count byte.
  ASSERT_THAT(r, SizeIs(2));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(0x0Au, r[i].action);
    EXPECT_EQ(gEfiCertX509Guid, r[i].SignatureType());
    EXPECT_EQ(certs[i], r[i].SignatureData());
  }
  AddCertificateListInfo(list.data(), list.size(), 0x0A, u"img", AsPath(path));  // first two repeat
  EXPECT_THAT(Records(), SizeIs(3));
  EXPECT_THAT(bed.Pool().Live(), SizeIs(1));
}

}  // namespace
