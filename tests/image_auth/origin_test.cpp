/*
 * Checks how the image authentication driver sorts device paths into origins, which firmware
 * volume handles it puts on its trusted list, and how it loads the descriptor table that trust
 * rests on. Origin tests set up volumes, devices and HOBs in the test bed, run the driver's entry
 * point through Start, then compare the trusted list and the origin of hand-built paths with what
 * is expected. Volumes added after Start reach the list through the driver's arrival event, until
 * ready-to-boot closes it. The descriptor table tests skip Start and call the loader directly, so
 * the pool holds just what the loader allocated. The results live in gImageAuth.
 */
#include "tests/image_auth/image_auth_fixture.h"
#include "uefi/protocols/firmware_volume2.h"

namespace {

using tb::AsPath;
using tb::DevicePath;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The trust noted beside these names and addresses comes from the descriptors a test publishes,
// not from the values themselves. Without a table, a volume named kFlash is as untrusted as the
// rest.
constexpr EFI_GUID kFlash = ia::Guid(0x100);   // trusted by name
constexpr EFI_GUID kOther = ia::Guid(0x200);   // described, not trusted
constexpr EFI_GUID kNested = ia::Guid(0x300);  // no descriptor
constexpr EFI_GUID kFile = ia::Guid(0x400);
constexpr uint64_t kRangeBase = 0xFF800000;  // trusted by address range
constexpr uint32_t kRangeSize = 0x10000;
constexpr uint64_t kPlainBase = 0xFE000000;  // described by range, not trusted

class OriginTest : public ia::ImageAuthTest {
 protected:
  // Two descriptors are matched by volume name; the two with attribute bit 0x1 are matched by
  // address range, so their names 0x500 and 0x600 belong to no volume. Each pair holds one trusted
  // and one untrusted entry. Call it before Start, which builds the trusted list from this table.
  void StandardTable() {
    PublishFvTable({{kFlash, 0x1000, 0x1000, FV_DESCRIPTOR_TRUSTED},
                    {kOther, 0x4000, 0x1000, 0},
                    {ia::Guid(0x500), kRangeBase, kRangeSize, FV_DESCRIPTOR_TRUSTED | 0x1},
                    {ia::Guid(0x600), kPlainBase, 0x1000, 0x1}});
  }
  // The answer depends on the trusted list and on the device handles present at the time of the
  // call, so tests run Start first.
  IMAGE_ORIGIN Origin(const std::vector<uint8_t>& p) { return GetImageOrigin(AsPath(p)); }
};

TEST_F(OriginTest, FirmwareVolumeFilesFollowTheTrustedList) {
  StandardTable();
  EFI_HANDLE flash = AddVolume(DevicePath().Fv(kFlash).Bytes());
  EFI_HANDLE other = AddVolume(DevicePath().Fv(kOther).Bytes());
  // kNested has no descriptor, so the parent handle given as the second argument is the one route
  // by which this volume can become trusted.
  EFI_HANDLE nested = AddVolume(DevicePath().Fv(kFlash).Fv(kNested).Bytes(), flash);
  Start();
  EXPECT_TRUE(Trusted(flash));
  EXPECT_FALSE(Trusted(other));
  EXPECT_TRUE(Trusted(nested));  // through its parent handle

  // A firmware origin takes a volume on the trusted list followed by exactly one file node and the
  // end of the path. The rows break this one condition at a time: an untrusted volume, a second
  // file node, no file node, and a name that no volume carries.
  struct Case {
    std::vector<uint8_t> path;
    IMAGE_ORIGIN want;
  } cases[] = {
      {DevicePath().Fv(kFlash).FvFile(kFile).Bytes(), IMAGE_ORIGIN_FIRMWARE},
      {DevicePath().Fv(kOther).FvFile(kFile).Bytes(), IMAGE_ORIGIN_UNKNOWN},
      // The volume found is the nested one; the node above it is stepped over.
      {DevicePath().Fv(kFlash).Fv(kNested).FvFile(kFile).Bytes(), IMAGE_ORIGIN_FIRMWARE},
      // Nested node with no volume of its own: the remaining path starts at it.
      {DevicePath().Fv(kFlash).Fv(ia::Guid(0x999)).FvFile(kFile).Bytes(), IMAGE_ORIGIN_UNKNOWN},
      {DevicePath().Fv(kFlash).FvFile(kFile).FvFile(kFile).Bytes(), IMAGE_ORIGIN_UNKNOWN},
      {DevicePath().Fv(kFlash).Bytes(), IMAGE_ORIGIN_UNKNOWN},
      {DevicePath().Fv(ia::Guid(0x777)).FvFile(kFile).Bytes(), IMAGE_ORIGIN_UNKNOWN},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, Origin(c.path)) << testing::PrintToString(c.path);
  // Classifying the paths may allocate handle buffers along the way; this fails if one of them was
  // not freed.
  ExpectOnlyDriverState();
}

TEST_F(OriginTest, MemoryMappedVolumes) {
  StandardTable();
  // The end address in a memory-mapped node is inclusive, hence the minus one: 0xFF800000 plus
  // 0x10000 gives a last byte of 0xFF80FFFF.
  auto mapped = ia::MemMap(kRangeBase, kRangeBase + kRangeSize - 1);
  auto plain = ia::MemMap(kPlainBase, kPlainBase + 0xFFF);
  auto unknown = ia::MemMap(0x80000000, 0x8000FFFF);
  // Append changes the path it is given and returns a reference to it, so it needs a named object,
  // and a separate one for each path. Reusing p1 for a file path below would add a second mapped
  // node after the first.
  DevicePath p1, p2, p3;
  EFI_HANDLE trusted = AddVolume(ia::Append(p1, mapped).Bytes());
  EFI_HANDLE untrusted = AddVolume(ia::Append(p2, plain).Bytes());
  EFI_HANDLE bare = fvs.Add({.path = ia::Append(p3, unknown).Bytes(), .block = false});
  Start();
  EXPECT_TRUE(Trusted(trusted));
  EXPECT_FALSE(Trusted(untrusted));
  EXPECT_FALSE(Trusted(bare));

  DevicePath f1, f2, f3;
  EXPECT_EQ(IMAGE_ORIGIN_FIRMWARE, Origin(ia::Append(f1, mapped).FvFile(kFile).Bytes()));
  EXPECT_EQ(IMAGE_ORIGIN_UNKNOWN, Origin(ia::Append(f2, plain).FvFile(kFile).Bytes()));
  EXPECT_EQ(IMAGE_ORIGIN_UNKNOWN, Origin(ia::Append(f3, unknown).FvFile(kFile).Bytes()));
}

// Base + Size is the first byte past the volume: a volume that starts there
// is a neighbour, not part of it.
TEST_F(OriginTest, DescriptorRangeEndsBeforeBasePlusSize) {
  // Only the start address is compared. A volume at 0xFF80FFFF is trusted although it runs on to
  // 0xFF810FFE, past the range; one at 0xFF810000 is not. One at 0xFF7FFFFF is refused too,
  // although nearly all of it lies inside the range.
  StandardTable();
  struct Case {
    uint64_t start;
    bool trusted;
  } cases[] = {{kRangeBase, true},
               {kRangeBase + kRangeSize - 1, true},
               {kRangeBase + kRangeSize, false},
               {kRangeBase + kRangeSize + 1, false},
               {kRangeBase - 1, false}};
  std::vector<EFI_HANDLE> handles;
  for (const Case& c : cases) {
    DevicePath p;
    handles.push_back(fvs.Add({.path = ia::Append(p, ia::MemMap(c.start, c.start + 0xFFF)).Bytes(), .block = false}));
  }
  Start();
  for (size_t i = 0; i < handles.size(); ++i) EXPECT_EQ(cases[i].trusted, Trusted(handles[i])) << i;
}

TEST_F(OriginTest, PciOptionRoms) {
  auto dev = DevicePath().PciRoot(0).Pci(1, 0);
  // This device and the card below differ in attribute bit 0x4000. With the bit set, a ROM image
  // counts as firmware; without it, as an option ROM.
  EFI_HANDLE embedded = pci.Add({.path = dev.Bytes(), .bus = 0, .device = 1, .attributes = 0x4000 | 0x100});
  auto card = DevicePath().PciRoot(0).Pci(2, 0);
  pci.Add({.path = card.Bytes(), .device = 2, .attributes = 0x100});
  auto broken = DevicePath().PciRoot(0).Pci(3, 0);
  // The device exists but reading its attributes fails, so the driver cannot tell the two kinds of
  // ROM apart and the origin has to stay unknown.
  pci.Add({.path = broken.Bytes(), .device = 3, .attributes_fail = true});
  Start();
  (void)embedded;

  // Offset and FvFile append in place, so each case works on its own copy and dev stays unchanged
  // for the later ones. No device was added at Pci(9, 0), which makes e a path without a PCI
  // handle behind it.
  DevicePath a = dev, b = card, c = dev, d = broken, e = DevicePath().PciRoot(0).Pci(9, 0);
  EXPECT_EQ(IMAGE_ORIGIN_FIRMWARE, Origin(ia::Offset(a, 0, 0xFFFF).Bytes()));
  EXPECT_EQ(IMAGE_ORIGIN_OPTION_ROM, Origin(ia::Offset(b, 0, 0xFFFF).Bytes()));
  // The device is the one that gave firmware above; the extra file node after the offset range is
  // enough to make the path unknown.
  EXPECT_EQ(IMAGE_ORIGIN_UNKNOWN, Origin(ia::Offset(c, 0, 0xFFFF).FvFile(kFile).Bytes()));
  EXPECT_EQ(IMAGE_ORIGIN_UNKNOWN, Origin(ia::Offset(d, 0, 0xFFFF).Bytes()));
  EXPECT_EQ(IMAGE_ORIGIN_UNKNOWN, Origin(ia::Offset(e, 0, 0xFFFF).Bytes()));
  // A ROM image reached through a memory-mapped node below the device.
  DevicePath m = dev;
  EXPECT_EQ(IMAGE_ORIGIN_FIRMWARE, Origin(ia::Append(m, ia::MemMap(0xC0000, 0xCFFFF)).Bytes()));
}

TEST_F(OriginTest, FilesOnDisks) {
  auto removable = DevicePath().PciRoot(0).Pci(0x14, 0).Usb(1, 0);
  auto fixed = DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1);
  auto fixed2 = DevicePath().PciRoot(0).Pci(0x17, 0).Sata(0, 0xFFFF, 0);
  auto none = DevicePath().PciRoot(0).Pci(0x1F, 0);
  disks.Add({.path = removable.Bytes(), .removable = true});
  disks.Add({.path = fixed.Bytes()});
  // Despite its name this SATA disk reports removable media, and it offers block I/O 2 alone. The
  // expected origin therefore shows that the media flag decides, not the kind of bus, and that the
  // second protocol is asked when the first is absent.
  disks.Add({.path = fixed2.Bytes(), .removable = true, .block_io = false, .block_io2 = true});
  // A PCI device with no disk on it: the partition and file nodes that follow are not enough to
  // make a path count as media.
  pci.Add({.path = none.Bytes()});
  Start();

