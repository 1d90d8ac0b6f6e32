// Where an image comes from, judged by its device path and the protocols
// along it, and the two sources of trust behind the "firmware" answer: the
// descriptor table of the earlier boot phase and the trusted-volume list.
#include "image_auth/image_auth.h"
#include "lib/base/mem.h"
#include "lib/devpath/devpath.h"
#include "lib/service/service.h"
#include "platform/fv_descriptor_table.h"
#include "uefi/guids.h"
#include "uefi/protocols/block_io2.h"
#include "uefi/protocols/firmware_volume2.h"
#include "uefi/protocols/firmware_volume_block2.h"
#include "uefi/protocols/load_file.h"
#include "uefi/protocols/pci_io.h"

namespace {

typedef const EFI_DEVICE_PATH_PROTOCOL* NODE;

// ---------------------------------------------------------------- nodes

// Paths here come unvalidated and without a size: every walk is a
// DEVPATH_WALK, which a node shorter than its own header ends.
UINT16 NodeLength(NODE N) { return DevPathNodeLength(N); }
bool NodeIs(NODE N, UINT8 Type, UINT8 Sub) { return DevPathNodeIs(N, Type, Sub) != FALSE; }
// Whether the node after the one the walk stands at is the end node.
bool EndsAfter(DEVPATH_WALK W) {
  (void)DevPathWalkNext(&W);
  return W.Step == kDevPathStepEnd;
}
// The GUID of a firmware-volume or vendor node, or null when the node is too
// short to hold one.
const UINT8* NodeGuid(NODE N) {
  return NodeLength(N) >= sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID) ? reinterpret_cast<const UINT8*>(N) + 4
                                                                              : nullptr;
}

constexpr UINTN kMemMapStartOffset = 8;  // after the header and the memory type
constexpr UINT16 kFwLoadFileNodeLength = 20;

EFI_DEVICE_PATH_PROTOCOL* HandlePath(EFI_HANDLE H) {
  VOID* p = nullptr;
  if (EFI_ERROR(gService.BootServices->HandleProtocol(H, &gEfiDevicePathProtocolGuid, &p))) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(p);
}

// ---------------------------------------------------------------- descriptors

// The descriptor that vouches for a node: by volume name for a firmware-volume
// node, by address range for a memory-mapped node.
const UINT8* DescriptorForNode(NODE N) {
  const IMAGE_AUTH_STATE& s = gImageAuth;
  if (s.FvDescBase == nullptr || s.FvDescSize == 0) return nullptr;
  const bool byName = NodeIs(N, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP);
  const bool byAddress = NodeIs(N, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP);
  if (!byName && !byAddress) return nullptr;
  const UINT8* name = NodeGuid(N);
  if (byName && name == nullptr) return nullptr;
  if (byAddress && NodeLength(N) < kMemMapStartOffset + sizeof(UINT64)) return nullptr;
  UINT64 start = byAddress ? ReadLe64(reinterpret_cast<const UINT8*>(N) + kMemMapStartOffset) : 0;
  for (const UINT8* d = s.FvDescBase; d + s.FvDescSize <= s.FvDescEnd; d += s.FvDescSize) {
    if (byName) {
      if (GuidEqual(d + offsetof(FV_DESCRIPTOR, Name), name)) return d;
    } else {
      UINT64 base = ReadLe64(d + offsetof(FV_DESCRIPTOR, BaseAddress));
      UINT64 size = ReadLe32(d + offsetof(FV_DESCRIPTOR, Size));
      // Base + Size is the first byte past the volume; written so that a
      // base near the top cannot wrap.
      if (start >= base && start - base < size) return d;
    }
  }
  return nullptr;
}

bool InTrustedList(EFI_HANDLE H) {
  for (UINTN i = 0; i < gImageAuth.TrustedFvCount; ++i)
    if (gImageAuth.TrustedFv[i] == H) return true;
  return false;
}

// The volumes under examination, innermost first: a parent route that comes
// back to one of them ends without trust.
struct FV_VISIT {
  EFI_HANDLE Handle;
  const FV_VISIT* Outer;
};

