#include "image_auth/exec_info.h"

#include "lib/base/mem.h"
#include "lib/devpath/devpath.h"
#include "lib/service/service.h"

namespace {

constexpr UINTN kListHeader = sizeof(EFI_SIGNATURE_LIST);
constexpr UINTN kRecordHeader = sizeof(EFI_IMAGE_EXECUTION_INFO);

UINTN NameBytes(const CHAR16* Name) {
  if (Name == nullptr) return sizeof(CHAR16);
  UINTN n = 0;
  while (Name[n] != 0) ++n;
  return (n + 1) * sizeof(CHAR16);
}

// The loose size of a device path, read no further than Limit bytes; Limit + 1
// when the path does not end in time. The walk stops before a node shorter
// than its own header (stepping 1 to 3 bytes would take a length from inside
// that node and run far past the path) and before a node of type 0, which is
// no node; the path is cut there (*Cut set, when asked).
UINTN StoredPathSize(const UINT8* Path, UINTN Limit, BOOLEAN* Cut = nullptr) {
  const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path);
  DEVPATH_WALK walk = DevPathWalk(path, Limit);
  while (DevPathWalkNext(&walk) && walk.Node->Type != 0) {
  }
  UINTN off = DevPathWalkOffset(walk, path);
  if (walk.Step == kDevPathStepEnd) return off + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  BOOLEAN header = walk.Room >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
  if (walk.Step == kDevPathStepShort || (header && walk.Node->Type == 0)) {
    if (Cut != nullptr) *Cut = TRUE;
    return off;
  }
  return Limit + 1;
}

// A record repeats the new one when it names the same image with the same
// first signature entry; action and device path do not matter.
BOOLEAN IsRepeat(const UINT8* Record, UINT32 InfoSize, const CHAR16* Name, UINTN NameSize, const UINT8* Signature,
                 UINTN SignatureSize) {
  if (InfoSize < kRecordHeader) return FALSE;
  UINTN avail = InfoSize - kRecordHeader;
  const UINT8* p = Record + kRecordHeader;
  if (avail < NameSize || CompareBytes(p, Name, NameSize) != 0) return FALSE;
  p += NameSize;
  avail -= NameSize;
  UINTN path = StoredPathSize(p, avail);
  if (path > avail) return FALSE;
  p += path;
  avail -= path;

  if (avail < kListHeader || SignatureSize < kListHeader) return FALSE;
  if (!GuidEqual(p, Signature)) return FALSE;
  UINT32 entry = ReadLe32(Signature + offsetof(EFI_SIGNATURE_LIST, SignatureSize));
  if (ReadLe32(p + offsetof(EFI_SIGNATURE_LIST, SignatureSize)) != entry) return FALSE;
  UINT64 theirs = kListHeader + static_cast<UINT64>(ReadLe32(p + offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize)));
  UINT64 ours =
      kListHeader + static_cast<UINT64>(ReadLe32(Signature + offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize)));
  if (theirs + entry > avail || ours + entry > SignatureSize) return FALSE;
  return CompareBytes(p + theirs, Signature + ours, entry) == 0;
}

}  // namespace

EFI_STATUS BuildSignatureList(const VOID* Data, UINTN DataSize, const EFI_GUID& SignatureType,
                              EFI_SIGNATURE_LIST** List, UINTN* ListSize) {
  *List = nullptr;
  *ListSize = 0;
  // The list's size fields are 32 bits wide.
  if (DataSize > 0xFFFFFFFFu - kListHeader - sizeof(EFI_SIGNATURE_DATA)) return EFI_OUT_OF_RESOURCES;
  UINTN size = kListHeader + sizeof(EFI_SIGNATURE_DATA) + DataSize;
  auto* bytes = static_cast<UINT8*>(PoolAllocZero(size));
  if (bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyBytes(bytes, &SignatureType, sizeof(EFI_GUID));
  WriteLe32(bytes + offsetof(EFI_SIGNATURE_LIST, SignatureListSize), static_cast<UINT32>(size));
  WriteLe32(bytes + offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize), 0);
  WriteLe32(bytes + offsetof(EFI_SIGNATURE_LIST, SignatureSize),
            static_cast<UINT32>(sizeof(EFI_SIGNATURE_DATA) + DataSize));
  if (DataSize != 0) CopyBytes(bytes + kListHeader + sizeof(EFI_SIGNATURE_DATA), Data, DataSize);
  *List = reinterpret_cast<EFI_SIGNATURE_LIST*>(bytes);
  *ListSize = size;
  return EFI_SUCCESS;
}

