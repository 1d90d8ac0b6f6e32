// The test bed's own rules, where the drivers depend on them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/hw/hw.h"
#include "tests/support/fixture.h"
#include "uefi/guids.h"

namespace {

using tb::BedTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Both GUIDs are made up for these tests. They differ in the first field, and kProto also serves
// as a variable namespace and a configuration table key.
constexpr EFI_GUID kProto = {0xAAAA0001, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGroup = {0xAAAA0002, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

// Names of the notifications that ran, oldest first. It is global because Record gets nothing but
// its context pointer to work with.
std::vector<std::string> g_order;
// The context must point to a string that is still alive when the notification runs, since it is
// read then and not when the event is created. The tests pass literals.
VOID EFIAPI Record(EFI_EVENT, VOID* ctx) { g_order.push_back(static_cast<const char*>(ctx)); }

class BedRules : public BedTest {
 protected:
  // The inherited bed is constructed before this member, so its boot services table can be fetched
  // here.
  EFI_BOOT_SERVICES* bs = bed.BootServices();
  // The event reports itself under `name` when it runs. A failure is noted with EXPECT, as ASSERT
  // cannot be used in a function that returns a value; the caller then gets whatever the handle
  // holds, null by default.
  EFI_EVENT Make(UINT32 type, EFI_TPL tpl, const char* name, const EFI_GUID* group = nullptr) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(EFI_SUCCESS, bs->CreateEventEx(type, tpl, Record, name, group, &e));
    return e;
  }
  // g_order outlives each fixture, so names left by an earlier test in the same process would
  // otherwise show up here.
  void SetUp() override { g_order.clear(); }
};

TEST_F(BedRules, NotificationsRunByLevelWhenItDrops) {
  EFI_EVENT low = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "callback");
  EFI_EVENT high = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "notify");
  EFI_EVENT low2 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "callback2");
  // At the highest level neither TPL_CALLBACK nor TPL_NOTIFY can run, so the signals below only
  // queue.
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->SignalEvent(low);
  bs->SignalEvent(low2);
  bs->SignalEvent(high);
  bs->SignalEvent(low);  // already pending: runs once
  EXPECT_THAT(g_order, IsEmpty());
  // The queue drains inside this call: the higher level first although it was signalled last, then
  // equal levels in the order they were signalled.
  bs->RestoreTPL(old);
  EXPECT_THAT(g_order, ElementsAre("notify", "callback", "callback2"));
  g_order.clear();
  bs->SignalEvent(low);  // at TPL_APPLICATION a signal runs at once
  EXPECT_THAT(g_order, ElementsAre("callback"));
  // At TPL_CALLBACK only a higher level runs before the drop.
  g_order.clear();
  // A notification has to be above the current level to run at once: TPL_NOTIFY is, while an event
  // at TPL_CALLBACK itself waits for the restore.
  old = bs->RaiseTPL(TPL_CALLBACK);
  bs->SignalEvent(low);
  bs->SignalEvent(high);
  EXPECT_THAT(g_order, ElementsAre("notify"));
  bs->RestoreTPL(old);
  EXPECT_THAT(g_order, ElementsAre("notify", "callback"));
}

TEST_F(BedRules, EventGroupsAndClosedEvents) {
  // The handle is dropped, so this event can be reached only through its group. "other" below has
  // no group and shows that a group signal does not spill over.
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "a", &kGroup);
  EFI_EVENT b = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "b", &kGroup);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "other");
  EFI_EVENT exit_ev = nullptr;
  // CreateEvent takes a non-const context, unlike CreateEventEx, hence the cast; Record only reads
  // it.
  ASSERT_EQ(EFI_SUCCESS,
            bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, Record, const_cast<char*>("exit"), &exit_ev));
  bs->SignalEvent(b);  // signalling a member signals the whole group
  EXPECT_THAT(g_order, ElementsAre("a", "b"));
  g_order.clear();
  // Closing takes b out of its group as well as making its handle invalid, so the group signal
  // below reaches "a" alone.
  bs->CloseEvent(b);
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->SignalEvent(b));
  bed.SignalGroup(kGroup);
  EXPECT_THAT(g_order, ElementsAre("a"));
  g_order.clear();
  bed.ExitBootServices();
  EXPECT_THAT(g_order, ElementsAre("exit"));
  EFI_EVENT bad = nullptr;
  // Each call has one fault: first a notification level that is not above TPL_APPLICATION, then a
  // missing notification function.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Record, nullptr, &bad));
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &bad));
}

