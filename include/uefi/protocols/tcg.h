// EFI TCG protocol for TPM 1.2 (TCG EFI Protocol Specification 1.22, section
// 7). Only HashLogExtendEvent is called; the other members are slots.
#pragma once

#include "uefi/base.h"

// Hashes data, extends a TPM 1.2 PCR with the digest and logs the event in a single call. The
// caller prepares a TCG_PCR_EVENT naming the PCR, the event type and the event bytes, and passes
// it along with the data's address.
inline constexpr EFI_GUID gEfiTcgProtocolGuid = {
    0xF541796D, 0xA62E, 0x4954, {0xA7, 0x75, 0x95, 0x84, 0xF6, 0x1B, 0x9C, 0xDD}};

typedef UINT32 TCG_ALGORITHM_ID;
#define TPM_ALG_SHA 0x00000004u

#pragma pack(push, 1)
struct TCG_PCR_EVENT {
  UINT32 PCRIndex;
  UINT32 EventType;
  UINT8 Digest[20];  // SHA-1, filled in by the protocol
  UINT32 EventSize;
  // First byte of a variable-length tail. Allocate 32 + EventSize bytes: a 10-byte event needs 42,
  // whereas sizeof would already count one event byte.
  UINT8 Event[1];
};
static_assert(offsetof(TCG_PCR_EVENT, Digest) == 8);
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 28);
static_assert(offsetof(TCG_PCR_EVENT, Event) == 32);
#pragma pack(pop)

struct EFI_TCG_PROTOCOL;

// HashData is a physical address passed as an integer, so a pointer must be converted.
typedef EFI_STATUS(EFIAPI* EFI_TCG_HASH_LOG_EXTEND_EVENT)(EFI_TCG_PROTOCOL* This, EFI_PHYSICAL_ADDRESS HashData,
                                                          UINT64 HashDataLen, TCG_ALGORITHM_ID AlgorithmId,
                                                          TCG_PCR_EVENT* TCGLogData, UINT32* EventNumber,
                                                          EFI_PHYSICAL_ADDRESS* EventLogLastEntry);

struct EFI_TCG_PROTOCOL {
  // These four slots put HashLogExtendEvent at 4 * 8 = 0x20.
  VOID* StatusCheck;
  VOID* HashAll;
  VOID* LogEvent;
  VOID* PassThroughToTpm;
  EFI_TCG_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
};
static_assert(offsetof(EFI_TCG_PROTOCOL, HashLogExtendEvent) == 0x20);
static_assert(sizeof(EFI_TCG_PROTOCOL) == 5 * 8);
