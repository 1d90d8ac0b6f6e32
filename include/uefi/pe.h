// PE/COFF image headers (the published PE/COFF format) and the terse
// executable header of the PI specification, volume 1. Fields are
// read from image bytes with ReadLe16/32/64 at offsetof() positions; these
// structures are never laid over a buffer.
#pragma once

#include "uefi/base.h"

#pragma pack(push, 1)

// MS-DOS stub header: only e_magic and e_lfanew matter to a loader.
struct IMAGE_DOS_HEADER {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  // File offset of the PE signature. With 0x80 here, the file header is at 0x84 and the optional
  // header at 0x98. The value comes from the image, so it needs a bounds check, in 64-bit
  // arithmetic to keep the sum from wrapping, before anything is read there.
  UINT32 e_lfanew;
};
static_assert(sizeof(IMAGE_DOS_HEADER) == 64);
static_assert(offsetof(IMAGE_DOS_HEADER, e_lfanew) == 60);

// COFF file header, right behind the 4-byte PE signature.
struct IMAGE_FILE_HEADER {
  UINT16 Machine;
  // Length of the section table in 40-byte entries: 5 sections take 200 bytes.
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // The section table is found through this field, not through the size of the structures below:
  // it starts 24 + SizeOfOptionalHeader bytes after the PE signature, so at 264 for a value of
  // 240.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};
static_assert(sizeof(IMAGE_FILE_HEADER) == 20);
static_assert(offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);

// Locates one table of the image; the entry's index in DataDirectory says which table it is.
struct IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;  // a file offset for the security (certificate table) entry
  UINT32 Size;
};
static_assert(sizeof(IMAGE_DATA_DIRECTORY) == 8);

constexpr UINT32 kImageNumberOfDirectoryEntries = 16;

// The PE32 form, marked by Magic 0x10B. BaseOfData and the 32-bit ImageBase together fill the
// eight bytes that the 64-bit ImageBase takes in the PE32+ form. The fields from SectionAlignment
// (32) to DllCharacteristics (70) therefore have the same offsets in both forms.
struct IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  // Bytes the image occupies in memory, headers included. This can exceed the file size, because
  // zero-filled data takes no room in the file.
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  // An Authenticode digest leaves out these four bytes and the security directory entry, since
  // both change when a signature is attached.
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  // Entry i exists only if this count is greater than i: the security entry, index 4, needs a
  // count of at least 5. An image may declare fewer entries than the array below holds.
  UINT32 NumberOfRvaAndSizes;
  IMAGE_DATA_DIRECTORY DataDirectory[kImageNumberOfDirectoryEntries];
};
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage) == 56);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum) == 64);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, Subsystem) == 68);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);
static_assert(sizeof(IMAGE_OPTIONAL_HEADER32) == 224);

// The PE32+ form, marked by Magic 0x20B. The four stack and heap sizes grow by 4 bytes each, which
// moves the directories from 96 to 112. The security entry is thus at 144 here but at 128 in PE32,
// so Magic must be read first.
struct IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  IMAGE_DATA_DIRECTORY DataDirectory[kImageNumberOfDirectoryEntries];
};
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, CheckSum) == 64);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);
static_assert(sizeof(IMAGE_OPTIONAL_HEADER64) == 240);

// Bytes of an optional header before its data directories.
constexpr UINT32 kImageOptionalHeader32FixedSize = offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
// A header with n directories needs this plus 8 * n bytes: 112 + 8 * 16 = 240 for the full set.
constexpr UINT32 kImageOptionalHeader64FixedSize = offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);