// Stands in where a test needs an event but not its notification, because a null function is
// refused for EVT_NOTIFY_SIGNAL.
VOID EFIAPI Nothing(EFI_EVENT, VOID*) {}

// A registration works as a queue of instances not yet handed out. It starts with those installed
// before the registration, so h1 comes out although it is older than `reg`.
TEST_F(BedRules, RegisterNotifyHandsOutOneNewInstancePerCall) {
  int i1 = 1, i2 = 2, i3 = 3;
  EFI_HANDLE h1 = bed.Install(kProto, &i1);
  EFI_EVENT ev = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &ev);
  VOID* reg = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->RegisterProtocolNotify(&kProto, ev, &reg));
  EFI_HANDLE h2 = bed.Install(kProto, &i2);
  EFI_HANDLE got = nullptr;
  UINTN size = sizeof got;
  ASSERT_EQ(EFI_SUCCESS, bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, &got));
  EXPECT_EQ(h1, got);  // the oldest instance first
  // The size is both input and output, so it is set again before each call to offer room for
  // exactly one handle.
  size = sizeof got;
  ASSERT_EQ(EFI_SUCCESS, bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, &got));
  EXPECT_EQ(h2, got);
  size = sizeof got;
  EXPECT_EQ(EFI_NOT_FOUND, bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, &got));
  bed.Install(kProto, &i3);
  VOID* iface = nullptr;
  // LocateProtocol draws from the same queue as LocateHandle: h1 and h2 are already taken, so it
  // gives i3, and the next call finds nothing and clears the interface pointer.
  ASSERT_EQ(EFI_SUCCESS, bs->LocateProtocol(&kProto, reg, &iface));
  EXPECT_EQ(&i3, iface);
  EXPECT_EQ(EFI_NOT_FOUND, bs->LocateProtocol(&kProto, reg, &iface));
  EXPECT_EQ(nullptr, iface);
  // Plain lookups see every instance.
  EFI_HANDLE* all = nullptr;
  UINTN n = 0;
  // Lookups by protocol neither use up the registration nor depend on it. The returned buffer is
  // pool memory that the caller must free.
  ASSERT_EQ(EFI_SUCCESS, bs->LocateHandleBuffer(ByProtocol, &kProto, nullptr, &n, &all));
  EXPECT_EQ(3u, n);
  bs->FreePool(all);
  EXPECT_EQ(EFI_SUCCESS, bs->LocateProtocol(&kProto, nullptr, &iface));
  EXPECT_EQ(&i1, iface);
}

// The node stores the function before the device, the reverse of the parameters. The length 6 is a
// little-endian 16-bit field covering the whole node.
std::vector<uint8_t> Pci(uint8_t dev, uint8_t fn) { return {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, fn, dev}; }
std::vector<uint8_t> End() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }
// Appends the end node itself, so callers pass only the real nodes: two PCI nodes give 6 + 6 + 4 =
// 16 bytes.
std::vector<uint8_t> Path(std::initializer_list<std::vector<uint8_t>> nodes) {
  std::vector<uint8_t> out;
  for (auto& n : nodes) out.insert(out.end(), n.begin(), n.end());
  auto e = End();
  out.insert(out.end(), e.begin(), e.end());
  return out;
}