  // Takes the path by value, so the partition and file nodes go onto a copy and the disk paths can
  // be used again. The result ends two nodes below the disk, which the driver must still find from
  // the longer path.
  auto on = [](DevicePath p) { return p.Hd(1, 34, 100, ia::Guid(1)).File(u"\\EFI\\BOOT\\BOOTX64.EFI").Bytes(); };
  EXPECT_EQ(IMAGE_ORIGIN_REMOVABLE_MEDIA, Origin(on(removable)));
  EXPECT_EQ(IMAGE_ORIGIN_FIXED_MEDIA, Origin(on(fixed)));
  EXPECT_EQ(IMAGE_ORIGIN_REMOVABLE_MEDIA, Origin(on(fixed2)));  // block I/O 2 only
  EXPECT_EQ(IMAGE_ORIGIN_UNKNOWN, Origin(on(none)));
  // The first classifiable node decides, even with a volume node after it.
  DevicePath later = fixed;
  EXPECT_EQ(IMAGE_ORIGIN_FIXED_MEDIA, Origin(later.File(u"\\a.efi").Fv(kFlash).FvFile(kFile).Bytes()));
}

TEST_F(OriginTest, NetworkAndFirmwareLoadFilePaths) {
  auto vendor = DevicePath().Vendor(4, gFwLoadFileMediaGuid);
  loaders.Add({.path = vendor.Bytes(), .file = {'M', 'Z'}});
  Start();

  // The vendor node is accepted alone or with a single volume file node behind it. Appending
  // happens in place, so the copies keep vendor itself bare for the row that tests it alone.
  DevicePath v1 = vendor, v2 = vendor, v3 = vendor;
  struct Case {
    std::vector<uint8_t> path;
    IMAGE_ORIGIN want;
  } cases[] = {
      {DevicePath().PciRoot(0).Pci(0x1F, 6).Mac({0, 1, 2, 3, 4, 5}).Node(3, 12, std::vector<uint8_t>(23)).Bytes(),
       IMAGE_ORIGIN_REMOVABLE_MEDIA},
      {v1.FvFile(kFile).Bytes(), IMAGE_ORIGIN_FIRMWARE},
      {vendor.Bytes(), IMAGE_ORIGIN_FIRMWARE},
      {v2.FvFile(kFile).FvFile(kFile).Bytes(), IMAGE_ORIGIN_UNKNOWN},
      {v3.File(u"x").Bytes(), IMAGE_ORIGIN_UNKNOWN},
      // Not the first node, or a vendor node with data.
      {DevicePath().PciRoot(0).Vendor(4, gFwLoadFileMediaGuid).FvFile(kFile).Bytes(), IMAGE_ORIGIN_UNKNOWN},
      {DevicePath().Vendor(4, gFwLoadFileMediaGuid, {0}).FvFile(kFile).Bytes(), IMAGE_ORIGIN_UNKNOWN},
      {DevicePath().Vendor(4, ia::Guid(5)).FvFile(kFile).Bytes(), IMAGE_ORIGIN_UNKNOWN},
      {DevicePath().PciRoot(0).Pci(0x1F, 0).Bytes(), IMAGE_ORIGIN_UNKNOWN},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].want, Origin(cases[i].path)) << i;
}

