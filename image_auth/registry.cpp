// The security handler registry and the two security architectural protocol
// members that dispatch through it.
#include "image_auth/image_auth.h"
#include "lib/service/service.h"

IMAGE_AUTH_STATE gImageAuth;

const EFI_SECURITY_ARCH_PROTOCOL gImageAuthSecurity = {FileAuthenticationState};
const EFI_SECURITY2_ARCH_PROTOCOL gImageAuthSecurity2 = {FileAuthentication};

namespace {
constexpr UINTN kHandlerGrowth = 16;
// Buffer operations, and the calls of the DXE core's connect path without one.
constexpr UINT32 kBufferOps = AUTH_OP_VERIFY | AUTH_OP_DEFER | AUTH_OP_MEASURE;
constexpr UINT32 kNoBufferOps = AUTH_OP_CONNECT | AUTH_OP_STATE;
constexpr UINT32 kFileAuthenticationOps = AUTH_OP_VERIFY | AUTH_OP_DEFER | AUTH_OP_MEASURE | AUTH_OP_CONNECT;
}  // namespace

EFI_STATUS AddAuthHandler(AUTH_HANDLER Handler, UINT32 Flags) {
  IMAGE_AUTH_STATE& s = gImageAuth;
  // The old table stays in place: a registry that cannot grow keeps working.
  if (!PoolArrayReserve(&s.Handlers, s.HandlerCount, &s.HandlerCapacity, kHandlerGrowth)) {
    if ((Flags & AUTH_OP_VERIFY) != 0) s.LostHandlerFlags |= Flags;
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN at = s.HandlerCount;
  if ((Flags & AUTH_OP_MEASURE) != 0) {
    ++s.MeasureCount;
  } else {
    for (UINTN i = s.HandlerCount; i > s.HandlerCount - s.MeasureCount; --i) s.Handlers[i] = s.Handlers[i - 1];
    at = s.HandlerCount - s.MeasureCount;
  }
  s.Handlers[at] = {Flags, Handler};
  ++s.HandlerCount;
  return EFI_SUCCESS;
}

EFI_STATUS RunAuthHandlers(UINT32 Operation, UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File,
                           VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  if (File == nullptr && FileBuffer == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 select = FileBuffer != nullptr ? kBufferOps : kNoBufferOps;
  // A check that could not be registered fails closed, but not for the
  // platform's own images: refusing those would stop the boot.
  const UINT32 lost = gImageAuth.LostHandlerFlags;
  if ((lost & select) != 0 && (lost & Operation) != 0 &&
      (File == nullptr || GetImageOrigin(File) != IMAGE_ORIGIN_FIRMWARE)) {
    return EFI_ACCESS_DENIED;
  }
  // Count and table are read afresh each pass: a handler may register another.
  for (UINTN i = 0; i < gImageAuth.HandlerCount; ++i) {
    const AUTH_HANDLER_ENTRY entry = gImageAuth.Handlers[i];
    if ((entry.Flags & select) == 0 || (entry.Flags & Operation) == 0) continue;
    EFI_STATUS status = entry.Handler(AuthenticationStatus, File, FileBuffer, FileSize, BootPolicy);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL* File) {
  return RunAuthHandlers(AUTH_OP_STATE, AuthenticationStatus, File, nullptr, 0, FALSE);
}

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* File,
                                     VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  // Images not from the platform firmware wait for the end of DXE.
  if (FileBuffer != nullptr && (File == nullptr || GetImageOrigin(File) != IMAGE_ORIGIN_FIRMWARE)) {
    EFI_STATUS status = DeferNonFirmwareImage(File, BootPolicy);
    if (EFI_ERROR(status)) return status;
  }
  return RunAuthHandlers(kFileAuthenticationOps, 0, File, FileBuffer, FileSize, BootPolicy);
}