BOOLEAN IsTrustedFv(EFI_HANDLE H, const FV_VISIT* Outer);

BOOLEAN ParentTrusted(EFI_HANDLE Parent, const FV_VISIT* Visit) {
  for (const FV_VISIT* v = Visit; v != nullptr; v = v->Outer)
    if (v->Handle == Parent) return FALSE;
  return IsTrustedFv(Parent, Visit);
}

// The present volume named by the first HOB of the type (FV2 or FV3, which
// share their first fields) that records a volume at Address of Length bytes.
EFI_HANDLE ParentByHob(UINT16 Type, UINT64 Address, UINT64 Length) {
  static_assert(offsetof(EFI_HOB_FIRMWARE_VOLUME2, BaseAddress) == offsetof(EFI_HOB_FIRMWARE_VOLUME3, BaseAddress));
  static_assert(offsetof(EFI_HOB_FIRMWARE_VOLUME2, Length) == offsetof(EFI_HOB_FIRMWARE_VOLUME3, Length));
  const bool fv3 = Type == EFI_HOB_TYPE_FV3;
  const UINTN minLength = fv3 ? sizeof(EFI_HOB_FIRMWARE_VOLUME3) : sizeof(EFI_HOB_FIRMWARE_VOLUME2);
  const UINTN nameAt = fv3 ? offsetof(EFI_HOB_FIRMWARE_VOLUME3, FvName) : offsetof(EFI_HOB_FIRMWARE_VOLUME2, FvName);
  for (auto* hob = static_cast<const UINT8*>(FindHobByType(Type, GetHobListPtr())); hob != nullptr;
       hob = static_cast<const UINT8*>(FindHobByType(Type, hob + ReadLe16(hob + 2)))) {
    if (ReadLe16(hob + 2) < minLength) continue;
    if (ReadLe64(hob + offsetof(EFI_HOB_FIRMWARE_VOLUME2, BaseAddress)) != Address ||
        ReadLe64(hob + offsetof(EFI_HOB_FIRMWARE_VOLUME2, Length)) != Length ||
        (fv3 && hob[offsetof(EFI_HOB_FIRMWARE_VOLUME3, ExtractedFv)] == 0))
      continue;
    EFI_GUID name;
    CopyBytes(&name, hob + nameAt, sizeof name);
    if (EFI_HANDLE parent = FindFvHandleByName(name)) return parent;
  }
  return nullptr;
}

BOOLEAN IsTrustedFv(EFI_HANDLE H, const FV_VISIT* Outer) {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  if (InTrustedList(H)) return TRUE;
  const FV_VISIT visit = {H, Outer};
  NODE path = HandlePath(H);
  if (path == nullptr) return FALSE;

  // The descriptor of the volume's own path decides first.
  if (path->Type != END_DEVICE_PATH_TYPE) {
    const UINT8* last = nullptr;
    DEVPATH_WALK w = DevPathWalk(path);
    while (DevPathWalkNext(&w) && w.Node->Type != END_DEVICE_PATH_TYPE) {
      last = DescriptorForNode(w.Node);
      if (last != nullptr && (ReadLe32(last + offsetof(FV_DESCRIPTOR, Attributes)) & FV_DESCRIPTOR_TRUSTED) != 0)
        return TRUE;
    }
    if (last != nullptr) return FALSE;
  }

  // Otherwise trust flows from the volume this one was extracted from.
  VOID* p = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(H, &gEfiFirmwareVolumeBlock2ProtocolGuid, &p))) return FALSE;
  auto* fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(p);
  if (fvb->ParentHandle != nullptr) return ParentTrusted(fvb->ParentHandle, &visit);
  EFI_PHYSICAL_ADDRESS address = 0;
  if (EFI_ERROR(fvb->GetPhysicalAddress(fvb, &address))) return FALSE;
  // DXE runs identity-mapped: the volume header is readable at its physical address.
  const auto* header = reinterpret_cast<const UINT8*>(address);  // NOLINT(performance-no-int-to-ptr)
  const UINT64 fvLength = ReadLe64(header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));

  // Extracted volumes (FV3) first, then the FV2 records of the earlier phase.
  if (EFI_HANDLE parent = ParentByHob(EFI_HOB_TYPE_FV3, address, fvLength)) return ParentTrusted(parent, &visit);
  if (EFI_HANDLE parent = ParentByHob(EFI_HOB_TYPE_FV2, address, fvLength)) return ParentTrusted(parent, &visit);
  return FALSE;
}

