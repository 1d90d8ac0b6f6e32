#include "lib/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/startup_wait_skip_hob.h"
#include "tests/support/fixture.h"
#include "uefi/guids.h"

namespace {

using tb::BedTest;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr EFI_GUID kVendor = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOther = {0x87654321, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 9}};
// Differs from kOther in the last byte alone, so a lookup that compares only part of the GUID
// would return the wrong entry.
constexpr EFI_GUID kOther2 = {0x87654321, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 10}};

class ServiceTest : public BedTest {};

TEST_F(ServiceTest, PoolReallocKeepsContentsAndZeroFillsGrowth) {
  struct Case {
    UINTN from, to;
  } cases[] = {{32, 16}, {16, 32}, {8, 8}};
  for (const Case& c : cases) {
    auto* old = static_cast<UINT8*>(PoolAlloc(c.from));
    ASSERT_NE(nullptr, old);
    // The bytes start at 1, so for these sizes no kept byte is zero and copied data can be told
    // from zero-filled growth. For 16 to 32, bytes 0 to 15 must read 1 to 16 and the rest 0.
    for (UINTN i = 0; i < c.from; ++i) old[i] = static_cast<UINT8>(i + 1);
    auto* now = static_cast<UINT8*>(PoolRealloc(c.from, c.to, old));
    ASSERT_NE(nullptr, now);
    for (UINTN i = 0; i < c.to; ++i) EXPECT_EQ(i < c.from ? i + 1 : 0, now[i]) << c.from << "->" << c.to;
    EXPECT_THAT(bed.Pool().Live(), SizeIs(1));  // the old block was freed
    PoolFree(now);
  }
  // With no old block, the call acts as a zeroed allocation.
  auto* fresh = static_cast<UINT8*>(PoolRealloc(0, 24, nullptr));
  ASSERT_NE(nullptr, fresh);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(0, fresh[i]);
  PoolFree(fresh);
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
  EXPECT_THAT(bed.Pool().errors, IsEmpty());
}

TEST_F(ServiceTest, PoolReallocFailureLeavesOldBufferAlone) {
  auto* old = static_cast<UINT8*>(PoolAllocZero(16));
  old[3] = 0x5A;
  // FailAt takes the number of an attempt counted from the start, so the current count plus one
  // makes the very next allocation fail.
  bed.Pool().FailAt(bed.Pool().Attempts() + 1);
  EXPECT_EQ(nullptr, PoolRealloc(16, 64, old));
  ASSERT_THAT(bed.Pool().Live(), SizeIs(1));
  EXPECT_EQ(old, bed.Pool().Live()[0].ptr);
  EXPECT_EQ(0x5A, old[3]);
  // After a failed call the old block still belongs to the caller, who has to free it.
  PoolFree(old);
}

