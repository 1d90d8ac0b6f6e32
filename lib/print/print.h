// The formatted print engine: one %-conversion formatter for every text the
// drivers build. It never allocates and never writes past the caller's buffer.
// The variadic fronts are plain C variadics: every caller is in the same image.
#pragma once

#include "uefi/base.h"

typedef __builtin_va_list VA_LIST;
// Macros, not functions: va_start and va_copy must expand inside the variadic
// function whose arguments they walk.
#define VA_START(ap, last) __builtin_va_start(ap, last)
#define VA_END(ap) __builtin_va_end(ap)
#define VA_COPY(dst, src) __builtin_va_copy(dst, src)

// Caller flags; other bits are ignored.
constexpr UINT32 FORMAT_WIDE_OUTPUT = 0x40;   // UCS-2 output, else 8-bit
constexpr UINT32 FORMAT_WIDE_FORMAT = 0x100;  // UCS-2 format string, else 8-bit
constexpr UINT32 FORMAT_COUNT_ONLY = 0x2000;  // write nothing, return the length

// Strings and buffers above this many characters are refused.
constexpr UINTN kFormatMaxChars = 1000000;

// Texts of the status values 0-5 (entries 0-5) and of the error codes 1-33
// (entries 6-38).
constexpr UINTN kStatusTextCount = 39;
extern const CHAR8* const STATUS_TEXT_TABLE[kStatusTextCount];

// BufferSize is in characters of the output width and includes the final
// zero; every argument takes one 64-bit slot. Returns the characters produced
// without the zero (in count-only mode, the characters the text needs; the
// buffer is not touched then). Bad arguments give 0 and no output at all.
UINTN FormatText(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, VA_LIST Args);
// As FormatText, but the whole format is formatted whatever the room: what
// fits is written and terminated, and the result is the length of the whole
// text, so a caller sees from one pass whether it fitted.
UINTN FormatTextWhole(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, VA_LIST Args);
UINTN FormatToBuffer(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, ...);
// UCS-2 format and output; BufferSize in bytes.
UINTN FormatWide(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, ...);

// Length in characters; 0 for null; kFormatMaxChars + 1 when no zero lies
// within the first kFormatMaxChars + 1 characters.
UINTN WideStrLength(const CHAR16* String);
UINTN NarrowStrLength(const CHAR8* String);

// Writes Char Count times (nothing for Count <= 0), stopping at End; with
// CharSize 2 low byte then high byte, with 1 the low byte only.
UINT8* FillChars(UINT8* Position, const UINT8* End, INTN Count, UINT16 Char, UINTN CharSize);
