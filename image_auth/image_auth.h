// ImageAuthDxe: decides which images may run. Module state, the handler
// registry, image origin classification, the deferral gate and the built-in
// handlers' declarations.
#pragma once

#include "platform/image_auth_status_code.h"
#include "platform/image_block_policy.h"
#include "platform/image_measure.h"
#include "uefi/device_path.h"
#include "uefi/protocols/deferred_image_load.h"
#include "uefi/protocols/security2_arch.h"
#include "uefi/protocols/security_arch.h"
#include "uefi/system_table.h"

extern "C" EFI_STATUS EFIAPI ImageAuthEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// ---------------------------------------------------------------- handlers

// A security handler: AuthenticationStatus, File (may be null), FileBuffer
// (may be null), FileSize, BootPolicy.
typedef EFI_STATUS (*AUTH_HANDLER)(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                                   UINTN FileSize, BOOLEAN BootPolicy);

// One vocabulary for a handler's flags and a call's operation mask.
inline constexpr UINT32 AUTH_OP_VERIFY = 0x00000001;
inline constexpr UINT32 AUTH_OP_DEFER = 0x00000002;
inline constexpr UINT32 AUTH_OP_MEASURE = 0x00000004;       // runs after every other handler
inline constexpr UINT32 AUTH_OP_CONNECT = 0x00000008;       // answers calls without a buffer
inline constexpr UINT32 AUTH_OP_STATE = 0x00000010;         // answers FileAuthenticationState
inline constexpr UINT32 AUTH_FLAG_NEEDS_FILE = 0x80000000;  // not examined by the dispatcher

struct AUTH_HANDLER_ENTRY {
  UINT32 Flags;
  AUTH_HANDLER Handler;
};

typedef UINT32 IMAGE_ORIGIN;  // its values are under "origin" below

// One call of the security protocols as the dispatcher carries it: the
// AUTH_HANDLER arguments, and the image's origin, classified at most once,
// when a step of the call first needs it.
struct AUTH_CALL {
  UINT32 AuthenticationStatus;
  const EFI_DEVICE_PATH_PROTOCOL* File;  // may be null
  VOID* FileBuffer;                      // may be null
  UINTN FileSize;
  BOOLEAN BootPolicy;
  BOOLEAN OriginKnown;
  IMAGE_ORIGIN Origin;  // valid once OriginKnown
};
// GetImageOrigin of Call->File (non-null), the first time it is asked.
IMAGE_ORIGIN CallImageOrigin(AUTH_CALL* Call);

// Adds a handler; measurement handlers stay behind all others, each group in
// registration order. EFI_OUT_OF_RESOURCES, registry unchanged, when it
// cannot grow.
EFI_STATUS AddAuthHandler(AUTH_HANDLER Handler, UINT32 Flags);
EFI_STATUS RunAuthHandlers(UINT32 Operation, UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File,
                           VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
// RunAuthHandlers over a call whose origin the caller may already know.
EFI_STATUS RunAuthHandlersFor(UINT32 Operation, AUTH_CALL* Call);
EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL* File);
EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* File,
                                     VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// The built-in handlers and the Secure Boot start routine.
EFI_STATUS CheckImageBlockPolicy(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                                 UINTN FileSize, BOOLEAN BootPolicy);
EFI_STATUS MeasureImageHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                               UINTN FileSize, BOOLEAN BootPolicy);
EFI_STATUS VerifySecureBootImage(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                                 UINTN FileSize, BOOLEAN BootPolicy);
// The same two handlers over a call of the dispatcher, sharing its origin.
EFI_STATUS MeasureImageCall(AUTH_CALL* Call);
EFI_STATUS VerifySecureBootCall(AUTH_CALL* Call);
// Notify function of the IMAGE_VERIFY_READY_PROTOCOL arrival event.
VOID EFIAPI StartSecureBootVerification(EFI_EVENT Event, VOID* Context);

inline constexpr UINT32 kBlockedImageHandlerFlags = AUTH_OP_CONNECT | AUTH_OP_VERIFY;
inline constexpr UINT32 kSecureBootHandlerFlags = AUTH_FLAG_NEEDS_FILE | AUTH_OP_VERIFY;
inline constexpr UINT32 kMeasureHandlerFlags = AUTH_FLAG_NEEDS_FILE | AUTH_OP_MEASURE;

// ---------------------------------------------------------------- origin