TEST_F(BedRules, LocateDevicePathPicksLongestPrefix) {
  // The paths stay in named vectors because the handles are given pointers into them, which must
  // remain valid through the lookups.
  auto root = Path({Pci(0x1C, 0)});
  auto dev = Path({Pci(0x1C, 0), Pci(0, 0)});
  auto unrelated = Path({Pci(0x1D, 0), Pci(0, 0)});
  int a = 0, b = 0, c = 0;
  EFI_HANDLE hr = bed.Install(gEfiDevicePathProtocolGuid, root.data());
  bed.Install(kProto, &a, hr);
  EFI_HANDLE hd = bed.Install(gEfiDevicePathProtocolGuid, dev.data());
  bed.Install(kProto, &b, hd);
  EFI_HANDLE hu = bed.Install(gEfiDevicePathProtocolGuid, unrelated.data());
  bed.Install(kProto, &c, hu);
  // Both `root` (one node) and `dev` (two nodes) are prefixes of this path, so the longer match
  // must win; `unrelated` differs in its first node.
  auto full = Path({Pci(0x1C, 0), Pci(0, 0), Pci(3, 1)});
  auto* p = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(full.data());
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->LocateDevicePath(&kProto, &p, &found));
  EXPECT_EQ(hd, found);
  // On success the pointer moves past the matched part, two nodes of 6 bytes, and is left at the
  // remaining Pci(3, 1).
  EXPECT_EQ(full.data() + 12, reinterpret_cast<uint8_t*>(p));
  auto miss = Path({Pci(2, 0)});
  p = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(miss.data());
  EXPECT_EQ(EFI_NOT_FOUND, bs->LocateDevicePath(&kProto, &p, &found));
}

TEST_F(BedRules, PoolFaultInjectionLeaksAndBadFrees) {
  void* a = nullptr;
  void* b = nullptr;
  // Failures are placed by attempt number, so they are counted from here in case the bed has
  // already allocated. The second attempt from now fails, and being counted itself, it leaves the
  // third to succeed.
  uint64_t base = bed.Pool().Attempts();
  bed.Pool().FailAt(base + 2);
  EXPECT_EQ(EFI_SUCCESS, bs->AllocatePool(EfiBootServicesData, 10, &a));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, bs->AllocatePool(EfiBootServicesData, 10, &b));
  EXPECT_EQ(EFI_SUCCESS, bs->AllocatePool(EfiRuntimeServicesData, 20, &b));
  ASSERT_THAT(bed.Pool().Live(), SizeIs(2));
  EXPECT_EQ(EfiRuntimeServicesData, bed.Pool().Live()[1].type);
  EXPECT_EQ(20u, bed.Pool().Live()[1].size);
  // Three attempts have been made, so everything from the next one on fails, page allocations
  // included.
  bed.Pool().FailFrom(base + 4);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, bs->AllocatePool(EfiBootServicesData, 1, &a));
  EFI_PHYSICAL_ADDRESS pa = 0;
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, bs->AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, 1, &pa));
  bed.Pool().NoFailures();
  bs->FreePool(b);
  // Freeing a block twice and freeing an address that never came from the pool are both refused
  // and recorded, which makes the two errors below. The first 10-byte block is never freed and is
  // the one still live.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->FreePool(b));
  int stack = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->FreePool(&stack));
  EXPECT_THAT(bed.Pool().errors, SizeIs(2));
  EXPECT_THAT(bed.Pool().Live(), SizeIs(1));
}

TEST_F(BedRules, PagesBelow4GiB) {
  // For AllocateMaxAddress this is the highest address allowed on input and the start of the pages
  // on output. The limit covers the last byte too, hence a + 4095 below.
  EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF;
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &a));
  EXPECT_LE(a + 4095, 0xFFFFFFFFull);
  ASSERT_THAT(bed.Pool().Live(), SizeIs(1));
  EXPECT_EQ(EfiACPIMemoryNVS, bed.Pool().Live()[0].type);
  EXPECT_EQ(EFI_SUCCESS, bs->FreePages(a, 1));
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