// ---------------------------------------------------------------- classifiers

// At stands at the deciding node, a kDevPathStepNode of Path.
typedef IMAGE_ORIGIN (*ORIGIN_CLASSIFIER)(NODE Path, const DEVPATH_WALK& At);

IMAGE_ORIGIN ClassifyFvFile(NODE Path, const DEVPATH_WALK& At) {
  NODE rest = Path;
  EFI_HANDLE fv = nullptr;
  if (FindProtocolOnPath(&rest, gEfiFirmwareVolume2ProtocolGuid, &fv) == nullptr) return IMAGE_ORIGIN_UNKNOWN;
  // Nested volume nodes below the one found are stepped over.
  DEVPATH_WALK f = At;
  while (DevPathWalkNext(&f) && NodeIs(f.Node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) {
  }
  if (f.Step != kDevPathStepNode || f.Node != rest || !NodeIs(f.Node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) ||
      !EndsAfter(f))
    return IMAGE_ORIGIN_UNKNOWN;
  return InTrustedList(fv) ? IMAGE_ORIGIN_FIRMWARE : IMAGE_ORIGIN_UNKNOWN;
}

IMAGE_ORIGIN ClassifyPciRom(NODE Path, const DEVPATH_WALK& At) {
  NODE rest = Path;
  auto* pci = static_cast<EFI_PCI_IO_PROTOCOL*>(FindProtocolOnPath(&rest, gEfiPciIoProtocolGuid, nullptr));
  if (pci == nullptr) return IMAGE_ORIGIN_UNKNOWN;
  if (rest != At.Node || !EndsAfter(At)) return IMAGE_ORIGIN_UNKNOWN;
  UINT64 attributes = 0;
  if (EFI_ERROR(pci->Attributes(pci, EfiPciIoAttributeOperationGet, 0, &attributes))) return IMAGE_ORIGIN_UNKNOWN;
  return (attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) != 0 ? IMAGE_ORIGIN_FIRMWARE : IMAGE_ORIGIN_OPTION_ROM;
}

IMAGE_ORIGIN ClassifyMemoryMapped(NODE Path, const DEVPATH_WALK& At) {
  IMAGE_ORIGIN origin = ClassifyPciRom(Path, At);
  return origin != IMAGE_ORIGIN_UNKNOWN ? origin : ClassifyFvFile(Path, At);
}

IMAGE_ORIGIN MediaOrigin(const EFI_BLOCK_IO_MEDIA* Media) {
  if (Media == nullptr) return IMAGE_ORIGIN_UNKNOWN;
  return Media->RemovableMedia ? IMAGE_ORIGIN_REMOVABLE_MEDIA : IMAGE_ORIGIN_FIXED_MEDIA;
}

IMAGE_ORIGIN ClassifyMedia(NODE Path, const DEVPATH_WALK& At) {
  NODE rest = Path;
  if (auto* bio = static_cast<EFI_BLOCK_IO_PROTOCOL*>(FindProtocolOnPath(&rest, gEfiBlockIoProtocolGuid, nullptr)))
    return MediaOrigin(bio->Media);
  rest = Path;
  if (auto* bio2 = static_cast<EFI_BLOCK_IO2_PROTOCOL*>(FindProtocolOnPath(&rest, gEfiBlockIo2ProtocolGuid, nullptr)))
    return MediaOrigin(bio2->Media);
  return IMAGE_ORIGIN_UNKNOWN;
}

IMAGE_ORIGIN ClassifyFwLoadFile(NODE Path, const DEVPATH_WALK& At) {
  NODE node = At.Node;
  if (node != Path || NodeLength(node) != kFwLoadFileNodeLength || !GuidEqual(NodeGuid(node), &gFwLoadFileMediaGuid))
    return IMAGE_ORIGIN_UNKNOWN;
  NODE rest = Path;
  if (FindProtocolOnPath(&rest, gEfiLoadFileProtocolGuid, nullptr) == nullptr) return IMAGE_ORIGIN_UNKNOWN;
  DEVPATH_WALK after = At;
  (void)DevPathWalkNext(&after);
  if (rest != after.Node) return IMAGE_ORIGIN_UNKNOWN;
  if (after.Step == kDevPathStepNode && NodeIs(after.Node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP))
    DevPathWalkNext(&after);
  return after.Step == kDevPathStepEnd ? IMAGE_ORIGIN_FIRMWARE : IMAGE_ORIGIN_UNKNOWN;
}

IMAGE_ORIGIN ClassifyNetwork(NODE Path, const DEVPATH_WALK& At) { return IMAGE_ORIGIN_REMOVABLE_MEDIA; }

struct ORIGIN_NODE {
  UINT8 Type;
  UINT8 SubType;
  ORIGIN_CLASSIFIER Classifier;
};

constexpr UINT8 kMsgMacAddrDp = 11;

// Searched in this order; the first node of a path with an entry decides.
constexpr ORIGIN_NODE ORIGIN_NODE_TABLE[] = {
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, ClassifyFvFile},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, ClassifyMemoryMapped},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, ClassifyPciRom},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, ClassifyMedia},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, ClassifyFwLoadFile},
    {MESSAGING_DEVICE_PATH, kMsgMacAddrDp, ClassifyNetwork},
    {0, 0, nullptr},
};