inline constexpr IMAGE_ORIGIN IMAGE_ORIGIN_UNKNOWN = 0;
inline constexpr IMAGE_ORIGIN IMAGE_ORIGIN_FIRMWARE = 1;
inline constexpr IMAGE_ORIGIN IMAGE_ORIGIN_OPTION_ROM = 2;
inline constexpr IMAGE_ORIGIN IMAGE_ORIGIN_REMOVABLE_MEDIA = 3;
inline constexpr IMAGE_ORIGIN IMAGE_ORIGIN_FIXED_MEDIA = 4;

// Vendor media node of images served by the platform firmware's load-file path.
inline constexpr EFI_GUID gFwLoadFileMediaGuid = {
    0x5023B95C, 0xDB26, 0x429B, {0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12}};

// Path is non-null; it is walked without validation, and a node shorter than
// 4 bytes ends every walk.
IMAGE_ORIGIN GetImageOrigin(const EFI_DEVICE_PATH_PROTOCOL* Path);
// The interface of the handle nearest the end of *Path carrying Protocol; on
// success *Path is advanced to the remaining path. Null otherwise.
VOID* FindProtocolOnPath(const EFI_DEVICE_PATH_PROTOCOL** Path, const EFI_GUID& Protocol, EFI_HANDLE* Handle);
BOOLEAN IsTrustedFvHandle(EFI_HANDLE Handle);
EFI_HANDLE FindFvHandleByName(const EFI_GUID& Name);

// Start-up: descriptor table load and the trusted-volume tracker.
void LoadFvDescriptorTable();
void StartFvTracker();
VOID EFIAPI FvArrivalNotify(EFI_EVENT Event, VOID* Context);
VOID EFIAPI FvReadyToBootNotify(EFI_EVENT Event, VOID* Context);

// ---------------------------------------------------------------- deferral

struct DEFERRED_IMAGE_ENTRY {
  EFI_DEVICE_PATH_PROTOCOL* DevicePath;  // the queue's own copy, never freed
  BOOLEAN BootOption;                    // BootPolicy of the first refused attempt
  BOOLEAN Loaded;                        // passed the gate after end of DXE
};

EFI_STATUS DeferNonFirmwareImage(const EFI_DEVICE_PATH_PROTOCOL* File, BOOLEAN BootPolicy);
EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, VOID** Image, UINTN* ImageSize,
                               BOOLEAN* BootOption);
VOID EFIAPI EndOfDxeNotify(EFI_EVENT Event, VOID* Context);
VOID EFIAPI DxeSmmReadyToLockNotify(EFI_EVENT Event, VOID* Context);

// ---------------------------------------------------------------- state

// The protocol instances: read-only tables the DXE core and boot manager call.
extern const EFI_SECURITY_ARCH_PROTOCOL gImageAuthSecurity;
extern const EFI_SECURITY2_ARCH_PROTOCOL gImageAuthSecurity2;
extern const EFI_DEFERRED_IMAGE_LOAD_PROTOCOL gImageAuthDeferredLoad;

// All of the driver's state; zero until start-up. Pool arrays are owned by
// the driver for its whole life.
struct IMAGE_AUTH_STATE {
  // Firmware-volume descriptors: packed copies of DescriptorSize bytes each.
  UINT8* FvDescBase;  // null when no table was found
  UINT8* FvDescEnd;
  UINTN FvDescSize;

  // Handler registry; measurement entries are the last MeasureCount ones.
  AUTH_HANDLER_ENTRY* Handlers;
  UINTN HandlerCount;
  UINTN HandlerCapacity;
  UINTN MeasureCount;

  // Deferred image queue, in order of first refusal.
  DEFERRED_IMAGE_ENTRY* Deferred;
  UINTN DeferredCount;
  BOOLEAN EndOfDxe;   // only ever goes FALSE -> TRUE
  BOOLEAN LateImage;  // a non-firmware image passed the gate after end of DXE

  // Trusted firmware-volume handles, appended until ready-to-boot.
  EFI_HANDLE* TrustedFv;
  UINTN TrustedFvCount;
  UINTN TrustedFvCapacity;
  EFI_EVENT ReadyToBootEvent;  // null once closed
  EFI_EVENT FvArrivalEvent;    // null until created, and once closed
  VOID* FvArrivalRegistration;

  EFI_HANDLE SecurityHandle;  // carries both security architectural protocols

  // Outside services of the blocked-image and measurement handlers; null
  // until located, and looked up again on each call while null.
  IMAGE_BLOCK_POLICY_PROTOCOL* BlockPolicy;
  IMAGE_MEASURE_PROTOCOL* Measure;

  // Flags of the verifying handlers the registry could not take: the checks
  // they stand for still refuse every image from outside the firmware.
  UINT32 LostHandlerFlags;
};
extern IMAGE_AUTH_STATE gImageAuth;