// Page addresses depend on the allocations alone, not on the host: a second
// bed making the same requests gets the same addresses, lowest first, and a
// freed run is taken again.
TEST(BedPages, SameRequestsGetTheSameAddresses) {
  auto run = [] {
    tb::TestBed bed;
    EFI_BOOT_SERVICES* bs = bed.BootServices();
    std::vector<EFI_PHYSICAL_ADDRESS> got;
    // Only `a` carries a limit; AllocateAnyPages ignores the incoming address.
    EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF, b = 0, c = 0;
    EXPECT_EQ(EFI_SUCCESS, bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &a));
    EXPECT_EQ(EFI_SUCCESS, bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &b));
    // This opens a one-page hole below b, which the next request must fill. The variable keeps the
    // old address for the comparison.
    EXPECT_EQ(EFI_SUCCESS, bs->FreePages(a, 1));
    EXPECT_EQ(EFI_SUCCESS, bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &c));
    got = {a, b, c};
    return got;  // b stays allocated: the bed's end gives it back
  };
  std::vector<EFI_PHYSICAL_ADDRESS> first = run(), second = run();
  EXPECT_EQ(first, second);
  // With the first page at P, b starts at P + 4096 and c is back at P. The last check adds b's
  // three pages to make sure its end is inside the range too.
  EXPECT_EQ(first[0] + 4096, first[1]);
  EXPECT_EQ(first[0], first[2]);
  EXPECT_GE(first[0], tb::Memory::kPageRangeBase);
  EXPECT_LT(first[1] + 3 * 4096, tb::Memory::kPageRangeBase + tb::Memory::kPageRangeSize);
}

TEST_F(BedRules, VariablesFollowTheSizeProtocol) {
  EFI_RUNTIME_SERVICES* rt = bed.RuntimeServices();
  bed.SetVariable(u"Setup", kProto, {1, 2, 3}, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  UINT8 buf[8] = {};
  // One byte short of the 3-byte value: the call must fail and report the needed size in the same
  // variable.
  UINTN size = 2;
  UINT32 attr = 0;
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, rt->GetVariable(u"Setup", &kProto, &attr, &size, buf));
  EXPECT_EQ(3u, size);
  size = sizeof buf;
  EXPECT_EQ(EFI_SUCCESS, rt->GetVariable(u"Setup", &kProto, &attr, &size, buf));
  EXPECT_EQ(3u, size);
  EXPECT_EQ(static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS), attr);
  // A variable is identified by name and GUID together, so the same name under another GUID does
  // not exist.
  EXPECT_EQ(EFI_NOT_FOUND, rt->GetVariable(u"Setup", &gEfiGlobalVariableGuid, nullptr, &size, buf));
  bed.FailVariableRead(u"Setup", EFI_DEVICE_ERROR);
  EXPECT_EQ(EFI_DEVICE_ERROR, rt->GetVariable(u"Setup", &kProto, nullptr, &size, buf));
  UINT8 v = 7;
  EXPECT_EQ(EFI_SUCCESS, rt->SetVariable(u"New", &kProto, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &v));
  ASSERT_NE(nullptr, bed.FindVariable(u"New", kProto));
  // Only the write made through the runtime services counts; "Setup", placed directly by the bed,
  // is not in the list.
  EXPECT_THAT(bed.VariableWrites(), SizeIs(1));
  // A write with no data and no attributes deletes the variable.
  EXPECT_EQ(EFI_SUCCESS, rt->SetVariable(u"New", &kProto, 0, 0, nullptr));
  EXPECT_EQ(nullptr, bed.FindVariable(u"New", kProto));
}

TEST_F(BedRules, ConfigurationTablesAddReplaceDelete) {
  int a = 0, b = 0;
  // A null table means delete, which fails when there is no entry under that GUID.
  EXPECT_EQ(EFI_NOT_FOUND, bs->InstallConfigurationTable(&kProto, nullptr));
  bs->InstallConfigurationTable(&kProto, &a);
  bs->InstallConfigurationTable(&kGroup, &b);
  // The GUID is already present, so its pointer is replaced and the count stays at two.
  bs->InstallConfigurationTable(&kProto, &b);
  EXPECT_EQ(2u, bed.SystemTable()->NumberOfTableEntries);
  EXPECT_EQ(&b, bed.ConfigTable(kProto));
  bs->InstallConfigurationTable(&kProto, nullptr);
  EXPECT_EQ(1u, bed.SystemTable()->NumberOfTableEntries);
  EXPECT_EQ(nullptr, bed.ConfigTable(kProto));
}

