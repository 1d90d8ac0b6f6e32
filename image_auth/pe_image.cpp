#include "image_auth/pe_image.h"

#include "image_auth/image_hash.h"
#include "lib/base/mem.h"
#include "uefi/pe.h"

namespace {

constexpr UINT32 kTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);
constexpr UINT32 kSectionHeaderSize = sizeof(IMAGE_SECTION_HEADER);
constexpr UINT32 kDebugEntrySize = sizeof(IMAGE_DEBUG_DIRECTORY);
constexpr UINT32 kOptionalHeaderAt = offsetof(IMAGE_NT_HEADERS64, OptionalHeader);
constexpr UINT64 kMax32 = 0xFFFFFFFFULL;

// One read through the caller's callback. A short read is a failed read: it
// returns EFI_UNSUPPORTED even when the callback claimed success.
EFI_STATUS ReadAt(PE_IMAGE_INFO* Info, UINT64 Offset, UINTN Size, VOID* Buffer) {
  UINTN Count = Size;
  EFI_STATUS Status = Info->ReadCallback(Info->Handle, Offset, &Count, Buffer);
  if (EFI_ERROR(Status) || Count != Size) {
    Info->ErrorCode = PE_INFO_ERROR_READ;
    return Count == Size ? Status : EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// Proves the file reaches Offset.
EFI_STATUS Probe(PE_IMAGE_INFO* Info, UINT64 Offset) {
  UINT8 Byte;
  return ReadAt(Info, Offset, 1, &Byte);
}

EFI_STATUS Inconsistent(PE_IMAGE_INFO* Info) {
  Info->ErrorCode = PE_INFO_ERROR_INCONSISTENT;
  return EFI_UNSUPPORTED;
}

EFI_STATUS BadFormat(PE_IMAGE_INFO* Info) {
  Info->ErrorCode = PE_INFO_ERROR_FORMAT;
  return EFI_UNSUPPORTED;
}

BOOLEAN IsSupportedMachine(UINT16 Machine) {
  return Machine == IMAGE_FILE_MACHINE_AMD64 || Machine == IMAGE_FILE_MACHINE_EBC ||
         Machine == IMAGE_FILE_MACHINE_I386 || Machine == IMAGE_FILE_MACHINE_ARM64;
}

// Optional-header layout of a PE32 or PE32+ image.
struct OPTIONAL_LAYOUT {
  UINT32 FixedSize;  // bytes before the data directories
  UINT32 ImageBase;
  BOOLEAN WideImageBase;
};

OPTIONAL_LAYOUT LayoutOf(UINT16 Magic) {
  if (Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    return {kImageOptionalHeader32FixedSize, offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase), FALSE};
  }
  return {kImageOptionalHeader64FixedSize, offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase), TRUE};
}

// Offsets in the 264 header bytes; the fields the two optional headers share
// sit at the same place in both.
constexpr UINT32 kMachineAt = 4 + offsetof(IMAGE_FILE_HEADER, Machine);
constexpr UINT32 kNumberOfSectionsAt = 4 + offsetof(IMAGE_FILE_HEADER, NumberOfSections);
constexpr UINT32 kSizeOfOptionalHeaderAt = 4 + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader);
constexpr UINT32 kCharacteristicsAt = 4 + offsetof(IMAGE_FILE_HEADER, Characteristics);
constexpr UINT32 kMagicAt = kOptionalHeaderAt;
constexpr UINT32 kSizeOfImageAt = kOptionalHeaderAt + offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfImage);
constexpr UINT32 kSizeOfHeadersAt = kOptionalHeaderAt + offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders);
constexpr UINT32 kSubsystemAt = kOptionalHeaderAt + offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem);
constexpr UINT32 kSectionAlignmentAt = kOptionalHeaderAt + offsetof(IMAGE_OPTIONAL_HEADER64, SectionAlignment);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage) == offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfImage));
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) == offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders));
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, Subsystem) == offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem));
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, SectionAlignment) ==
              offsetof(IMAGE_OPTIONAL_HEADER64, SectionAlignment));
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) + 4 == kImageOptionalHeader32FixedSize);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) + 4 == kImageOptionalHeader64FixedSize);

