#include "image_auth/pe_image.h"

#include "lib/base/mem.h"
#include "uefi/pe.h"

namespace {

constexpr UINT32 kTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);
constexpr UINT32 kSectionHeaderSize = sizeof(IMAGE_SECTION_HEADER);
constexpr UINT32 kDebugEntrySize = sizeof(IMAGE_DEBUG_DIRECTORY);
// The optional header follows the 4-byte signature and the 20-byte file header, so this is 24 for
// both PE32 and PE32+.
constexpr UINT32 kOptionalHeaderAt = offsetof(IMAGE_NT_HEADERS64, OptionalHeader);
constexpr UINT64 kMax32 = 0xFFFFFFFFULL;

// One read through the caller's callback. A short read is a failed read: it
// returns EFI_UNSUPPORTED even when the callback claimed success.
EFI_STATUS ReadAt(PE_IMAGE_INFO* Info, UINT64 Offset, UINTN Size, VOID* Buffer) {
  // The callback may change count, so the request is kept in Size and compared afterwards.
  UINTN count = Size;
  EFI_STATUS status = Info->ReadCallback(Info->Handle, Offset, &count, Buffer);
  if (EFI_ERROR(status) || count != Size) {
    Info->ErrorCode = PE_INFO_ERROR_READ;
    return count == Size ? status : EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// Proves the file reaches Offset.
EFI_STATUS Probe(PE_IMAGE_INFO* Info, UINT64 Offset) {
  // One byte is enough, because callers pass the last offset of a range: for 512 bytes at 1024
  // they probe 1535. They must rule out an empty range first, or the "- 1" would name a byte
  // before it.
  UINT8 byte;
  return ReadAt(Info, Offset, 1, &byte);
}

// Returns the same status as BadFormat and a short read, so ErrorCode is what tells the three
// apart.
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

// Any magic other than PE32 gets the PE32+ layout. ReadImageHeaders refuses unknown magics before
// it calls this, and later callers rely on that check.
OPTIONAL_LAYOUT LayoutOf(UINT16 Magic) {
  if (Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    return {kImageOptionalHeader32FixedSize, offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase), FALSE};
  }
  return {kImageOptionalHeader64FixedSize, offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase), TRUE};
}

// Offsets in the 264 header bytes; the fields the two optional headers share
// sit at the same place in both.
constexpr UINT32 kMachineAt = 4 + offsetof(IMAGE_FILE_HEADER, Machine);
// The 4 skips the PE signature, since HeaderOffset points at the signature and not at the file
// header.
constexpr UINT32 kNumberOfSectionsAt = 4 + offsetof(IMAGE_FILE_HEADER, NumberOfSections);
constexpr UINT32 kSizeOfOptionalHeaderAt = 4 + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader);
constexpr UINT32 kCharacteristicsAt = 4 + offsetof(IMAGE_FILE_HEADER, Characteristics);
constexpr UINT32 kMagicAt = kOptionalHeaderAt;
constexpr UINT32 kSizeOfImageAt = kOptionalHeaderAt + offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfImage);
constexpr UINT32 kSizeOfHeadersAt = kOptionalHeaderAt + offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders);
constexpr UINT32 kSubsystemAt = kOptionalHeaderAt + offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem);
constexpr UINT32 kSectionAlignmentAt = kOptionalHeaderAt + offsetof(IMAGE_OPTIONAL_HEADER64, SectionAlignment);
// These asserts are what allow the offsets above to be taken from the 64-bit structure and used on
// PE32 headers too.
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage) == offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfImage));
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) == offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders));
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, Subsystem) == offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem));
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, SectionAlignment) ==
              offsetof(IMAGE_OPTIONAL_HEADER64, SectionAlignment));
// NumberOfRvaAndSizes must be the last field before the directories, because its reader finds it
// as FixedSize - 4.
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
  // Does not look at NumberOfRvaAndSizes. Callers compare the index with that count first, since
  // bytes past the declared directories belong to whatever follows the optional header.
  return Headers + kOptionalHeaderAt + Layout.FixedSize + Index * sizeof(IMAGE_DATA_DIRECTORY);
}