// Keeps only the entries of a descriptor table that lie wholly inside the
// HOB; a header or descriptor too short to read gives none.
UINTN UsableEntries(UINTN HobLength, UINT32 DescriptorSize, UINT32 Stride) {
  if (HobLength < sizeof(FV_DESCRIPTOR_TABLE_HEADER) || DescriptorSize < sizeof(FV_DESCRIPTOR) || Stride == 0) return 0;
  const UINT64 room = HobLength - sizeof(FV_DESCRIPTOR_TABLE_HEADER);
  const UINT64 entry = kFvEntryHeaderSize + static_cast<UINT64>(DescriptorSize);
  if (entry > room) return 0;
  const UINT64 counted = room / Stride;
  const UINT64 whole = (room - entry) / Stride + 1;
  return static_cast<UINTN>(counted < whole ? counted : whole);
}

}  // namespace

// ---------------------------------------------------------------- interfaces

VOID* FindProtocolOnPath(const EFI_DEVICE_PATH_PROTOCOL** Path, const EFI_GUID& Protocol, EFI_HANDLE* Handle) {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  auto* rest = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(*Path);
  EFI_HANDLE h = nullptr;
  if (EFI_ERROR(bs->LocateDevicePath(&Protocol, &rest, &h))) return nullptr;
  VOID* iface = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(h, &Protocol, &iface))) return nullptr;
  *Path = rest;
  if (Handle != nullptr) *Handle = h;
  return iface;
}

IMAGE_ORIGIN GetImageOrigin(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  DEVPATH_WALK w = DevPathWalk(Path);
  while (DevPathWalkNext(&w)) {
    for (const ORIGIN_NODE* e = ORIGIN_NODE_TABLE; e->Classifier != nullptr; ++e)
      if (NodeIs(w.Node, e->Type, e->SubType)) return e->Classifier(Path, w);
  }
  return IMAGE_ORIGIN_UNKNOWN;
}

BOOLEAN IsTrustedFvHandle(EFI_HANDLE Handle) { return IsTrustedFv(Handle, nullptr); }

EFI_HANDLE FindFvHandleByName(const EFI_GUID& Name) {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &count, &handles)))
    return nullptr;
  EFI_HANDLE found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; ++i) {
    NODE path = HandlePath(handles[i]);
    if (path == nullptr || path->Type == END_DEVICE_PATH_TYPE) continue;
    NODE last = path;
    DEVPATH_WALK w = DevPathWalk(path);
    (void)DevPathWalkNext(&w);  // the first node, already in last
    while (DevPathWalkNext(&w) && w.Node->Type != END_DEVICE_PATH_TYPE) last = w.Node;
    const UINT8* name = NodeGuid(last);
    if (NodeIs(last, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP) && name != nullptr && GuidEqual(name, &Name))
      found = handles[i];
  }
  bs->FreePool(handles);
  return found;
}