TEST_F(OriginTest, LoadFilePathWithoutTheProducerIsUnknown) {
  Start();
  DevicePath v = DevicePath().Vendor(4, gFwLoadFileMediaGuid);
  // The same path counts as firmware in the previous test, where a load-file handle was present.
  // The vendor GUID in the path proves nothing by itself.
  EXPECT_EQ(IMAGE_ORIGIN_UNKNOWN, Origin(v.FvFile(kFile).Bytes()));
}

TEST_F(OriginTest, MalformedPathsEndTheWalk) {
  StandardTable();
  // With this volume trusted, the row that has both a volume and a file node would count as
  // firmware if its end node were sound, so the unknown result comes from the malformed node.
  AddVolume(DevicePath().Fv(kFlash).Bytes());
  Start();
  // The last argument of Node overrides the length field. A node header takes 4 bytes, so lengths
  // 0, 2 and 3 are impossible, and a walk that stepped by a length of 0 would never move on. The
  // fourth row uses Raw because its own broken end node must be the last one. In the final row 3
  // bytes stand where a 16-byte name belongs.
  struct Case {
    std::vector<uint8_t> path;
    IMAGE_ORIGIN want;
  } cases[] = {
      // A short node before any classifiable node, and after the file node.
      {DevicePath().Node(1, 1, {}, 0).File(u"a").Bytes(), IMAGE_ORIGIN_UNKNOWN},
      {DevicePath().Node(1, 1, {}, 3).Fv(kFlash).Bytes(), IMAGE_ORIGIN_UNKNOWN},
      {DevicePath().Fv(kFlash).Node(4, 6, {}, 2).Bytes(), IMAGE_ORIGIN_UNKNOWN},
      {DevicePath().Fv(kFlash).FvFile(kFile).Node(0x7F, 0xFF, {}, 0).Raw(), IMAGE_ORIGIN_UNKNOWN},
      // A firmware-volume node too short for its name.
      {DevicePath().Node(4, 7, {1, 2, 3}).FvFile(kFile).Bytes(), IMAGE_ORIGIN_UNKNOWN},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].want, Origin(cases[i].path)) << i;
}