UINT64 SectionTableOffset(UINT32 HeaderOffset, const UINT8* Headers) {
  return static_cast<UINT64>(HeaderOffset) + kOptionalHeaderAt + ReadLe16(Headers + kSizeOfOptionalHeaderAt);
}

// Distance between an offset in the stripped PE and the same byte in the TE file: 512 stripped
// bytes replaced by a 40-byte header give 472. It wraps for a StrippedSize below 40, so it may be
// used only after ReadImageHeaders has required more than 40.
UINT64 TeAdjustment(const UINT8* Headers) {
  return static_cast<UINT64>(ReadLe16(Headers + kTeStrippedAt)) - kTeHeaderSize;
}

// Scans the debug directory at file offset F (Size bytes) for the first
// CodeView entry; R is the directory's RVA.
EFI_STATUS FindCodeView(PE_IMAGE_INFO* Info, UINT64 F, UINT32 R, UINT32 Size, BOOLEAN GrowImageSize) {
  for (UINT32 distance = 0; distance < Size; distance += kDebugEntrySize) {
    UINT8 entry[kDebugEntrySize];
    EFI_STATUS status = ReadAt(Info, F + distance, kDebugEntrySize, entry);
    if (EFI_ERROR(status)) return status;
    if (ReadLe32(entry + offsetof(IMAGE_DEBUG_DIRECTORY, Type)) != IMAGE_DEBUG_TYPE_CODEVIEW) continue;
    // Written only on a hit. A directory without a CodeView entry is still a success and leaves
    // the 0 that GetPeImageInfo stored.
    Info->CodeViewEntryRva = R + distance;
    // A CodeView record the loader does not map still occupies memory behind
    // the image.
    if (GrowImageSize && ReadLe32(entry + offsetof(IMAGE_DEBUG_DIRECTORY, AddressOfRawData)) == 0 &&
        ReadLe32(entry + offsetof(IMAGE_DEBUG_DIRECTORY, PointerToRawData)) != 0) {
      Info->ImageSize += ReadLe32(entry + offsetof(IMAGE_DEBUG_DIRECTORY, SizeOfData));
    }
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeDebugDirectory(PE_IMAGE_INFO* Info, const UINT8* Headers) {
  OPTIONAL_LAYOUT layout = LayoutOf(ReadLe16(Headers + kMagicAt));
  if (NumberOfRvaAndSizes(Headers, layout) <= IMAGE_DIRECTORY_ENTRY_DEBUG) return EFI_SUCCESS;
  const UINT8* debug = Directory(Headers, layout, IMAGE_DIRECTORY_ENTRY_DEBUG);
  UINT32 r = ReadLe32(debug);
  UINT32 size = ReadLe32(debug + 4);
  UINT64 table = SectionTableOffset(Info->HeaderOffset, Headers);
  UINT16 count = ReadLe16(Headers + kNumberOfSectionsAt);
  UINT64 f = 0;
  for (UINT32 i = 0; i < count; ++i) {
    UINT8 section[kSectionHeaderSize];
    EFI_STATUS status = ReadAt(Info, table + static_cast<UINT64>(i) * kSectionHeaderSize, kSectionHeaderSize, section);
    if (EFI_ERROR(status)) return status;
    UINT64 va = ReadLe32(section + offsetof(IMAGE_SECTION_HEADER, VirtualAddress));
    UINT64 vs = ReadLe32(section + offsetof(IMAGE_SECTION_HEADER, VirtualSize));
    if (va <= r && r < va + vs) {
      f = r - va + ReadLe32(section + offsetof(IMAGE_SECTION_HEADER, PointerToRawData));
      break;
    }
  }
  if (f == 0 || size == 0) return EFI_SUCCESS;
  return FindCodeView(Info, f, r, size, TRUE);
}

EFI_STATUS TeDebugDirectory(PE_IMAGE_INFO* Info, const UINT8* Headers) {
  UINT64 adjust = TeAdjustment(Headers);
  const UINT8* debug = Headers + kTeDirectoryAt + EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG * sizeof(IMAGE_DATA_DIRECTORY);
  UINT32 r = ReadLe32(debug);
  UINT32 size = ReadLe32(debug + 4);
  UINT32 count = Headers[kTeSectionsAt];
  // Without sections ImageSize keeps the 0 set by ReadImageHeaders.
  if (count == 0) return EFI_SUCCESS;
  UINT64 f = 0;
  BOOLEAN found = FALSE;
  for (UINT32 i = 0; i < count; ++i) {
    UINT8 section[kSectionHeaderSize];
    EFI_STATUS status =
        ReadAt(Info, kTeHeaderSize + static_cast<UINT64>(i) * kSectionHeaderSize, kSectionHeaderSize, section);
    if (EFI_ERROR(status)) return status;
    UINT64 va = ReadLe32(section + offsetof(IMAGE_SECTION_HEADER, VirtualAddress));
    UINT64 vs = ReadLe32(section + offsetof(IMAGE_SECTION_HEADER, VirtualSize));
    // Both sides of the comparison are RVAs of the stripped PE, so they are compared unadjusted;
    // only the file offset below needs the adjustment. The found flag keeps the last section,
    // which is read in any case, from replacing an earlier match.
    if (!found && va <= r && r < va + vs) {
      found = TRUE;
      f = ReadLe32(section + offsetof(IMAGE_SECTION_HEADER, PointerToRawData)) - adjust - va + r;
    }
    if (i + 1 == count) {
      Info->ImageSize = va + vs - adjust;
    } else if (found) {
      // With 5 sections and a match at index 1, i becomes 3 and the loop's increment makes it 4.
      // count is at least 2 here, because the last section takes the branch above.
      i = count - 2;  // only the last section header still matters: it ends the image
    }
  }
  if (f == 0 || size == 0) return EFI_SUCCESS;
  // FALSE because ImageSize was just taken from the last section and must stay the end of that
  // section.
  return FindCodeView(Info, f, r, size, FALSE);
}

}  // namespace

namespace {

// ReadImageHeaders, handing out the view its checks were made on; View is
// left zero (not Decoded) for a TE image.
EFI_STATUS ReadHeaders(PE_IMAGE_INFO* Info, UINT8* Headers, PE_IMAGE_VIEW* View) {
  ZeroBytes(View, sizeof *View);
  UINT8 dos[sizeof(IMAGE_DOS_HEADER)];
  EFI_STATUS status = ReadAt(Info, 0, sizeof(dos), dos);
  if (EFI_ERROR(status)) return status;
  Info->HeaderOffset = ReadLe16(dos) == IMAGE_DOS_SIGNATURE ? ReadLe32(dos + offsetof(IMAGE_DOS_HEADER, e_lfanew)) : 0;

  status = ReadAt(Info, Info->HeaderOffset, kPeImageHeadersSize, Headers);
  if (EFI_ERROR(status)) return status;

  if (ReadLe16(Headers) == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    Info->IsTerseImage = TRUE;
    Info->Machine = ReadLe16(Headers + kTeMachineAt);
    Info->Subsystem = Headers[kTeSubsystemAt];
    Info->ImageSize = 0;
    Info->SectionAlignment = 0;
    UINT32 stripped = ReadLe16(Headers + kTeStrippedAt);
    UINT32 baseOfCode = ReadLe32(Headers + kTeBaseOfCodeAt);
    Info->SizeOfHeaders = static_cast<UINT64>(baseOfCode) - stripped + kTeHeaderSize;
    if (stripped <= kTeHeaderSize || baseOfCode <= stripped) return Inconsistent(Info);
    status = Probe(Info, Info->SizeOfHeaders - 1);
    if (EFI_ERROR(status)) return status;
    for (UINT32 i = 0; i < 2; ++i) {
      const UINT8* entry = Headers + kTeDirectoryAt + i * sizeof(IMAGE_DATA_DIRECTORY);
      if (ReadLe32(entry + 4) != 0 && ReadLe32(entry) == 0) return Inconsistent(Info);
    }
  } else if (ReadLe32(Headers) == IMAGE_NT_SIGNATURE) {
    Info->IsTerseImage = FALSE;
    Info->Machine = ReadLe16(Headers + kMachineAt);
    DecodePeImageView(Headers, Info->HeaderOffset, View);
    const PE_IMAGE_VIEW& view = *View;
    if (!view.Decoded) return BadFormat(Info);
    OPTIONAL_LAYOUT layout = LayoutOf(ReadLe16(Headers + kMagicAt));
    UINT32 rvas = view.NumberOfRvaAndSizes;
    UINT32 optionalSize = ReadLe16(Headers + kSizeOfOptionalHeaderAt);
    if (rvas > kImageNumberOfDirectoryEntries ||
        static_cast<UINT32>(optionalSize - layout.FixedSize) != rvas * sizeof(IMAGE_DATA_DIRECTORY)) {
      return Inconsistent(Info);
    }
    UINT64 table = view.SectionTable;
    UINT64 sizeOfImage = ReadLe32(Headers + kSizeOfImageAt);
    UINT64 sizeOfHeaders = view.SizeOfHeaders;
    UINT64 sections = view.NumberOfSections;
    // The section table must fit in the headers, and the image must leave
    // room for more than that many section headers.
    if (!(sizeOfImage > table) || !((sizeOfImage - table) / kSectionHeaderSize > sections) ||
        !(table < sizeOfHeaders && sizeOfHeaders < sizeOfImage) ||
        !((sizeOfHeaders - table) / kSectionHeaderSize >= sections)) {
      return Inconsistent(Info);
    }
    status = Probe(Info, sizeOfHeaders - 1);
    if (EFI_ERROR(status)) return status;
    if (view.SecuritySize != 0) {
      UINT64 end = static_cast<UINT64>(view.SecurityOffset) + view.SecuritySize;
      if (end > kMax32) return Inconsistent(Info);
      status = Probe(Info, end - 1);
      if (EFI_ERROR(status)) return status;
    }
    Info->Subsystem = ReadLe16(Headers + kSubsystemAt);
    Info->ImageSize = sizeOfImage;
    Info->SectionAlignment = ReadLe32(Headers + kSectionAlignmentAt);
    Info->SizeOfHeaders = sizeOfHeaders;
  } else {
    return BadFormat(Info);
  }

  if (!IsSupportedMachine(Info->Machine)) return EFI_UNSUPPORTED;

  UINT64 table;
  UINT32 count;
  UINT64 adjust;
  if (Info->IsTerseImage) {
    table = kTeHeaderSize;
    count = Headers[kTeSectionsAt];
    adjust = TeAdjustment(Headers);
  } else {
    table = SectionTableOffset(Info->HeaderOffset, Headers);
    count = ReadLe16(Headers + kNumberOfSectionsAt);
    adjust = 0;
  }
  for (UINT32 i = 0; i < count; ++i) {
    UINT8 section[kSectionHeaderSize];
    status = ReadAt(Info, table + static_cast<UINT64>(i) * kSectionHeaderSize, kSectionHeaderSize, section);
    if (EFI_ERROR(status)) return status;
    UINT64 rawSize = ReadLe32(section + offsetof(IMAGE_SECTION_HEADER, SizeOfRawData));
    if (rawSize == 0) continue;
    // TE section headers keep the RVAs and file offsets of the stripped PE.
    UINT32 va = static_cast<UINT32>(ReadLe32(section + offsetof(IMAGE_SECTION_HEADER, VirtualAddress)) - adjust);
    UINT32 raw = static_cast<UINT32>(ReadLe32(section + offsetof(IMAGE_SECTION_HEADER, PointerToRawData)) - adjust);
    if (va < Info->SizeOfHeaders || raw < Info->SizeOfHeaders || raw + rawSize > kMax32) return Inconsistent(Info);
    status = Probe(Info, raw + rawSize - 1);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ReadImageHeaders(PE_IMAGE_INFO* Info, UINT8* Headers) {
  PE_IMAGE_VIEW view;
  return ReadHeaders(Info, Headers, &view);
}

void DecodePeImageView(const UINT8* Headers, UINT32 HeaderOffset, PE_IMAGE_VIEW* View) {
  ZeroBytes(View, sizeof *View);
  UINT16 magic = ReadLe16(Headers + kMagicAt);
  if (ReadLe32(Headers) != IMAGE_NT_SIGNATURE ||
      (magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC && magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)) {
    return;
  }
  OPTIONAL_LAYOUT layout = LayoutOf(magic);
  View->Decoded = TRUE;
  View->HeaderOffset = HeaderOffset;
  View->Pe32 = magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC;
  View->NumberOfRvaAndSizes = NumberOfRvaAndSizes(Headers, layout);
  View->SizeOfHeaders = ReadLe32(Headers + kSizeOfHeadersAt);
  View->SectionTable = SectionTableOffset(HeaderOffset, Headers);
  View->NumberOfSections = ReadLe16(Headers + kNumberOfSectionsAt);
  if (View->NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_SECURITY) {
    const UINT8* security = Directory(Headers, layout, IMAGE_DIRECTORY_ENTRY_SECURITY);
    View->SecurityOffset = ReadLe32(security + offsetof(IMAGE_DATA_DIRECTORY, VirtualAddress));
    View->SecuritySize = ReadLe32(security + offsetof(IMAGE_DATA_DIRECTORY, Size));
  }
}

EFI_STATUS GetPeImageInfo(PE_IMAGE_INFO* Info) { return GetPeImageView(Info, nullptr); }

EFI_STATUS GetPeImageView(PE_IMAGE_INFO* Info, PE_IMAGE_VIEW* View) {
  PE_IMAGE_VIEW local;
  if (View == nullptr) View = &local;
  ZeroBytes(View, sizeof *View);
  if (Info == nullptr || Info->ReadCallback == nullptr) return EFI_INVALID_PARAMETER;
  Info->ErrorCode = 0;
  UINT8 headers[kPeImageHeadersSize];
  EFI_STATUS status = ReadHeaders(Info, headers, View);
  if (EFI_ERROR(status)) {
    ZeroBytes(View, sizeof *View);
    return status;
  }

  Info->CodeViewEntryRva = 0;
  if (Info->IsTerseImage) {
    Info->ImageBase = ReadLe64(headers + kTeImageBaseAt) + TeAdjustment(headers);
    const UINT8* reloc =
        headers + kTeDirectoryAt + EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC * sizeof(IMAGE_DATA_DIRECTORY);
    Info->RelocsStripped = ReadLe32(reloc) == 0 && ReadLe32(reloc + 4) == 0;
    return TeDebugDirectory(Info, headers);
  }
  OPTIONAL_LAYOUT layout = LayoutOf(ReadLe16(headers + kMagicAt));
  const UINT8* base = headers + kOptionalHeaderAt + layout.ImageBase;
  Info->ImageBase = layout.WideImageBase ? ReadLe64(base) : ReadLe32(base);
  Info->RelocsStripped = (ReadLe16(headers + kCharacteristicsAt) & IMAGE_FILE_RELOCS_STRIPPED) != 0;
  status = PeDebugDirectory(Info, headers);
  if (EFI_ERROR(status)) ZeroBytes(View, sizeof *View);
  return status;
}

namespace {

// Copies all of the request or nothing, and never changes *ReadSize. ReadAt therefore sees a full
// count on a refusal and passes EFI_INVALID_PARAMETER on as it is.
EFI_STATUS CopyOut(const UINT8* Image, UINTN Length, UINTN FileOffset, UINTN* ReadSize, VOID* Buffer) {
  if (Image == nullptr || ReadSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINTN count = *ReadSize;
  // Images are bounded by 32-bit file offsets; a sum that could wrap is refused.
  if (count > kMax32 || FileOffset > kMax32 - count) return EFI_INVALID_PARAMETER;
  // For a 1000-byte image, 10 bytes at offset 990 are accepted and 11 are refused. The second test
  // also refuses a zero-byte read at or past the end, which the sum alone would let through at
  // exactly the end.
  if (FileOffset + count > Length || FileOffset >= Length) return EFI_INVALID_PARAMETER;
  CopyBytes(Buffer, Image + FileOffset, count);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI ReadVerifiedImage(VOID* Handle, UINTN FileOffset, UINTN* ReadSize, VOID* Buffer) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  const IMAGE_BUFFER* image = static_cast<const IMAGE_BUFFER*>(Handle);
  return CopyOut(image->Buffer, image->FileSize, FileOffset, ReadSize, Buffer);
}

EFI_STATUS EFIAPI ReadMeasuredImage(VOID* Handle, UINTN FileOffset, UINTN* ReadSize, VOID* Buffer) {
  return ReadVerifiedImage(Handle, FileOffset, ReadSize, Buffer);
}
