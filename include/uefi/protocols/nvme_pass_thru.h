// NVM Express pass-thru protocol (UEFI 2.10, section 13.18): admin and I/O
// commands sent to an NVMe controller as raw submission queue entries.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

// Lets a caller send raw NVMe commands through the firmware's controller driver. The caller fills
// a command and an empty completion, links both from a packet and passes that to PassThru, then
// reads the result from the completion. GetNextNamespace supplies the namespace IDs, and the two
// path methods convert between an ID and a device path node.
inline constexpr EFI_GUID gEfiNvmExpressPassThruProtocolGuid = {
    0x52C78312, 0x8EDC, 0x4233, {0x98, 0xF2, 0x1A, 0x1A, 0xA5, 0xE3, 0x88, 0xA5}};

// These are bits tested in Mode->Attributes, so several can be set at once.
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL 0x0001
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL 0x0002
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_NONBLOCKIO 0x0004
#define EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM 0x0008

struct EFI_NVM_EXPRESS_PASS_THRU_MODE {
  UINT32 Attributes;
  // Alignment that transfer buffers must meet; 0 and 1 both mean no requirement.
  UINT32 IoAlign;
  UINT32 NvmeVersion;
};
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_MODE) == 12);

// Which command dwords the caller filled in.
#define CDW2_VALID 0x01
// The bits go into EFI_NVM_EXPRESS_COMMAND.Flags. A command using Cdw10 and Cdw11 sets 0x04 | 0x08
// = 0x0C; a dword without its bit is not taken from the caller.
#define CDW3_VALID 0x02
#define CDW10_VALID 0x04
#define CDW11_VALID 0x08
#define CDW12_VALID 0x10
#define CDW13_VALID 0x20
#define CDW14_VALID 0x40
#define CDW15_VALID 0x80

#define NVME_ADMIN_QUEUE 0x00
#define NVME_IO_QUEUE 0x01

// The widths add up to 32 bits, so the opcode occupies the low byte of the dword.
struct NVME_CDW0 {
  UINT32 Opcode : 8;
  UINT32 FusedOperation : 2;
  UINT32 Reserved : 22;
};
static_assert(sizeof(NVME_CDW0) == 4);

struct EFI_NVM_EXPRESS_COMMAND {
  NVME_CDW0 Cdw0;
  // A driver-side mask of CDWx_VALID bits, not part of the hardware queue entry. Three padding
  // bytes follow it, which puts Nsid at 8.
  UINT8 Flags;
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
};
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Nsid) == 8);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw10) == 20);
static_assert(sizeof(EFI_NVM_EXPRESS_COMMAND) == 44);

// Completion queue entry dwords 0-3; DW3 bits 24:17 Status Code, 27:25 Status Code Type.
struct EFI_NVM_EXPRESS_COMPLETION {
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  // For example, DW3 = 0x00040000 gives Status Code (DW3 >> 17) & 0xFF = 2 and Status Code Type
  // (DW3 >> 25) & 7 = 0.
  UINT32 DW3;
};
static_assert(sizeof(EFI_NVM_EXPRESS_COMPLETION) == 16);

// The packet only points at its buffers, command and completion, so they must outlive the request,
// including one still pending on an Event.
struct EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET {
  UINT64 CommandTimeout;  // 100 ns units; 0 waits indefinitely
  VOID* TransferBuffer;
  UINT32 TransferLength;
  VOID* MetadataBuffer;
  UINT32 MetadataLength;
  // Takes NVME_ADMIN_QUEUE or NVME_IO_QUEUE. It sits directly after MetadataLength at 36, and
  // padding aligns NvmeCmd to 40.
  UINT8 QueueType;
  EFI_NVM_EXPRESS_COMMAND* NvmeCmd;
  EFI_NVM_EXPRESS_COMPLETION* NvmeCompletion;
};
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, MetadataBuffer) == 24);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, QueueType) == 36);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCmd) == 40);
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET) == 56);

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL;

// A null Event makes the call blocking; with an event, a driver that supports non-blocking I/O
// signals it on completion.
typedef EFI_STATUS(EFIAPI* EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This,
                                                               UINT32 NamespaceId,
                                                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet,
                                                               EFI_EVENT Event);
// NamespaceId is in and out: start with 0xFFFFFFFF to get the first namespace, and stop at
// EFI_NOT_FOUND.
typedef EFI_STATUS(EFIAPI* EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This,
                                                                         UINT32* NamespaceId);
// The returned node is allocated for the caller, who frees it with FreePool.
typedef EFI_STATUS(EFIAPI* EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This,
                                                                        UINT32 NamespaceId,
                                                                        EFI_DEVICE_PATH_PROTOCOL** DevicePath);
typedef EFI_STATUS(EFIAPI* EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This,
                                                                    EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                                    UINT32* NamespaceId);

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  EFI_NVM_EXPRESS_PASS_THRU_MODE* Mode;
  EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU PassThru;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE GetNextNamespace;
  EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE GetNamespace;
};
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, PassThru) == 8);
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL) == 40);
