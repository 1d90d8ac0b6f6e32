// PE/COFF image information: the header checks every security handler runs
// before it trusts anything inside an image buffer. Reads go through a
// callback so that each handler bounds them by the image it holds.
#pragma once

#include "uefi/base.h"

// Copies *ReadSize bytes at FileOffset of the image behind Handle into Buffer.
// A read counts only when it succeeds and *ReadSize still holds the request.
typedef EFI_STATUS(EFIAPI* IMAGE_READ_CALLBACK)(VOID* Handle, UINTN FileOffset, UINTN* ReadSize, VOID* Buffer);

// ErrorCode values.
constexpr UINT32 PE_INFO_ERROR_READ = 1;
constexpr UINT32 PE_INFO_ERROR_FORMAT = 3;
constexpr UINT32 PE_INFO_ERROR_INCONSISTENT = 11;

// Header information of one image. The caller zero-fills it and sets
// ReadCallback and Handle; GetPeImageInfo fills the rest.
struct PE_IMAGE_INFO {
  UINT64 ImageBase;  // TE: ImageBase + (StrippedSize - 40)
  UINT64 ImageSize;  // PE: SizeOfImage plus unmapped CodeView data; TE: end of the last section
  IMAGE_READ_CALLBACK ReadCallback;
  VOID* Handle;             // first argument of every read
  UINT32 SectionAlignment;  // TE: 0
  UINT32 HeaderOffset;      // file offset of the PE or TE header
  UINT32 CodeViewEntryRva;  // first CodeView debug directory entry, 0 if none
  UINT64 SizeOfHeaders;     // TE: BaseOfCode - StrippedSize + 40
  UINT32 ErrorCode;         // 0 or a PE_INFO_ERROR_* value
  UINT16 Machine;
  UINT16 Subsystem;
  BOOLEAN RelocsStripped;
  BOOLEAN IsTerseImage;
};

// Bytes ReadImageHeaders reads at HeaderOffset: the PE signature, file header
// and the largest optional header with all 16 data directories.
constexpr UINTN kPeImageHeadersSize = 264;

// The fields of a PE32 or PE32+ header that the verifier and the Authenticode
// hash lay out an image by, decoded from the kPeImageHeadersSize bytes at
// HeaderOffset. Values only: nothing points into the bytes decoded.
struct PE_IMAGE_VIEW {
  BOOLEAN Decoded;      // a PE signature and a PE32 or PE32+ optional header
  UINT32 HeaderOffset;  // of the PE signature: e_lfanew after "MZ", else 0
  BOOLEAN Pe32;
  UINT32 NumberOfRvaAndSizes;
  UINT32 SizeOfHeaders;
  UINT64 SectionTable;  // file offset of the first section header
  UINT16 NumberOfSections;
  // The certificate table (its VirtualAddress is a file offset); both 0 when
  // the header has no security directory entry.
  UINT32 SecurityOffset;
  UINT32 SecuritySize;
};

EFI_STATUS GetPeImageInfo(PE_IMAGE_INFO* Info);
// GetPeImageInfo that also hands out the decoded header view of the same
// bytes; View is not Decoded for a TE image or on failure.
EFI_STATUS GetPeImageView(PE_IMAGE_INFO* Info, PE_IMAGE_VIEW* View);
// Reads and checks the headers; Headers (kPeImageHeadersSize bytes) receives
// the bytes at HeaderOffset.
EFI_STATUS ReadImageHeaders(PE_IMAGE_INFO* Info, UINT8* Headers);
// Decodes the kPeImageHeadersSize bytes at HeaderOffset without checking
// them; View->Decoded tells whether they are a PE32 or PE32+ header at all.
void DecodePeImageView(const UINT8* Headers, UINT32 HeaderOffset, PE_IMAGE_VIEW* View);

// Handle of both read callbacks: an image buffer and its length.
struct IMAGE_BUFFER {
  const UINT8* Buffer;
  UINTN FileSize;
};
// Read callback over the image under Secure Boot verification, an
// IMAGE_BUFFER bounded by its FileSize.
EFI_STATUS EFIAPI ReadVerifiedImage(VOID* Handle, UINTN FileOffset, UINTN* ReadSize, VOID* Buffer);
// The same over the image handed to the measurement handler.
EFI_STATUS EFIAPI ReadMeasuredImage(VOID* Handle, UINTN FileOffset, UINTN* ReadSize, VOID* Buffer);