// "PE\0\0", the file header and the optional header.
struct IMAGE_NT_HEADERS32 {
  UINT32 Signature;
  IMAGE_FILE_HEADER FileHeader;
  IMAGE_OPTIONAL_HEADER32 OptionalHeader;
};
// The optional header starts at 24 in both NT header forms, so its Magic can be read before the
// form is known.
struct IMAGE_NT_HEADERS64 {
  UINT32 Signature;
  IMAGE_FILE_HEADER FileHeader;
  IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
static_assert(offsetof(IMAGE_NT_HEADERS64, OptionalHeader) == 24);
static_assert(sizeof(IMAGE_NT_HEADERS32) == 248);
static_assert(sizeof(IMAGE_NT_HEADERS64) == 264);

constexpr UINT32 kImageSizeOfShortName = 8;

struct IMAGE_SECTION_HEADER {
  // A name that uses all eight bytes has no terminating zero, so it must be handled with a length
  // limit.
  UINT8 Name[kImageSizeOfShortName];
  // When this exceeds SizeOfRawData, the rest is zero-filled in memory: 0x1800 against 0x1000 raw
  // bytes leaves 0x800 bytes to clear.
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};
static_assert(sizeof(IMAGE_SECTION_HEADER) == 40);
static_assert(offsetof(IMAGE_SECTION_HEADER, PointerToRawData) == 20);

// The debug data directory points to an array of these, and its Size divided by 28 gives the
// count: 56 bytes hold two.
struct IMAGE_DEBUG_DIRECTORY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  // An address relative to the loaded image, whereas PointerToRawData is a file offset; which one
  // applies depends on whether the image has been laid out in memory.
  UINT32 AddressOfRawData;
  UINT32 PointerToRawData;
};
static_assert(sizeof(IMAGE_DEBUG_DIRECTORY) == 28);
static_assert(offsetof(IMAGE_DEBUG_DIRECTORY, Type) == 12);

// Terse executable header: replaces the DOS, PE and optional headers, whose
// StrippedSize bytes were cut from the front of the file.
struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature;
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  // Addresses and file offsets in a TE image still count from the start of the unstripped file. To
  // find a byte, subtract StrippedSize and add the 40 bytes of this header: with 0x1B8 stripped,
  // offset 0x400 is now at 0x400 - 0x1B8 + 0x28 = 0x270.
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  IMAGE_DATA_DIRECTORY DataDirectory[2];  // base relocation, debug
};
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);

// Certificate table entry (UEFI image authentication): dwLength covers the
// header and bCertificate; entries start 8-byte aligned.
struct WIN_CERTIFICATE {
  // Does not count the padding before the next entry, so a walk rounds it up to 8: after a length
  // of 1445 the next entry is 1448 bytes on.
  UINT32 dwLength;
  UINT16 wRevision;
  UINT16 wCertificateType;
  // UINT8 bCertificate[] follows.
};
static_assert(sizeof(WIN_CERTIFICATE) == 8);

#pragma pack(pop)

// The signatures are written as little-endian reads return them: the file bytes 4D 5A give 0x5A4D.
constexpr UINT16 IMAGE_DOS_SIGNATURE = 0x5A4D;            // "MZ"
constexpr UINT32 IMAGE_NT_SIGNATURE = 0x00004550;         // "PE\0\0"
constexpr UINT16 EFI_TE_IMAGE_HEADER_SIGNATURE = 0x5A56;  // "VZ"

constexpr UINT16 IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
constexpr UINT16 IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;

constexpr UINT16 IMAGE_FILE_MACHINE_I386 = 0x014C;
constexpr UINT16 IMAGE_FILE_MACHINE_EBC = 0x0EBC;
constexpr UINT16 IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr UINT16 IMAGE_FILE_MACHINE_ARM64 = 0xAA64;

// Without relocations an image can run only at its ImageBase.
constexpr UINT16 IMAGE_FILE_RELOCS_STRIPPED = 0x0001;

constexpr UINT16 IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr UINT16 IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
constexpr UINT16 IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;

constexpr UINT32 IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
constexpr UINT32 IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
constexpr UINT32 IMAGE_DIRECTORY_ENTRY_DEBUG = 6;
// TE images number their two directories separately; the PE indexes 5 and 6 would run past the
// two-element array.
constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC = 0;
constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG = 1;

constexpr UINT32 IMAGE_DEBUG_TYPE_CODEVIEW = 2;

constexpr UINT16 WIN_CERT_REVISION_2_0 = 0x0200;
// The type decides what follows the 8-byte header: PKCS#7 SignedData comes directly, while the
// EFI_GUID type puts a GUID first that names the format of the rest.
constexpr UINT16 WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