constexpr UINT32 kTeMachineAt = offsetof(EFI_TE_IMAGE_HEADER, Machine);
constexpr UINT32 kTeSectionsAt = offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections);
constexpr UINT32 kTeSubsystemAt = offsetof(EFI_TE_IMAGE_HEADER, Subsystem);
constexpr UINT32 kTeStrippedAt = offsetof(EFI_TE_IMAGE_HEADER, StrippedSize);
constexpr UINT32 kTeBaseOfCodeAt = offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode);
constexpr UINT32 kTeImageBaseAt = offsetof(EFI_TE_IMAGE_HEADER, ImageBase);
constexpr UINT32 kTeDirectoryAt = offsetof(EFI_TE_IMAGE_HEADER, DataDirectory);

UINT32 NumberOfRvaAndSizes(const UINT8* Headers, const OPTIONAL_LAYOUT& Layout) {
  return ReadLe32(Headers + kOptionalHeaderAt + Layout.FixedSize - 4);
}

// Data directory entry Index of a PE header; valid for Index < 16.
const UINT8* Directory(const UINT8* Headers, const OPTIONAL_LAYOUT& Layout, UINT32 Index) {
  return Headers + kOptionalHeaderAt + Layout.FixedSize + Index * sizeof(IMAGE_DATA_DIRECTORY);
}

UINT64 SectionTableOffset(const PE_IMAGE_INFO* Info, const UINT8* Headers) {
  return static_cast<UINT64>(Info->HeaderOffset) + kOptionalHeaderAt + ReadLe16(Headers + kSizeOfOptionalHeaderAt);
}

UINT64 TeAdjustment(const UINT8* Headers) {
  return static_cast<UINT64>(ReadLe16(Headers + kTeStrippedAt)) - kTeHeaderSize;
}