TEST_F(BedRules, PciBridgesRouteByProgrammedBusNumbers) {
  tb::PciFunction root(0x8086, 0x1234, 0x060400, true);
  tb::PciFunction ep(0x1B4B, 0x5678, 0x010802);
  bed.Hardware().Pci().AttachRoot(0x1C, 0, &root);
  root.Attach(0, 0, &ep);
  auto cfg = [](uint8_t bus, uint8_t dev, uint8_t fn, uint16_t reg) {
    return tb::PciExpress::Address(bus, dev, fn, reg);
  };
  EXPECT_EQ(0x12348086u, MmioRead32(cfg(0, 0x1C, 0, 0)));
  // The bridge has no bus numbers yet, so nothing claims bus 0x3F and the read returns all ones.
  EXPECT_EQ(0xFFFFFFFFu, MmioRead32(cfg(0x3F, 0, 0, 0)));
  // Offsets 0x19 and 0x1A are the secondary and subordinate bus numbers. With both at 0x3F, the
  // bridge passes on bus 0x3F and the endpoint appears as device 0 there.
  MmioWrite8(cfg(0, 0x1C, 0, 0x19), 0x3F);
  MmioWrite8(cfg(0, 0x1C, 0, 0x1A), 0x3F);
  EXPECT_EQ(0x56781B4Bu, MmioRead32(cfg(0x3F, 0, 0, 0)));
  // Reads the subclass and base class bytes, the upper 16 bits of class code 0x010802.
  EXPECT_EQ(0x0108u, MmioRead16(cfg(0x3F, 0, 0, 0x0A)));
  MmioWrite16(cfg(0x3F, 0, 0, 0), 0);  // IDs are read-only
  EXPECT_EQ(0x1B4Bu, MmioRead16(cfg(0x3F, 0, 0, 0)));
  auto log = bed.Bus().LogIn(tb::PciExpress::kBase, tb::PciExpress::kSize);
  ASSERT_GE(log.size(), 3u);
  // Entries 0 and 1 are the two reads made before the bridge was programmed, so the first bus
  // number write is entry 2.
  EXPECT_EQ((tb::Access{tb::AccessKind::MmioWrite, cfg(0, 0x1C, 0, 0x19), 1, 0x3F}), log[2]);
}

TEST_F(BedRules, CopyMemThroughWindowReachesModels) {
  tb::PciFunction ep(0x1B4B, 0x5678, 0x010802);
  bed.Hardware().Pci().AttachRoot(3, 0, &ep);
  UINT8 buf[4] = {};
  // The ID register reads 0x56781B4B, which little-endian gives the bytes 4B 1B 78 56; the first
  // and last are checked.
  bs->CopyMem(buf, reinterpret_cast<VOID*>(tb::PciExpress::Address(0, 3, 0, 0)), 4);
  EXPECT_EQ(0x4B, buf[0]);
  EXPECT_EQ(0x56, buf[3]);
  // The chipset window is hardware even where no model answers: reads float
  // high and go through the bus, never through plain memory.
  bed.Bus().ClearLog();
  // The log below shows the copy as two one-byte reads, one for each address.
  bs->CopyMem(buf, reinterpret_cast<VOID*>(0xFD0A0000), 2);
  EXPECT_EQ(0xFF, buf[1]);
  bs->SetMem(reinterpret_cast<VOID*>(0xFD0A0000), 1, 0x12);
  EXPECT_THAT(bed.Bus().Log(), ElementsAre(tb::Access{tb::AccessKind::MmioRead, 0xFD0A0000, 1, 0xFF},
                                           tb::Access{tb::AccessKind::MmioRead, 0xFD0A0001, 1, 0xFF},
                                           tb::Access{tb::AccessKind::MmioWrite, 0xFD0A0000, 1, 0x12}));
}

TEST(BedHalt, HaltEndsTheRunWithItsExitCode) {
  // The block runs in a child process, so the halt ends that process and not the test program. The
  // exit code and "halted" on standard error tell a halt from another kind of exit.
  EXPECT_EXIT(
      {
        tb::TestBed bed;
        CpuDeadLoop();
      },
      ::testing::ExitedWithCode(tb::TestBed::kHaltExitCode), "halted");
}

}  // namespace