// ---------------------------------------------------------------- trusted volumes

TEST_F(OriginTest, VolumesExtractedFromTrustedParentsByHob) {
  // Parents found by name; children carry no descriptor and no parent handle,
  // and are matched to a HOB by their mapped address and length.
  EFI_HANDLE flash = AddVolume(DevicePath().Fv(kFlash).Bytes());
  AddVolume(DevicePath().Fv(kOther).Bytes());
  // The extracted flag exists in the FV3 HOB alone; the rows with hob 2 set it to true without
  // effect. A child is trusted when the HOB matches its address and length, the parent it names is
  // trusted and, for FV3, the flag is set.
  struct Child {
    int hob;  // 2 or 3
    EFI_GUID parent;
    bool extracted;
    bool length_matches;
    bool trusted;
  } children[] = {
      {3, kFlash, true, true, true},           {3, kFlash, false, true, false}, {3, kFlash, true, false, false},
      {3, kOther, true, true, false},          {2, kFlash, true, true, true},   {2, kFlash, true, false, false},
      {2, ia::Guid(0xBAD), true, true, false},
  };
  std::vector<EFI_HANDLE> handles;
  for (size_t i = 0; i < std::size(children); ++i) {
    // The names are unique and have no descriptor, so neither a name nor a parent handle can bring
    // trust here; it has to come from a HOB.
    handles.push_back(fvs.Add({.path = DevicePath().Fv(ia::Guid(0x1000 + i)).Bytes(), .length = 0x8000 + i}));
  }
  // Publish the HOBs once the addresses are known; the table HOB goes first.
  bed.Hobs().Guid(gFvDescriptorTableGuid,
                  ia::FvTableData({{kFlash, 0x1000, 0x1000, FV_DESCRIPTOR_TRUSTED}, {kOther, 0x4000, 0x1000, 0}}));
  for (size_t i = 0; i < std::size(children); ++i) {
    const Child& c = children[i];
    // One byte too many spoils the match: child 2 is 0x8002 long while its HOB says 0x8003. The
    // address still agrees, so this shows that the length is compared as well.
    uint64_t len = fvs.Length(handles[i]) + (c.length_matches ? 0 : 1);
    if (c.hob == 3)
      bed.Hobs().Fv3(fvs.Address(handles[i]), len, 0, c.extracted, c.parent, kFile);
    else
      bed.Hobs().Fv2(fvs.Address(handles[i]), len, c.parent, kFile);
  }
  bed.PublishHobs();
  Start();
  EXPECT_TRUE(Trusted(flash));
  for (size_t i = 0; i < std::size(children); ++i) EXPECT_EQ(children[i].trusted, Trusted(handles[i])) << i;
  ExpectOnlyDriverState();
}