// Scans the debug directory at file offset F (Size bytes) for the first
// CodeView entry; R is the directory's RVA.
EFI_STATUS FindCodeView(PE_IMAGE_INFO* Info, UINT64 F, UINT32 R, UINT32 Size, BOOLEAN GrowImageSize) {
  for (UINT32 Distance = 0; Distance < Size; Distance += kDebugEntrySize) {
    UINT8 Entry[kDebugEntrySize];
    EFI_STATUS Status = ReadAt(Info, F + Distance, kDebugEntrySize, Entry);
    if (EFI_ERROR(Status)) return Status;
    if (ReadLe32(Entry + offsetof(IMAGE_DEBUG_DIRECTORY, Type)) != IMAGE_DEBUG_TYPE_CODEVIEW) continue;
    Info->CodeViewEntryRva = R + Distance;
    // A CodeView record the loader does not map still occupies memory behind
    // the image.
    if (GrowImageSize && ReadLe32(Entry + offsetof(IMAGE_DEBUG_DIRECTORY, AddressOfRawData)) == 0 &&
        ReadLe32(Entry + offsetof(IMAGE_DEBUG_DIRECTORY, PointerToRawData)) != 0) {
      Info->ImageSize += ReadLe32(Entry + offsetof(IMAGE_DEBUG_DIRECTORY, SizeOfData));
    }
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeDebugDirectory(PE_IMAGE_INFO* Info, const UINT8* Headers) {
  OPTIONAL_LAYOUT Layout = LayoutOf(ReadLe16(Headers + kMagicAt));
  if (NumberOfRvaAndSizes(Headers, Layout) <= IMAGE_DIRECTORY_ENTRY_DEBUG) return EFI_SUCCESS;
  const UINT8* Debug = Directory(Headers, Layout, IMAGE_DIRECTORY_ENTRY_DEBUG);
  UINT32 R = ReadLe32(Debug);
  UINT32 Size = ReadLe32(Debug + 4);
  UINT64 Table = SectionTableOffset(Info, Headers);
  UINT16 Count = ReadLe16(Headers + kNumberOfSectionsAt);
  UINT64 F = 0;
  for (UINT32 I = 0; I < Count; ++I) {
    UINT8 Section[kSectionHeaderSize];
    EFI_STATUS Status = ReadAt(Info, Table + static_cast<UINT64>(I) * kSectionHeaderSize, kSectionHeaderSize, Section);
    if (EFI_ERROR(Status)) return Status;
    UINT64 Va = ReadLe32(Section + offsetof(IMAGE_SECTION_HEADER, VirtualAddress));
    UINT64 Vs = ReadLe32(Section + offsetof(IMAGE_SECTION_HEADER, VirtualSize));
    if (Va <= R && R < Va + Vs) {
      F = R - Va + ReadLe32(Section + offsetof(IMAGE_SECTION_HEADER, PointerToRawData));
      break;
    }
  }
  if (F == 0 || Size == 0) return EFI_SUCCESS;
  return FindCodeView(Info, F, R, Size, TRUE);
}

EFI_STATUS TeDebugDirectory(PE_IMAGE_INFO* Info, const UINT8* Headers) {
  UINT64 Adjust = TeAdjustment(Headers);
  const UINT8* Debug = Headers + kTeDirectoryAt + EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG * sizeof(IMAGE_DATA_DIRECTORY);
  UINT32 R = ReadLe32(Debug);
  UINT32 Size = ReadLe32(Debug + 4);
  UINT32 Count = Headers[kTeSectionsAt];
  if (Count == 0) return EFI_SUCCESS;
  UINT64 F = 0;
  BOOLEAN Found = FALSE;
  for (UINT32 I = 0; I < Count; ++I) {
    UINT8 Section[kSectionHeaderSize];
    EFI_STATUS Status =
        ReadAt(Info, kTeHeaderSize + static_cast<UINT64>(I) * kSectionHeaderSize, kSectionHeaderSize, Section);
    if (EFI_ERROR(Status)) return Status;
    UINT64 Va = ReadLe32(Section + offsetof(IMAGE_SECTION_HEADER, VirtualAddress));
    UINT64 Vs = ReadLe32(Section + offsetof(IMAGE_SECTION_HEADER, VirtualSize));
    if (!Found && Va <= R && R < Va + Vs) {
      Found = TRUE;
      F = ReadLe32(Section + offsetof(IMAGE_SECTION_HEADER, PointerToRawData)) - Adjust - Va + R;
    }
    if (I + 1 == Count) {
      Info->ImageSize = Va + Vs - Adjust;
    } else if (Found) {
      I = Count - 2;  // only the last section header still matters: it ends the image
    }
  }
  if (F == 0 || Size == 0) return EFI_SUCCESS;
  return FindCodeView(Info, F, R, Size, FALSE);
}

}  // namespace

EFI_STATUS ReadImageHeaders(PE_IMAGE_INFO* Info, UINT8* Headers) {
  UINT8 Dos[sizeof(IMAGE_DOS_HEADER)];
  EFI_STATUS Status = ReadAt(Info, 0, sizeof(Dos), Dos);
  if (EFI_ERROR(Status)) return Status;
  Info->HeaderOffset = ReadLe16(Dos) == IMAGE_DOS_SIGNATURE ? ReadLe32(Dos + offsetof(IMAGE_DOS_HEADER, e_lfanew)) : 0;

  Status = ReadAt(Info, Info->HeaderOffset, kPeImageHeadersSize, Headers);
  if (EFI_ERROR(Status)) return Status;

  if (ReadLe16(Headers) == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    Info->IsTerseImage = TRUE;
    Info->Machine = ReadLe16(Headers + kTeMachineAt);
    Info->Subsystem = Headers[kTeSubsystemAt];
    Info->ImageSize = 0;
    Info->SectionAlignment = 0;
    UINT32 Stripped = ReadLe16(Headers + kTeStrippedAt);
    UINT32 BaseOfCode = ReadLe32(Headers + kTeBaseOfCodeAt);
    Info->SizeOfHeaders = static_cast<UINT64>(BaseOfCode) - Stripped + kTeHeaderSize;
    if (Stripped <= kTeHeaderSize || BaseOfCode <= Stripped) return Inconsistent(Info);
    Status = Probe(Info, Info->SizeOfHeaders - 1);
    if (EFI_ERROR(Status)) return Status;
    for (UINT32 I = 0; I < 2; ++I) {
      const UINT8* Entry = Headers + kTeDirectoryAt + I * sizeof(IMAGE_DATA_DIRECTORY);
      if (ReadLe32(Entry + 4) != 0 && ReadLe32(Entry) == 0) return Inconsistent(Info);
    }
  } else if (ReadLe32(Headers) == IMAGE_NT_SIGNATURE) {
    Info->IsTerseImage = FALSE;
    Info->Machine = ReadLe16(Headers + kMachineAt);
    UINT16 Magic = ReadLe16(Headers + kMagicAt);
    if (Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC && Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return BadFormat(Info);
    OPTIONAL_LAYOUT Layout = LayoutOf(Magic);
    UINT32 Rvas = NumberOfRvaAndSizes(Headers, Layout);
    UINT32 OptionalSize = ReadLe16(Headers + kSizeOfOptionalHeaderAt);
    if (Rvas > kImageNumberOfDirectoryEntries ||
        static_cast<UINT32>(OptionalSize - Layout.FixedSize) != Rvas * sizeof(IMAGE_DATA_DIRECTORY)) {
      return Inconsistent(Info);
    }
    UINT64 Table = SectionTableOffset(Info, Headers);
    UINT64 SizeOfImage = ReadLe32(Headers + kSizeOfImageAt);
    UINT64 SizeOfHeaders = ReadLe32(Headers + kSizeOfHeadersAt);
    UINT64 Sections = ReadLe16(Headers + kNumberOfSectionsAt);
    // The section table must fit in the headers, and the image must leave
    // room for more than that many section headers.
    if (!(SizeOfImage > Table) || !((SizeOfImage - Table) / kSectionHeaderSize > Sections) ||
        !(Table < SizeOfHeaders && SizeOfHeaders < SizeOfImage) ||
        !((SizeOfHeaders - Table) / kSectionHeaderSize >= Sections)) {
      return Inconsistent(Info);
    }
    Status = Probe(Info, SizeOfHeaders - 1);
    if (EFI_ERROR(Status)) return Status;
    if (Rvas > IMAGE_DIRECTORY_ENTRY_SECURITY) {
      // The certificate table's VirtualAddress is a file offset.
      const UINT8* Security = Directory(Headers, Layout, IMAGE_DIRECTORY_ENTRY_SECURITY);
      UINT64 Offset = ReadLe32(Security);
      UINT64 Size = ReadLe32(Security + 4);
      if (Size != 0) {
        if (Offset + Size > kMax32) return Inconsistent(Info);
        Status = Probe(Info, Offset + Size - 1);
        if (EFI_ERROR(Status)) return Status;
      }
    }
    Info->Subsystem = ReadLe16(Headers + kSubsystemAt);
    Info->ImageSize = SizeOfImage;
    Info->SectionAlignment = ReadLe32(Headers + kSectionAlignmentAt);
    Info->SizeOfHeaders = SizeOfHeaders;
  } else {
    return BadFormat(Info);
  }

  if (!IsSupportedMachine(Info->Machine)) return EFI_UNSUPPORTED;

  UINT64 Table;
  UINT32 Count;
  UINT64 Adjust;
  if (Info->IsTerseImage) {
    Table = kTeHeaderSize;
    Count = Headers[kTeSectionsAt];
    Adjust = TeAdjustment(Headers);
  } else {
    Table = SectionTableOffset(Info, Headers);
    Count = ReadLe16(Headers + kNumberOfSectionsAt);
    Adjust = 0;
  }
  for (UINT32 I = 0; I < Count; ++I) {
    UINT8 Section[kSectionHeaderSize];
    Status = ReadAt(Info, Table + static_cast<UINT64>(I) * kSectionHeaderSize, kSectionHeaderSize, Section);
    if (EFI_ERROR(Status)) return Status;
    UINT64 RawSize = ReadLe32(Section + offsetof(IMAGE_SECTION_HEADER, SizeOfRawData));
    if (RawSize == 0) continue;
    // TE section headers keep the RVAs and file offsets of the stripped PE.
    UINT32 Va = static_cast<UINT32>(ReadLe32(Section + offsetof(IMAGE_SECTION_HEADER, VirtualAddress)) - Adjust);
    UINT32 Raw = static_cast<UINT32>(ReadLe32(Section + offsetof(IMAGE_SECTION_HEADER, PointerToRawData)) - Adjust);
    if (Va < Info->SizeOfHeaders || Raw < Info->SizeOfHeaders || Raw + RawSize > kMax32) return Inconsistent(Info);
    Status = Probe(Info, Raw + RawSize - 1);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS GetPeImageInfo(PE_IMAGE_INFO* Info) {
  if (Info == nullptr || Info->ReadCallback == nullptr) return EFI_INVALID_PARAMETER;
  Info->ErrorCode = 0;
  UINT8 Headers[kPeImageHeadersSize];
  EFI_STATUS Status = ReadImageHeaders(Info, Headers);
  if (EFI_ERROR(Status)) return Status;

  Info->CodeViewEntryRva = 0;
  if (Info->IsTerseImage) {
    Info->ImageBase = ReadLe64(Headers + kTeImageBaseAt) + TeAdjustment(Headers);
    const UINT8* Reloc =
        Headers + kTeDirectoryAt + EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC * sizeof(IMAGE_DATA_DIRECTORY);
    Info->RelocsStripped = ReadLe32(Reloc) == 0 && ReadLe32(Reloc + 4) == 0;
    return TeDebugDirectory(Info, Headers);
  }
  OPTIONAL_LAYOUT Layout = LayoutOf(ReadLe16(Headers + kMagicAt));
  const UINT8* Base = Headers + kOptionalHeaderAt + Layout.ImageBase;
  Info->ImageBase = Layout.WideImageBase ? ReadLe64(Base) : ReadLe32(Base);
  Info->RelocsStripped = (ReadLe16(Headers + kCharacteristicsAt) & IMAGE_FILE_RELOCS_STRIPPED) != 0;
  return PeDebugDirectory(Info, Headers);
}

namespace {

EFI_STATUS CopyOut(const UINT8* Image, UINTN Length, UINTN FileOffset, UINTN* ReadSize, VOID* Buffer) {
  if (Image == nullptr || ReadSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Count = *ReadSize;
  // Images are bounded by 32-bit file offsets; a sum that could wrap is refused.
  if (Count > kMax32 || FileOffset > kMax32 - Count) return EFI_INVALID_PARAMETER;
  if (FileOffset + Count > Length || FileOffset >= Length) return EFI_INVALID_PARAMETER;
  CopyBytes(Buffer, Image + FileOffset, Count);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI ReadVerifiedImage(VOID* Handle, UINTN FileOffset, UINTN* ReadSize, VOID* Buffer) {
  return CopyOut(static_cast<const UINT8*>(Handle), gImageVerify.FileLength, FileOffset, ReadSize, Buffer);
}

EFI_STATUS EFIAPI ReadMeasuredImage(VOID* Handle, UINTN FileOffset, UINTN* ReadSize, VOID* Buffer) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  const MEASURED_IMAGE* Image = static_cast<const MEASURED_IMAGE*>(Handle);
  return CopyOut(Image->Buffer, Image->FileSize, FileOffset, ReadSize, Buffer);
}