// Growth only when full, by the array's own step; a failure keeps the array.
TEST_F(ServiceTest, PoolArrayGrowsByItsStepOnlyWhenFull) {
  UINT32* array = nullptr;
  UINTN capacity = 0;
  // The second argument is the number of elements in use and the last is the step. With 0 used and
  // 0 capacity the array counts as full, so three UINT32 elements, 12 bytes, are allocated.
  ASSERT_TRUE(PoolArrayReserve(&array, 0, &capacity, 3));
  EXPECT_EQ(3u, capacity);
  ASSERT_NE(nullptr, array);
  EXPECT_EQ(12u, bed.Pool().Find(array)->size);
  EXPECT_EQ(EfiBootServicesData, bed.Pool().Find(array)->type);
  array[0] = 10, array[1] = 11, array[2] = 12;

  uint64_t attempts = bed.Pool().Attempts();
  UINT32* same = array;
  EXPECT_TRUE(PoolArrayReserve(&array, 2, &capacity, 3));  // room left: no pool call
  EXPECT_EQ(attempts, bed.Pool().Attempts());
  EXPECT_EQ(same, array);

  // Three used of three means full, so the capacity goes to 6 and the block to 24 bytes. The new
  // elements are zero.
  ASSERT_TRUE(PoolArrayReserve(&array, 3, &capacity, 3));
  EXPECT_EQ(6u, capacity);
  EXPECT_EQ(24u, bed.Pool().Find(array)->size);
  EXPECT_EQ((std::vector<UINT32>{10, 11, 12, 0, 0, 0}), std::vector<UINT32>(array, array + 6));
  EXPECT_THAT(bed.Pool().Live(), SizeIs(1));  // the old block was freed

  bed.Pool().FailAt(bed.Pool().Attempts() + 1);
  same = array;
  // A failed growth changes neither pointer nor capacity, so the six existing elements stay
  // usable.
  EXPECT_FALSE(PoolArrayReserve(&array, 6, &capacity, 3));
  EXPECT_EQ(same, array);
  EXPECT_EQ(6u, capacity);
  EXPECT_EQ(12u, array[2]);
  PoolFree(array);
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

TEST_F(ServiceTest, PoolAllocCopyUsesTypeAndCopies) {
  const char src[] = "firmware";
  // sizeof src includes the terminating zero, which is why the copy can be compared as a string.
  auto* p = static_cast<char*>(PoolAllocCopy(EfiRuntimeServicesData, sizeof src, src));
  ASSERT_NE(nullptr, p);
  EXPECT_STREQ("firmware", p);
  EXPECT_EQ(EfiRuntimeServicesData, bed.Pool().Find(p)->type);
  PoolFree(p);
  auto* z = static_cast<UINT8*>(PoolAllocZero(40));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(0, z[i]);
  EXPECT_EQ(EfiBootServicesData, bed.Pool().Find(z)->type);
  PoolFree(z);
}

TEST_F(ServiceTest, FindConfigTable) {
  // Starts as a non-null value to prove that a failed search clears the output pointer.
  VOID* t = reinterpret_cast<VOID*>(0x1234);
  EXPECT_EQ(EFI_NOT_FOUND, FindConfigTable(kVendor, &t));
  EXPECT_EQ(nullptr, t);
  int a = 0, b = 0;
  // The wanted table is installed second, so the search has to compare names and move past the
  // first one.
  bed.BootServices()->InstallConfigurationTable(&kOther, &a);
  bed.BootServices()->InstallConfigurationTable(&kVendor, &b);
  EXPECT_EQ(EFI_SUCCESS, FindConfigTable(kVendor, &t));
  EXPECT_EQ(&b, t);
}

TEST_F(ServiceTest, FindsAGuidHobAndEachHobOfATypeInListOrder) {
  EXPECT_EQ(nullptr, GetHobListPtr());
  EXPECT_EQ(nullptr, FindGuidHob(kVendor));  // no HOB list counts as absent
  gService.HobList = nullptr;
  bed.Hobs().Fv(0x1000, 0x2000).Guid(kOther, {9}).Guid(kVendor, {1, 2, 3}).Fv(0x3000, 0x10);
  bed.PublishHobs();
  EFI_HOB_GUID_TYPE* h = FindGuidHob(kVendor);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(1, static_cast<UINT8*>(GuidHobData(h))[0]);
  EXPECT_EQ(8u, GuidHobDataSize(h));  // HOBs are padded to 8 bytes
  auto* fv = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(FindHobByType(EFI_HOB_TYPE_FV, GetHobListPtr()));
  ASSERT_NE(nullptr, fv);
  EXPECT_EQ(0x1000u, fv->BaseAddress);
  auto* next = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(
      FindHobByType(EFI_HOB_TYPE_FV, reinterpret_cast<UINT8*>(fv) + fv->Header.HobLength));
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(0x3000u, next->BaseAddress);
  EXPECT_EQ(nullptr, FindHobByType(EFI_HOB_TYPE_FV3, GetHobListPtr()));
}

TEST_F(ServiceTest, HobWalkStopsAtHobShorterThanItsHeader) {
  // A length of 4 is less than the 8-byte header, so the position of the next HOB cannot be
  // trusted. The walk gives up, and the GUID HOB behind it is not found.
  bed.Hobs().Raw(EFI_HOB_TYPE_FV, {}, 4).Guid(kVendor, {1});
  bed.PublishHobs();
  EXPECT_EQ(nullptr, FindGuidHob(kVendor));
  bed.Hobs() = tb::HobBuilder();
  // A length of 0 would keep a walk on the same HOB for ever. The search below asks for a
  // different type, so it would have to move past this one.
  bed.Hobs().Raw(EFI_HOB_TYPE_FV, {}, 0);
  bed.PublishHobs();
  // Drops the list pointer held in gService, so that the next lookup starts from the newly
  // published list.
  gService.HobList = nullptr;
  EXPECT_EQ(nullptr, FindHobByType(EFI_HOB_TYPE_FV3, GetHobListPtr()));
}

// Lengths that are not a multiple of 8 leave every later header at an odd
// address; the walk must still read each field in place.
TEST_F(ServiceTest, HobWalkReadsHeadersAtOddAddresses) {
  std::vector<uint8_t> list;
  // Stores the low byte first, the order in which the firmware's 16-bit header fields lie in
  // memory.
  auto put16 = [&](uint16_t v) {
    list.push_back(static_cast<uint8_t>(v));
    list.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto header = [&](uint16_t type, uint16_t length) {
    put16(type);
    put16(length);
    // The four reserved bytes complete the 8-byte HOB header.
    list.insert(list.end(), 4, 0);
  };
  // The lengths 13, 27, 25 and 9 put the following headers at offsets 13, 40, 65 and 74 from the
  // start of the list.
  header(EFI_HOB_TYPE_FV, 13);  // 5 body bytes
  list.insert(list.end(), 5, 0xEE);
  header(EFI_HOB_TYPE_GUID_EXTENSION, 27);  // name, then 3 data bytes
  const auto* name = reinterpret_cast<const uint8_t*>(&kOther);
  list.insert(list.end(), name, name + 16);
  list.insert(list.end(), {1, 2, 3});
  header(EFI_HOB_TYPE_GUID_EXTENSION, 25);  // name, then 1 data byte
  name = reinterpret_cast<const uint8_t*>(&kVendor);
  list.insert(list.end(), name, name + 16);
  list.push_back(0x42);
  header(EFI_HOB_TYPE_FV3, 9);
  list.push_back(0);
  header(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  // Start the list itself at an odd address too.
  std::vector<uint8_t> store(list.size() + 1);
  std::memcpy(store.data() + 1, list.data(), list.size());
  UINT8* base = store.data() + 1;
  bed.BootServices()->InstallConfigurationTable(&gEfiHobListGuid, base);

  EFI_HOB_GUID_TYPE* h = FindGuidHob(kVendor);
  // The match must be a pointer into the original list, at offset 13 + 27 = 40, not to an aligned
  // copy. Its data size is 25 - 24 = 1.
  ASSERT_EQ(static_cast<void*>(base + 13 + 27), static_cast<void*>(h));
  EXPECT_EQ(1u, GuidHobDataSize(h));
  EXPECT_EQ(0x42, static_cast<UINT8*>(GuidHobData(h))[0]);
  EXPECT_EQ(static_cast<void*>(base + 13 + 27 + 25), FindHobByType(EFI_HOB_TYPE_FV3, base + 13));
  // The only FV HOB is at offset 0, before the starting point. A search runs forward and does not
  // return to the head of the list.
  EXPECT_EQ(nullptr, FindHobByType(EFI_HOB_TYPE_FV, base + 13));
  // The list holds kOther, which differs from this name in its last byte.
  EXPECT_EQ(nullptr, FindGuidHob(kOther2));
}

TEST_F(ServiceTest, ReadVariableAllocGrowsBuffer) {
  bed.SetVariable(u"Setup", kVendor, {1, 2, 3, 4, 5});
  VOID* data = nullptr;
  // With a null buffer this starting size has no meaning and must not be taken as a capacity. The
  // first read finds the real size of 5, and the second fills a block of exactly that size, which
  // makes two reads.
  UINTN size = 123;
  EXPECT_EQ(EFI_SUCCESS, ReadVariableAlloc(u"Setup", kVendor, &size, &data));
  EXPECT_EQ(2u, bed.VariableReads(u"Setup"));
  EXPECT_EQ(5u, size);
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(5u, bed.Pool().Find(data)->size);
  EXPECT_EQ(0, memcmp(data, "\1\2\3\4\5", 5));
  // A buffer that is already large enough is used as it is.
  size = 5;
  EXPECT_EQ(EFI_SUCCESS, ReadVariableAlloc(u"Setup", kVendor, &size, &data));
  // The counter keeps running: one more read after the earlier two, because the buffer already
  // fitted.
  EXPECT_EQ(3u, bed.VariableReads(u"Setup"));
  PoolFree(data);

  // A non-null pointer would be taken as a buffer to reuse, so it has to be cleared after the
  // free.
  data = nullptr;
  EXPECT_EQ(EFI_NOT_FOUND, ReadVariableAlloc(u"Missing", kVendor, &size, &data));
  EXPECT_EQ(nullptr, data);

  // The variable exists, so it is the block for its contents that cannot be allocated. The pointer
  // stays null and the caller has nothing to free.
  bed.Pool().FailAt(bed.Pool().Attempts() + 1);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, ReadVariableAlloc(u"Setup", kVendor, &size, &data));
  EXPECT_EQ(nullptr, data);

  // A read error other than a size mismatch is passed on unchanged and leaves no block behind.
  bed.FailVariableRead(u"Setup", EFI_DEVICE_ERROR);
  EXPECT_EQ(EFI_DEVICE_ERROR, ReadVariableAlloc(u"Setup", kVendor, &size, &data));
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

// A read into a buffer of a known size: the variable's own size and
// attributes come back; a larger one does not fit.
TEST_F(ServiceTest, ReadVariableFixedIntoCallerAndPoolBuffers) {
  bed.SetVariable(u"Setup", kVendor, {1, 2, 3, 4, 5}, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  UINT8 buffer[8];
  std::memset(buffer, 0xEE, sizeof buffer);
  UINTN size = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(EFI_SUCCESS, ReadVariableFixed(u"Setup", kVendor, sizeof buffer, buffer, &size, &attributes));
  EXPECT_EQ(5u, size);
  EXPECT_EQ(static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS), attributes);
  // The sixth byte keeps its marker: the caller's buffer is not cleared beyond the five bytes of
  // the variable.
  EXPECT_EQ((std::vector<UINT8>{1, 2, 3, 4, 5, 0xEE}), std::vector<UINT8>(buffer, buffer + 6));
  // Even when the data does not fit, the needed size of 5 is reported. The attributes argument may
  // be left out, and so may the size, as the next call shows.
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, ReadVariableFixed(u"Setup", kVendor, 4, buffer, &size));
  EXPECT_EQ(5u, size);
  EXPECT_EQ(EFI_NOT_FOUND, ReadVariableFixed(u"Missing", kVendor, sizeof buffer, buffer));

  // The pool form zero-fills what the variable does not cover.
  attributes = 0;
  UINT8* data = ReadVariableFixedAlloc(u"Setup", kVendor, 7, &attributes);
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(7u, bed.Pool().Find(data)->size);
  EXPECT_EQ((std::vector<UINT8>{1, 2, 3, 4, 5, 0, 0}), std::vector<UINT8>(data, data + 7));
  EXPECT_EQ(static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS), attributes);
  PoolFree(data);
  // Null stands for a variable that is too large, one that is missing and a failed allocation
  // alike, so the caller cannot tell these apart. The final check on live blocks proves that the
  // buffer is released when the read fails.
  EXPECT_EQ(nullptr, ReadVariableFixedAlloc(u"Setup", kVendor, 4));
  EXPECT_EQ(nullptr, ReadVariableFixedAlloc(u"Missing", kVendor, 7));
  uint64_t reads = bed.VariableReads(u"Setup");
  bed.Pool().FailAt(bed.Pool().Attempts() + 1);
  EXPECT_EQ(nullptr, ReadVariableFixedAlloc(u"Setup", kVendor, 7));
  EXPECT_EQ(reads, bed.VariableReads(u"Setup"));  // no buffer, no read
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

// Looked up while the cache is empty, so a later producer is still found;
// kept once found.
TEST_F(ServiceTest, CachedProtocolLookUp) {
  int* cache = nullptr;
  // A failed lookup must leave the cache null, otherwise the producer installed below would be
  // missed.
  EXPECT_EQ(nullptr, LocateProtocolCached(&cache, kVendor));
  EXPECT_EQ(nullptr, cache);
  EXPECT_EQ(nullptr, LocateProtocolInterface(kVendor));
  int first = 1, second = 2;
  EFI_HANDLE handle = bed.Install(kVendor, &first);
  EXPECT_EQ(&first, LocateProtocolInterface(kVendor));
  EXPECT_EQ(&first, LocateProtocolCached(&cache, kVendor));
  bed.Uninstall(handle, kVendor);
  bed.Install(kVendor, &second);
  // The cached pointer is returned although that interface has been uninstalled. The cache
  // therefore suits only protocols that stay installed; the uncached lookup sees the replacement.
  EXPECT_EQ(&first, LocateProtocolCached(&cache, kVendor));
  EXPECT_EQ(&second, LocateProtocolInterface(kVendor));
}

int g_notified = 0;
VOID EFIAPI CountNotify(EFI_EVENT, VOID*) { ++g_notified; }

TEST_F(ServiceTest, WatchProtocolRunsAtOnceThenPerInstall) {
  // The counter is global because the callback has no access to the test's locals, so it must be
  // reset here.
  g_notified = 0;
  int iface = 0;
  bed.Install(kVendor, &iface);
  VOID* reg = nullptr;
  EFI_EVENT ev = WatchProtocol(kVendor, CountNotify, &reg);
  ASSERT_NE(nullptr, ev);
  EXPECT_NE(nullptr, reg);
  // The install above came before the watch was registered, so this one call comes from
  // WatchProtocol itself. A callback must therefore be ready to run before the event handle has
  // been returned.
  EXPECT_EQ(1, g_notified);
  auto info = bed.Event(ev);
  EXPECT_EQ(EVT_NOTIFY_SIGNAL, info->type);
  EXPECT_EQ(static_cast<EFI_TPL>(TPL_CALLBACK), info->tpl);
  bed.Install(kVendor, &iface);
  EXPECT_EQ(2, g_notified);
  bed.Install(kOther, &iface);
  EXPECT_EQ(2, g_notified);
}

// Without the protocol the getters return zero or FALSE, which a caller cannot tell from a stored
// value of zero.
TEST_F(ServiceTest, PcdReadsZeroWhenProtocolMissing) {
  EXPECT_EQ(nullptr, GetPcdService());
  EXPECT_EQ(0, PcdGet8(191));
  EXPECT_EQ(0u, PcdGet32(368));
  EXPECT_EQ(FALSE, PcdGetBool(402));
}

// The results are computed from the token, so they show that the right token reached the right
// member: 191 gives 192, 368 gives 736 and 402 gives TRUE.
struct FakePcd {
  static UINT8 EFIAPI Get8(UINTN t) { return static_cast<UINT8>(t + 1); }
  static UINT32 EFIAPI Get32(UINTN t) { return static_cast<UINT32>(t * 2); }
  static BOOLEAN EFIAPI GetBool(UINTN t) { return t == 402; }
};

TEST_F(ServiceTest, PcdMembersByToken) {
  // The braces leave the members not set below null, so the getters under test can rely on just
  // these three.
  PCD_PROTOCOL pcd{};
  pcd.Get8 = FakePcd::Get8;
  pcd.Get32 = FakePcd::Get32;
  pcd.GetBool = FakePcd::GetBool;
  bed.Install(gPcdProtocolGuid, &pcd);
  EXPECT_EQ(&pcd, GetPcdService());
  EXPECT_EQ(192, PcdGet8(191));
  EXPECT_EQ(736u, PcdGet32(368));
  EXPECT_EQ(TRUE, PcdGetBool(402));
}

TEST_F(ServiceTest, StatusCodeReport) {
  EXPECT_EQ(EFI_UNSUPPORTED, ServiceReportStatusCode(0x90000002, 0x03050007, 0, nullptr, nullptr));
  bed.InstallStatusCode();
  EXPECT_EQ(EFI_SUCCESS, ServiceReportStatusCode(0x90000002, 0x03050007, 0, nullptr, nullptr));
  // One entry shows that the earlier unsupported call was dropped and not kept for later delivery.
  ASSERT_THAT(bed.status_reports, SizeIs(1));
  EXPECT_EQ(0x03050007u, bed.status_reports[0].value);
  // Comes last, as later calls would have no service tables to work with.
  gService = {};
  EXPECT_EQ(EFI_UNSUPPORTED, ServiceReportStatusCode(0, 0, 0, nullptr, nullptr));  // no tables captured
}

TEST_F(ServiceTest, StartupWaitSkippedWithHob) {
  bed.Hobs().Guid(gStartupWaitSkipHobGuid, {});
  bed.PublishHobs();
  // Clears accesses left by the setup, so an empty log proves that the timer was not read even
  // once.
  bed.Bus().ClearLog();
  StartupPmTimerWait();
  EXPECT_THAT(bed.Bus().Log(), IsEmpty());
  EXPECT_TRUE(bed.Bus().interrupts_enabled);
}

TEST_F(ServiceTest, StartupWaitsAtLeast364TicksAndRestoresInterrupts) {
  struct Case {
    uint32_t start;
    bool interrupts;
  } cases[] = {{0, true}, {0xFFFF00, true}, {0x7FFFA0, false}, {0xFFFFFF, false}};
  for (const Case& c : cases) {
    bed.Hardware().Timer().SetCounter(c.start);
    bed.Bus().interrupts_enabled = c.interrupts;
    bool disabled_during = true;
    bed.Bus().on_access = [&](const tb::Access&) { disabled_during &= !bed.Bus().interrupts_enabled; };
    uint32_t before = bed.Hardware().Timer().Counter();
    StartupPmTimerWait();
    bed.Bus().on_access = nullptr;
    uint32_t moved = (bed.Hardware().Timer().Counter() - before) & 0xFFFFFF;
    EXPECT_GE(moved, 364u) << std::hex << c.start;
    EXPECT_LT(moved, 400u) << std::hex << c.start;
    EXPECT_TRUE(disabled_during);
    EXPECT_EQ(c.interrupts, bed.Bus().interrupts_enabled);
    for (const tb::Access& a : bed.Bus().Log()) {
      EXPECT_EQ(tb::AccessKind::IoRead, a.kind);
      EXPECT_EQ(0x1808u, a.address);
      EXPECT_EQ(4, a.width);
    }
    bed.Bus().ClearLog();
  }
}

// The polling model the tools use: a read right after another read of the
// timer stands for 16 ticks, a lone read (the first of a wait, or one after
// a Stall) for one. The start-up wait still lasts its 364 ticks at least, at
// most one step more, in about a sixteenth of the reads, across the wrap.
TEST_F(ServiceTest, StartupWaitWithPolledReadsEndsWithinOneStep) {
  bed.Hardware().Timer().ns_per_polled_read = 4470;
  for (uint32_t start : {0u, 0xFFFF00u, 0xFFFFFFu, 0x7FFFA0u}) {
    bed.Hardware().Timer().SetCounter(start);
    uint64_t reads = bed.Hardware().Timer().reads;
    uint32_t before = bed.Hardware().Timer().Counter();
    StartupPmTimerWait();
    uint32_t moved = (bed.Hardware().Timer().Counter() - before) & 0xFFFFFF;
    EXPECT_GE(moved, 364u) << std::hex << start;
    EXPECT_LE(moved, 364u + 2 * 16u + 2u) << std::hex << start;  // the first read may follow the last wait's
    EXPECT_LE(bed.Hardware().Timer().reads - reads, 364u / 16 + 3) << std::hex << start;
  }
  // A Stall between two reads makes the second a lone one again.
  bed.Bus().IoRead(kPmTimerPort, 4);
  uint64_t t0 = bed.Hardware().Clock().Nanoseconds();
  bed.Bus().IoRead(kPmTimerPort, 4);
  EXPECT_EQ(4470u, bed.Hardware().Clock().Nanoseconds() - t0);
  gService.BootServices->Stall(1);
  t0 = bed.Hardware().Clock().Nanoseconds();
  bed.Bus().IoRead(kPmTimerPort, 4);
  EXPECT_EQ(bed.Hardware().Timer().ns_per_read, bed.Hardware().Clock().Nanoseconds() - t0);
}

// Waits longer than half the 24-bit counter are made of chunks; each part
// ends once the counter is past its target, across the wrap.
TEST_F(ServiceTest, PmTimerWaitCoversTheTicksAcrossWrapAndChunks) {
  bed.Hardware().Timer().ns_per_read = 10000;
  struct Case {
    uint32_t start, ticks;
  } cases[] = {{0, 1000}, {0xFFFF00, 5000}, {0x123456, 0x400000 + 77}, {0xFFFFF0, 0x900000}};
  for (const Case& c : cases) {
    bed.Hardware().Timer().SetCounter(c.start);
    uint64_t t0 = bed.Hardware().Clock().Nanoseconds();
    PmTimerWaitTicks(c.ticks);
    double ticks = static_cast<double>(bed.Hardware().Clock().Nanoseconds() - t0) * tb::PmTimer::kHz / 1e9;
    EXPECT_GE(ticks, c.ticks) << std::hex << c.start << " " << c.ticks;
    EXPECT_LT(ticks, c.ticks + 200.0) << std::hex << c.start << " " << c.ticks;
  }
}

}  // namespace