TEST_F(OriginTest, DescriptorOfTheVolumeDecidesBeforeItsParents) {
  StandardTable();
  EFI_HANDLE flash = AddVolume(DevicePath().Fv(kFlash).Bytes());
  DevicePath p;
  EFI_HANDLE plain = fvs.Add({.path = ia::Append(p, ia::MemMap(kPlainBase, kPlainBase + 0xFFF)).Bytes()});
  // This HOB names a trusted parent for a volume whose own range descriptor is untrusted. If the
  // parents were asked first, the volume would wrongly become trusted.
  bed.Hobs().Fv2(fvs.Address(plain), fvs.Length(plain), kFlash, kFile);
  bed.PublishHobs();
  // A parent handle naming a trusted volume does not override it either.
  DevicePath q;
  // It has the same untrusted range as the volume above but another handle, and the HOB describes
  // the other one's address. That leaves the parent handle as the route under test.
  EFI_HANDLE child =
      fvs.Add({.path = ia::Append(q, ia::MemMap(kPlainBase, kPlainBase + 0xFFF)).Bytes(), .parent = flash});
  Start();
  EXPECT_TRUE(Trusted(flash));
  EXPECT_FALSE(Trusted(plain));
  EXPECT_FALSE(Trusted(child));
}

TEST_F(OriginTest, ParentRoutesThatComeBackEndWithoutTrust) {
  StandardTable();
  // Two volumes naming each other as parent; one whose HOBs name itself; two
  // whose FV2 HOBs name each other.
  EFI_HANDLE a = AddVolume(DevicePath().Fv(ia::Guid(0xA)).Bytes());
  EFI_HANDLE b = AddVolume(DevicePath().Fv(ia::Guid(0xB)).Bytes(), a);
  // The parent of a can be set only after b exists; this call closes the ring. A search that does
  // not notice where it has been would circle here without end.
  fvs.SetParent(a, b);
  EFI_HANDLE self = AddVolume(DevicePath().Fv(ia::Guid(0xC)).Bytes());
  EFI_HANDLE d = AddVolume(DevicePath().Fv(ia::Guid(0xD)).Bytes());
  EFI_HANDLE e = AddVolume(DevicePath().Fv(ia::Guid(0xE)).Bytes());
  bed.Hobs().Fv3(fvs.Address(self), fvs.Length(self), 0, true, ia::Guid(0xC), kFile);
  bed.Hobs().Fv2(fvs.Address(self), fvs.Length(self), ia::Guid(0xC), kFile);
  bed.Hobs().Fv2(fvs.Address(d), fvs.Length(d), ia::Guid(0xE), kFile);
  bed.Hobs().Fv2(fvs.Address(e), fvs.Length(e), ia::Guid(0xD), kFile);
  bed.PublishHobs();
  Start();
  for (EFI_HANDLE h : {a, b, self, d, e}) {
    EXPECT_FALSE(Trusted(h));
    // Asks the search directly as well as the list, so that both the pass made at startup and a
    // later call are shown to finish.
    EXPECT_FALSE(IsTrustedFvHandle(h));
  }
  // A trusted volume in the loop lends its trust to the others.
  EFI_HANDLE flash = AddVolume(DevicePath().Fv(kFlash).Bytes());
  // Replaces b as the parent of a, so the chain now runs from b to a to flash. The checks use the
  // direct search because a and b were already passed over when the list was filled.
  fvs.SetParent(a, flash);
  EXPECT_TRUE(IsTrustedFvHandle(a));
  EXPECT_TRUE(IsTrustedFvHandle(b));
}

