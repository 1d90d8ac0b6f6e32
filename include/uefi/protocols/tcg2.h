// EFI TCG2 protocol (TCG EFI Protocol Specification for TPM 2.0 families,
// section 6). Only HashLogExtendEvent is called; the other members are slots.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID gEfiTcg2ProtocolGuid = {
    0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};

#define EFI_TCG2_EVENT_HEADER_VERSION 1
// HashLogExtendEvent Flags: the data is a PE/COFF image, to be hashed as
// Authenticode hashes it.
#define PE_COFF_IMAGE 0x0000000000000010ull

// Event types (TCG PC Client Platform Firmware Profile, section 10.4.1).
#define EV_NO_ACTION 0x00000003u
#define EV_EFI_BOOT_SERVICES_APPLICATION 0x80000003u
#define EV_EFI_BOOT_SERVICES_DRIVER 0x80000004u
#define EV_EFI_RUNTIME_SERVICES_DRIVER 0x80000005u
#define EV_EFI_ACTION 0x80000007u

#pragma pack(push, 1)
struct EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  UINT32 PCRIndex;
  UINT32 EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

struct EFI_TCG2_EVENT {
  UINT32 Size;  // whole structure: header and event data
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[1];
};
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);
#pragma pack(pop)

struct EFI_TCG2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL* This, UINT64 Flags,
                                                           EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                                           EFI_TCG2_EVENT* EfiTcgEvent);

struct EFI_TCG2_PROTOCOL {
  VOID* GetCapability;
  VOID* GetEventLog;
  EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  VOID* SubmitCommand;
  VOID* GetActivePcrBanks;
  VOID* SetActivePcrBanks;
  VOID* GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 0x10);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 7 * 8);
