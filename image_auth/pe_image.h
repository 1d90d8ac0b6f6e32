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

EFI_STATUS GetPeImageInfo(PE_IMAGE_INFO* Info);
// Reads and checks the headers; Headers (kPeImageHeadersSize bytes) receives
// the bytes at HeaderOffset.
EFI_STATUS ReadImageHeaders(PE_IMAGE_INFO* Info, UINT8* Headers);

// Read callback over the image under Secure Boot verification: Handle is the
// buffer's address, its length is gImageVerify.FileLength.
EFI_STATUS EFIAPI ReadVerifiedImage(VOID* Handle, UINTN FileOffset, UINTN* ReadSize, VOID* Buffer);

// Handle of ReadMeasuredImage: the image handed to the measurement handler.
struct MEASURED_IMAGE {
  const UINT8* Buffer;
  UINTN FileSize;
};
// Read callback over a MEASURED_IMAGE, bounded by its FileSize.
EFI_STATUS EFIAPI ReadMeasuredImage(VOID* Handle, UINTN FileOffset, UINTN* ReadSize, VOID* Buffer);
