// Byte-level helpers for firmware data: unaligned little-endian fields, GUID
// comparison and small copies. Header-only; usable by every component.
#pragma once

#include "uefi/base.h"

// Builds the value from single bytes, so P may have any alignment; the bytes 34 12 give 0x1234.
inline UINT16 ReadLe16(const void* P) {
  const UINT8* b = static_cast<const UINT8*>(P);
  return static_cast<UINT16>(b[0] | (b[1] << 8));
}
inline UINT32 ReadLe32(const void* P) {
  const UINT8* b = static_cast<const UINT8*>(P);
  // Each byte is widened to UINT32 before its shift; as a promoted int, a top byte of 0x80 or more
  // shifted by 24 would not fit the signed range.
  return static_cast<UINT32>(b[0]) | (static_cast<UINT32>(b[1]) << 8) | (static_cast<UINT32>(b[2]) << 16) |
         (static_cast<UINT32>(b[3]) << 24);
}
inline UINT64 ReadLe64(const void* P) {
  const UINT8* b = static_cast<const UINT8*>(P);
  return static_cast<UINT64>(ReadLe32(b)) | (static_cast<UINT64>(ReadLe32(b + 4)) << 32);
}
inline void WriteLe16(void* P, UINT16 V) {
  UINT8* b = static_cast<UINT8*>(P);
  b[0] = static_cast<UINT8>(V);
  b[1] = static_cast<UINT8>(V >> 8);
}
inline void WriteLe32(void* P, UINT32 V) {
  UINT8* b = static_cast<UINT8*>(P);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<UINT8>(V >> (8 * i));
}
inline void WriteLe64(void* P, UINT64 V) {
  WriteLe32(P, static_cast<UINT32>(V));
  WriteLe32(static_cast<UINT8*>(P) + 4, static_cast<UINT32>(V >> 32));
}

// Uses memmove, so the two ranges may overlap.
inline void CopyBytes(void* Dst, const void* Src, UINTN N) { __builtin_memmove(Dst, Src, N); }
inline void ZeroBytes(void* Dst, UINTN N) { __builtin_memset(Dst, 0, N); }
// The count comes before the value here, the reverse of memset's order.
inline void FillBytes(void* Dst, UINTN N, UINT8 V) { __builtin_memset(Dst, V, N); }
inline int CompareBytes(const void* A, const void* B, UINTN N) { return __builtin_memcmp(A, B, N); }

// GUIDs compare as 16 raw bytes; the pointers need not be aligned.
inline BOOLEAN GuidEqual(const void* A, const void* B) {
  // Reads 16 bytes from each side in two 64-bit halves; the second pair is read only when the
  // first matches.
  return ReadLe64(A) == ReadLe64(B) &&
         ReadLe64(static_cast<const UINT8*>(A) + 8) == ReadLe64(static_cast<const UINT8*>(B) + 8);
}
inline BOOLEAN GuidEqual(const EFI_GUID& A, const EFI_GUID& B) { return GuidEqual(&A, &B); }