void LoadFvDescriptorTable() {
  VOID* table = nullptr;
  bool fromHob = false;
  if (EFI_ERROR(FindConfigTable(gFvDescriptorTableGuid, &table)) || table == nullptr) {
    table = FindGuidHob(gFvDescriptorTableGuid);
    if (table == nullptr) return;
    fromHob = true;
  }
  const auto* t = static_cast<const UINT8*>(table);
  const UINT16 hobLength = ReadLe16(t + offsetof(FV_DESCRIPTOR_TABLE_HEADER, Header.HobLength));
  // A table too short for its own header has no fields to read.
  const bool hasHeader = hobLength >= sizeof(FV_DESCRIPTOR_TABLE_HEADER);
  const UINT32 size = hasHeader ? ReadLe32(t + offsetof(FV_DESCRIPTOR_TABLE_HEADER, DescriptorSize)) : 0;
  const UINT32 stride = hasHeader ? ReadLe32(t + offsetof(FV_DESCRIPTOR_TABLE_HEADER, EntryStride)) : 0;
  const UINTN entries = UsableEntries(hobLength, size, stride);
  if (entries != 0) {
    auto* copy = static_cast<UINT8*>(PoolAlloc(entries * size));
    if (copy == nullptr) return;
    for (UINTN i = 0; i < entries; ++i)
      CopyBytes(copy + i * size, t + sizeof(FV_DESCRIPTOR_TABLE_HEADER) + i * stride + kFvEntryHeaderSize, size);
    gImageAuth.FvDescBase = copy;
    gImageAuth.FvDescEnd = copy + entries * size;
    gImageAuth.FvDescSize = size;
  }
  // Later phases find the table where the first look-up went.
  if (fromHob) {
    VOID* published = PoolAllocCopy(EfiRuntimeServicesData, hobLength, table);
    if (published != nullptr)
      (void)gService.BootServices->InstallConfigurationTable(&gFvDescriptorTableGuid, published);
  }
}

void StartFvTracker() {
  (void)gService.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FvReadyToBootNotify, nullptr,
                                             &gEfiEventReadyToBootGuid, &gImageAuth.ReadyToBootEvent);
  gImageAuth.FvArrivalEvent =
      WatchProtocol(gEfiFirmwareVolume2ProtocolGuid, FvArrivalNotify, &gImageAuth.FvArrivalRegistration);
}

VOID EFIAPI FvArrivalNotify(EFI_EVENT Event, VOID* Context) {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  IMAGE_AUTH_STATE& s = gImageAuth;
  for (;;) {
    EFI_HANDLE h = nullptr;
    UINTN size = sizeof h;
    if (EFI_ERROR(bs->LocateHandle(ByRegisterNotify, nullptr, s.FvArrivalRegistration, &size, &h))) return;
    if (!IsTrustedFvHandle(h)) continue;
    constexpr UINTN kGrowth = 10;
    // Without room this volume stays untrusted; earlier ones keep their place.
    if (!PoolArrayReserve(&s.TrustedFv, s.TrustedFvCount, &s.TrustedFvCapacity, kGrowth)) continue;
    // The count rises only after the handle is in place.
    s.TrustedFv[s.TrustedFvCount] = h;
    ++s.TrustedFvCount;
  }
}

VOID EFIAPI FvReadyToBootNotify(EFI_EVENT Event, VOID* Context) {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  // From here the trusted list is frozen: volumes that appear later are not
  // the platform's own.
  if (gImageAuth.FvArrivalEvent != nullptr) {
    (void)bs->CloseEvent(gImageAuth.FvArrivalEvent);
    gImageAuth.FvArrivalEvent = nullptr;
  }
  (void)bs->CloseEvent(Event);
  if (gImageAuth.ReadyToBootEvent == Event) gImageAuth.ReadyToBootEvent = nullptr;
}