TEST_F(OriginTest, ListFreezesAtReadyToBoot) {
  StandardTable();
  EFI_HANDLE early = AddVolume(DevicePath().Fv(kFlash).Bytes());
  Start();
  // Arrives after Start, so it reaches the list through the arrival event rather than the startup
  // pass.
  EFI_HANDLE before = AddVolume(DevicePath().Fv(kFlash).Fv(kNested).Bytes(), early);
  EXPECT_TRUE(Trusted(early));
  EXPECT_TRUE(Trusted(before));
  // Keep both events now: the driver clears its arrival event field when ready-to-boot is
  // signalled, and the closed state could not be looked up afterwards.
  EFI_EVENT arrival = gImageAuth.FvArrivalEvent;
  EFI_EVENT rtb = gImageAuth.ReadyToBootEvent;
  bed.SignalGroup(gEfiEventReadyToBootGuid);
  EXPECT_TRUE(bed.Event(arrival)->closed);
  EXPECT_TRUE(bed.Event(rtb)->closed);
  EXPECT_EQ(nullptr, gImageAuth.FvArrivalEvent);

  EFI_HANDLE late = AddVolume(DevicePath().Fv(kFlash).Fv(ia::Guid(0x31)).Bytes(), early);
  EXPECT_FALSE(Trusted(late));
  EXPECT_TRUE(IsTrustedFvHandle(late));  // it would have been, had it come in time
  // The origin follows the frozen list, not a new search: the late volume gives unknown although
  // the search above would trust it, while the one that arrived in time still gives firmware.
  EXPECT_EQ(IMAGE_ORIGIN_UNKNOWN, Origin(DevicePath().Fv(kFlash).Fv(ia::Guid(0x31)).FvFile(kFile).Bytes()));
  EXPECT_EQ(IMAGE_ORIGIN_FIRMWARE, Origin(DevicePath().Fv(kFlash).Fv(kNested).FvFile(kFile).Bytes()));
}

TEST_F(OriginTest, TrustedListGrowsByTenAndDropsWhatItCannotHold) {
  StandardTable();
  std::vector<EFI_HANDLE> handles;
  // Ten volumes with the same path still take ten entries, since the list holds handles. That
  // fills the first block exactly, so the next arrival has to enlarge it.
  for (int i = 0; i < 10; ++i) handles.push_back(AddVolume(DevicePath().Fv(kFlash).Bytes()));
  Start();
  EXPECT_EQ(10u, gImageAuth.TrustedFvCount);
  EXPECT_EQ(10u, gImageAuth.TrustedFvCapacity);
  // Fails just the next pool attempt. The eleventh handle is lost but the ten before it must stay,
  // and the following arrival can grow the list to 20.
  bed.Pool().FailAt(bed.Pool().Attempts() + 1);
  EFI_HANDLE dropped = AddVolume(DevicePath().Fv(kFlash).Bytes());
  EXPECT_FALSE(Trusted(dropped));
  EXPECT_EQ(10u, gImageAuth.TrustedFvCount);
  EFI_HANDLE kept = AddVolume(DevicePath().Fv(kFlash).Bytes());
  EXPECT_TRUE(Trusted(kept));
  EXPECT_EQ(20u, gImageAuth.TrustedFvCapacity);
  for (EFI_HANDLE h : handles) EXPECT_TRUE(Trusted(h));
  ExpectOnlyDriverState();
}

TEST_F(OriginTest, NoDescriptorTableTrustsNothing) {
  EFI_HANDLE fv = AddVolume(DevicePath().Fv(kFlash).Bytes());
  EFI_HANDLE child = AddVolume(DevicePath().Fv(kFlash).Fv(kNested).Bytes(), fv);
  Start();
  EXPECT_EQ(0u, gImageAuth.TrustedFvCount);
  EXPECT_FALSE(IsTrustedFvHandle(child));
  EXPECT_EQ(IMAGE_ORIGIN_UNKNOWN, Origin(DevicePath().Fv(kFlash).FvFile(kFile).Bytes()));
  EXPECT_THAT(bed.Pool().Live(), SizeIs(1));  // the registry only
}

TEST_F(OriginTest, FindFvHandleByNameLooksAtTheLastNode) {
  Start();
  DevicePath mapped;
  EFI_HANDLE mm = AddVolume(ia::Append(mapped, ia::MemMap(0x1000, 0x1FFF)).Fv(kNested).Bytes());
  // The name kOther appears here above the last node, so looking it up must find nothing, while
  // kFlash at the end is found.
  AddVolume(DevicePath().Fv(kOther).Fv(kFlash).Bytes());
  // This path has no node before its end and the next has no bytes at all. The search must pass
  // over both without reading a last node that is not there.
  fvs.Add({.path = DevicePath().Bytes()});
  fvs.Add({.path = {}});
  EXPECT_EQ(mm, FindFvHandleByName(kNested));
  EXPECT_EQ(nullptr, FindFvHandleByName(kOther));
  EXPECT_NE(nullptr, FindFvHandleByName(kFlash));
  EXPECT_EQ(nullptr, FindFvHandleByName(kFile));
  ExpectOnlyDriverState();  // the handle buffers were freed
}

