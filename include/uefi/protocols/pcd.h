// Platform configuration database protocol, dynamic-token form.
#pragma once

#include "uefi/base.h"

// Reads platform configuration values by token number through a table of typed getters. The caller
// must pick the getter that fits the token's type, and uses GetSize with GetPtr when the value is
// a buffer.
inline constexpr EFI_GUID gPcdProtocolGuid = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};

typedef VOID(EFIAPI* PCD_PROTOCOL_SET_SKU)(UINTN SkuId);
// The getters return the value itself rather than an EFI_STATUS, so a caller cannot learn of a
// failure from the result.
typedef UINT8(EFIAPI* PCD_PROTOCOL_GET8)(UINTN TokenNumber);
typedef UINT16(EFIAPI* PCD_PROTOCOL_GET16)(UINTN TokenNumber);
typedef UINT32(EFIAPI* PCD_PROTOCOL_GET32)(UINTN TokenNumber);
typedef UINT64(EFIAPI* PCD_PROTOCOL_GET64)(UINTN TokenNumber);
// Returns an address without a length; GetSize on the same token supplies the byte count.
typedef VOID*(EFIAPI* PCD_PROTOCOL_GET_POINTER)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI* PCD_PROTOCOL_GET_BOOLEAN)(UINTN TokenNumber);
typedef UINTN(EFIAPI* PCD_PROTOCOL_GET_SIZE)(UINTN TokenNumber);

// Only the token-number getters are called; the token-space (Ex), setter and
// callback members that follow them are declared as opaque slots.
struct PCD_PROTOCOL {
  PCD_PROTOCOL_SET_SKU SetSku;
  PCD_PROTOCOL_GET8 Get8;
  PCD_PROTOCOL_GET16 Get16;
  PCD_PROTOCOL_GET32 Get32;
  PCD_PROTOCOL_GET64 Get64;
  PCD_PROTOCOL_GET_POINTER GetPtr;
  PCD_PROTOCOL_GET_BOOLEAN GetBool;
  PCD_PROTOCOL_GET_SIZE GetSize;
  // The untyped slots hold the places of the remaining members. Giving one a real function type
  // leaves the layout unchanged, but removing or reordering one does not.
  VOID* Get8Ex;
  VOID* Get16Ex;
  VOID* Get32Ex;
  VOID* Get64Ex;
  VOID* GetPtrEx;
  VOID* GetBoolEx;
  VOID* GetSizeEx;
  VOID* Set8;
  VOID* Set16;
  VOID* Set32;
  VOID* Set64;
  VOID* SetPtr;
  VOID* SetBool;
  VOID* Set8Ex;
  VOID* Set16Ex;
  VOID* Set32Ex;
  VOID* Set64Ex;
  VOID* SetPtrEx;
  VOID* SetBoolEx;
  VOID* CallbackOnSet;
  VOID* CancelCallback;
  VOID* GetNextToken;
  VOID* GetNextTokenSpace;
};
static_assert(offsetof(PCD_PROTOCOL, Get8) == 0x08);
static_assert(offsetof(PCD_PROTOCOL, Get32) == 0x18);
static_assert(offsetof(PCD_PROTOCOL, GetBool) == 0x30);
// 31 pointers of 8 bytes make 248 bytes; GetBool, with six ahead of it, lands at 6 * 8 = 0x30.
static_assert(sizeof(PCD_PROTOCOL) == 31 * 8);