void AddImageExecutionInfo(UINT32 Action, const CHAR16* Name, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                           const EFI_SIGNATURE_LIST* Signature, UINTN SignatureSize) {
  if (DevicePath == nullptr) return;
  UINTN nameSize = NameBytes(Name);
  // A path cut at a short node is stored with an end node of its own, so the
  // table the OS reads holds only well-formed paths.
  BOOLEAN cut = FALSE;
  UINTN pathCopy = StoredPathSize(reinterpret_cast<const UINT8*>(DevicePath), ~static_cast<UINTN>(0) >> 1, &cut);
  UINTN pathSize = pathCopy + (cut ? sizeof(EFI_DEVICE_PATH_PROTOCOL) : 0);
  const auto* sig = reinterpret_cast<const UINT8*>(Signature);
  if (sig == nullptr) SignatureSize = 0;

  VOID* found = nullptr;
  const UINT8* old = nullptr;
  UINT64 count = 0;
  UINT64 oldSize = sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
  if (!EFI_ERROR(FindConfigTable(gEfiImageSecurityDatabaseGuid, &found)) && found != nullptr) {
    old = static_cast<const UINT8*>(found);
    count = ReadLe64(old);
    for (UINT64 i = 0; i < count; ++i) {
      const UINT8* record = old + oldSize;
      UINT32 infoSize = ReadLe32(record + offsetof(EFI_IMAGE_EXECUTION_INFO, InfoSize));
      if (Name != nullptr && sig != nullptr && IsRepeat(record, infoSize, Name, nameSize, sig, SignatureSize)) {
        return;
      }
      oldSize += infoSize;
    }
  }

  UINT64 infoSize = kRecordHeader + nameSize + pathSize + SignatureSize;
  if (infoSize > 0xFFFFFFFFu || oldSize + infoSize < oldSize) return;
  VOID* fresh = nullptr;
  if (EFI_ERROR(gService.BootServices->AllocatePool(EfiRuntimeServicesData, oldSize + infoSize, &fresh)) ||
      fresh == nullptr) {
    return;
  }
  auto* table = static_cast<UINT8*>(fresh);
  if (old != nullptr) CopyBytes(table, old, oldSize);
  WriteLe64(table, (old != nullptr ? count : 0) + 1);

  UINT8* p = table + oldSize;
  WriteLe32(p + offsetof(EFI_IMAGE_EXECUTION_INFO, Action), Action);
  WriteLe32(p + offsetof(EFI_IMAGE_EXECUTION_INFO, InfoSize), static_cast<UINT32>(infoSize));
  p += kRecordHeader;
  if (Name != nullptr) {
    CopyBytes(p, Name, nameSize);
  } else {
    WriteLe16(p, 0);
  }
  p += nameSize;
  CopyBytes(p, DevicePath, pathCopy);
  if (cut) {
    p[pathCopy] = END_DEVICE_PATH_TYPE;
    p[pathCopy + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    WriteLe16(p + pathCopy + 2, sizeof(EFI_DEVICE_PATH_PROTOCOL));
  }
  p += pathSize;
  if (SignatureSize != 0) CopyBytes(p, sig, SignatureSize);

  gService.BootServices->InstallConfigurationTable(&gEfiImageSecurityDatabaseGuid, table);
  if (old != nullptr) PoolFree(const_cast<UINT8*>(old));
}

void AddCertificateListInfo(const UINT8* CertList, UINTN CertListSize, UINT32 Action, const CHAR16* Name,
                            const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  constexpr UINTN kRecord = 12;  // UINT32 size, UINT64 address
  if (CertList == nullptr || CertListSize == 0) return;
  UINTN count = CertList[0];
  for (UINTN i = 0; i < count && 1 + (i + 1) * kRecord <= CertListSize; ++i) {
    const UINT8* record = CertList + 1 + i * kRecord;
    UINT32 size = ReadLe32(record);
    const auto* cert = reinterpret_cast<const VOID*>(static_cast<UINTN>(ReadLe64(record + 4)));
    EFI_SIGNATURE_LIST* list = nullptr;
    UINTN listSize = 0;
    if (EFI_ERROR(BuildSignatureList(cert, size, gEfiCertX509Guid, &list, &listSize))) continue;
    AddImageExecutionInfo(Action, Name, DevicePath, list, listSize);
    PoolFree(list);
  }
}