// ---------------------------------------------------------------- descriptor table

class DescriptorTableTest : public ia::ImageAuthTest {
 protected:
  std::vector<std::vector<uint8_t>> Loaded() const {
    std::vector<std::vector<uint8_t>> out;
    // Steps by the descriptor size, not the table's stride, because the driver stores the
    // descriptors packed without the 8 filler bytes. The null check covers a load that kept no
    // entries.
    for (const UINT8* d = gImageAuth.FvDescBase; d != nullptr && d < gImageAuth.FvDescEnd; d += gImageAuth.FvDescSize)
      out.emplace_back(d, d + gImageAuth.FvDescSize);
    return out;
  }
  // A table HOB with a chosen HobLength and raw data after the name.
  void RawTable(const std::vector<uint8_t>& data, uint16_t hob_length) {
    // The length is given apart from the data so that a HOB can claim less than it carries. It
    // counts the 8-byte HOB header and the 16-byte name too, so with the 16 bytes of table fields
    // the entries begin at 40.
    std::vector<uint8_t> body = DevicePath::Cat({DevicePath::Guid(gFvDescriptorTableGuid), data});
    bed.Hobs().Raw(EFI_HOB_TYPE_GUID_EXTENSION, body, hob_length);
    bed.PublishHobs();
  }
};

TEST_F(DescriptorTableTest, HobTableIsCopiedAndPublished) {
  std::vector<ia::Desc> descs = {{kFlash, 0x1000, 0x2000, FV_DESCRIPTOR_TRUSTED}, {kOther, 0x9000, 0x100, 0}};
  PublishFvTable(descs);
  LoadFvDescriptorTable();
  auto loaded = Loaded();
  ASSERT_THAT(loaded, SizeIs(2));
  EXPECT_EQ(40u, gImageAuth.FvDescSize);
  std::vector<uint8_t> data = ia::FvTableData(descs);
  // Skips 16 bytes of table fields and 8 of filler; the 40-byte descriptor then ends at 16 + 48.
  // The second entry starts one stride later, so its descriptor covers bytes 72 to 111.
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 16 + 8, data.begin() + 16 + 48), loaded[0]);
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 16 + 48 + 8, data.begin() + 16 + 96), loaded[1]);

  auto* published = static_cast<const uint8_t*>(bed.ConfigTable(gFvDescriptorTableGuid));
  ASSERT_NE(nullptr, published);
  const tb::Allocation* a = bed.Pool().Find(published);
  ASSERT_NE(nullptr, a);
  // The published copy must outlast boot services, so it needs runtime memory; the driver's own
  // array is needed only during boot.
  EXPECT_EQ(EfiRuntimeServicesData, a->type);
  const auto* hob = reinterpret_cast<const uint8_t*>(FindGuidHob(gFvDescriptorTableGuid));
  // Bytes 2 and 3 of a HOB hold its length, low byte first. The published block is the whole HOB,
  // header included, so that readers find the same layout in either place.
  ASSERT_EQ(static_cast<uint64_t>(hob[2] | hob[3] << 8), a->size);
  EXPECT_EQ(0, memcmp(hob, published, a->size));
  EXPECT_EQ(EfiBootServicesData, bed.Pool().Find(gImageAuth.FvDescBase)->type);
}

TEST_F(DescriptorTableTest, ConfigurationTableComesFirstAndIsNotRepublished) {
  PublishFvTable({{kOther, 0x9000, 0x100, 0}});
  // The same layout as a configuration table, with different contents.
  std::vector<uint8_t> table = DevicePath::Cat({{4, 0, 0, 0, 0, 0, 0, 0},
                                                DevicePath::Guid(gFvDescriptorTableGuid),
                                                ia::FvTableData({{kFlash, 1, 2, FV_DESCRIPTOR_TRUSTED}})});
  // The length is 8 + 16 + 16 + 48 = 88, which fits the low byte. A table with more entries could
  // pass 255 and would need table[3] as well.
  table[2] = static_cast<uint8_t>(table.size());
  bed.BootServices()->InstallConfigurationTable(&gFvDescriptorTableGuid, table.data());
  LoadFvDescriptorTable();
  auto loaded = Loaded();
  ASSERT_THAT(loaded, SizeIs(1));
  // The HOB names kOther and the configuration table kFlash, so the name loaded shows which source
  // was used.
  EXPECT_EQ(0, memcmp(loaded[0].data(), &kFlash, 16));
  EXPECT_EQ(table.data(), bed.ConfigTable(gFvDescriptorTableGuid));
  // The one live block is the descriptor array; a second would mean the table had been copied for
  // publishing again.
  EXPECT_THAT(bed.Pool().Live(), SizeIs(1));
}

