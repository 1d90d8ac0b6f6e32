// Byte-level helpers for firmware data: unaligned little-endian fields, GUID
// comparison and small copies. Header-only; usable by every component.
#pragma once

#include "uefi/base.h"

inline UINT16 ReadLe16(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT16>(b[0] | (b[1] << 8));
}
inline UINT32 ReadLe32(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT32>(b[0]) | (static_cast<UINT32>(b[1]) << 8) | (static_cast<UINT32>(b[2]) << 16) |
         (static_cast<UINT32>(b[3]) << 24);
}
inline UINT64 ReadLe64(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT64>(ReadLe32(b)) | (static_cast<UINT64>(ReadLe32(b + 4)) << 32);
}
inline void WriteLe16(void* p, UINT16 v) {
  UINT8* b = static_cast<UINT8*>(p);
  b[0] = static_cast<UINT8>(v);
  b[1] = static_cast<UINT8>(v >> 8);
}
inline void WriteLe32(void* p, UINT32 v) {
  UINT8* b = static_cast<UINT8*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<UINT8>(v >> (8 * i));
}
inline void WriteLe64(void* p, UINT64 v) {
  WriteLe32(p, static_cast<UINT32>(v));
  WriteLe32(static_cast<UINT8*>(p) + 4, static_cast<UINT32>(v >> 32));
}

inline void CopyBytes(void* dst, const void* src, UINTN n) { __builtin_memmove(dst, src, n); }
inline void ZeroBytes(void* dst, UINTN n) { __builtin_memset(dst, 0, n); }
inline void FillBytes(void* dst, UINTN n, UINT8 v) { __builtin_memset(dst, v, n); }
inline int CompareBytes(const void* a, const void* b, UINTN n) { return __builtin_memcmp(a, b, n); }

// GUIDs compare as 16 raw bytes; the pointers need not be aligned.
inline BOOLEAN GuidEqual(const void* a, const void* b) {
  return ReadLe64(a) == ReadLe64(b) &&
         ReadLe64(static_cast<const UINT8*>(a) + 8) == ReadLe64(static_cast<const UINT8*>(b) + 8);
}
inline BOOLEAN GuidEqual(const EFI_GUID& a, const EFI_GUID& b) { return GuidEqual(&a, &b); }