TEST_F(DescriptorTableTest, ConfigurationTableShorterThanItsHeaderGivesNoEntries) {
  // 24 bytes and nothing behind them: the size and stride fields are not there.
  std::vector<uint8_t> table = DevicePath::Cat({{4, 0, 24, 0, 0, 0, 0, 0}, DevicePath::Guid(gFvDescriptorTableGuid)});
  bed.BootServices()->InstallConfigurationTable(&gFvDescriptorTableGuid, table.data());
  LoadFvDescriptorTable();
  EXPECT_EQ(nullptr, gImageAuth.FvDescBase);
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

TEST_F(DescriptorTableTest, ShortOrOverrunningTablesKeepOnlyWholeEntries) {
  const std::vector<ia::Desc> three = {{ia::Guid(1), 1, 1, 0}, {ia::Guid(2), 2, 2, 0}, {ia::Guid(3), 3, 3, 0}};
  // An entry counts when its whole stride and its whole descriptor both fit. With stride 64, 176
  // bytes give two entries although a third descriptor would fit. With stride 16, 48 bytes hold
  // three strides but one descriptor, since the second would end at 16 + 8 + 40 = 64. Descriptors
  // under 40 bytes and a stride of 0 give no entries.
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    uint16_t hob_length;
    size_t entries;
    bool published;
  } cases[] = {
      {"whole", ia::FvTableData(three), 40 + 3 * 48, 3, true},
      {"last entry cut", ia::FvTableData(three), 40 + 2 * 48 + 47, 2, true},
      // The stride leaves room for one more entry's start but not its descriptor.
      // Room for a third descriptor but not for its whole stride: the count decides.
      {"stride past descriptor", ia::FvTableData(three, 40, 64), 40 + 2 * 64 + 48, 2, true},
      {"header only", ia::FvTableData({}), 40, 0, true},
      {"below header", ia::FvTableData(three), 32, 0, true},
      {"descriptor too small", ia::FvTableData(three, 32, 48), 40 + 3 * 48, 0, true},
      {"stride 0", ia::FvTableData(three, 40, 0), 40 + 3 * 48, 0, true},
      {"wide descriptor", ia::FvTableData(three, 44, 56), 40 + 3 * 56, 3, true},
      {"overlapping entries", ia::FvTableData(three, 40, 16), 40 + 48, 1, true},
  };
  for (const Case& c : cases) {
    // Four things carry over between cases: the loaded array, the HOBs, the cached HOB list
    // pointer and the published table. Installing a null table removes the last; left in place, it
    // would be read before the new HOB.
    gImageAuth = {};
    bed.Hobs() = tb::HobBuilder();
    gService.HobList = nullptr;
    bed.BootServices()->InstallConfigurationTable(&gFvDescriptorTableGuid, nullptr);
    std::vector<uint8_t> data = c.data;
    data.resize(std::max<size_t>(data.size(), c.hob_length), 0);  // bytes past HobLength exist but do not count
    RawTable(data, c.hob_length);
    LoadFvDescriptorTable();
    EXPECT_THAT(Loaded(), SizeIs(c.entries)) << c.what;
    // Publishing does not depend on the entry count: even a table that yields no entries is passed
    // on.
    EXPECT_EQ(c.published, bed.ConfigTable(gFvDescriptorTableGuid) != nullptr) << c.what;
  }
}

TEST_F(DescriptorTableTest, NoPoolLeavesTheArrayEmptyAndPublishesNothing) {
  PublishFvTable({{kFlash, 0x1000, 0x2000, FV_DESCRIPTOR_TRUSTED}});
  // One attempt fails and later ones would succeed, so the two null results show that the loader
  // gives up on both the array and the published copy.
  bed.Pool().FailAt(bed.Pool().Attempts() + 1);
  LoadFvDescriptorTable();
  EXPECT_EQ(nullptr, gImageAuth.FvDescBase);
  EXPECT_EQ(nullptr, bed.ConfigTable(gFvDescriptorTableGuid));
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

}  // namespace
