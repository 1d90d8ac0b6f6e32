// The security handler registry and the two security architectural protocol
// members that dispatch through it.
#include "image_auth/image_auth.h"
#include "lib/service/service.h"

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

IMAGE_ORIGIN CallImageOrigin(AUTH_CALL* Call) {
  if (!Call->OriginKnown) {
    Call->Origin = GetImageOrigin(Call->File);
    Call->OriginKnown = TRUE;
  }
  return Call->Origin;
}

namespace {
// The built-in handlers take the call itself, so that one classification of
// the image serves the whole call; any other handler gets its arguments.
EFI_STATUS CallHandler(AUTH_HANDLER Handler, AUTH_CALL* Call) {
  if (Handler == VerifySecureBootImage) return VerifySecureBootCall(Call);
  if (Handler == MeasureImageHandler) return MeasureImageCall(Call);
  return Handler(Call->AuthenticationStatus, Call->File, Call->FileBuffer, Call->FileSize, Call->BootPolicy);
}
}  // namespace

EFI_STATUS RunAuthHandlersFor(UINT32 Operation, AUTH_CALL* Call) {
  if (Call->File == nullptr && Call->FileBuffer == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 select = Call->FileBuffer != nullptr ? kBufferOps : kNoBufferOps;
  // A check that could not be registered fails closed, but not for the
  // platform's own images: refusing those would stop the boot.
  const UINT32 lost = gImageAuth.LostHandlerFlags;
  if ((lost & select) != 0 && (lost & Operation) != 0 &&
      (Call->File == nullptr || CallImageOrigin(Call) != IMAGE_ORIGIN_FIRMWARE)) {
    return EFI_ACCESS_DENIED;
  }
  // Count and table are read afresh each pass: a handler may register another.
  for (UINTN i = 0; i < gImageAuth.HandlerCount; ++i) {
    const AUTH_HANDLER_ENTRY entry = gImageAuth.Handlers[i];
    if ((entry.Flags & select) == 0 || (entry.Flags & Operation) == 0) continue;
    EFI_STATUS status = CallHandler(entry.Handler, Call);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RunAuthHandlers(UINT32 Operation, UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File,
                           VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  AUTH_CALL call = {AuthenticationStatus, File, FileBuffer, FileSize, BootPolicy, FALSE, IMAGE_ORIGIN_UNKNOWN};
  return RunAuthHandlersFor(Operation, &call);
}

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL* File) {
  return RunAuthHandlers(AUTH_OP_STATE, AuthenticationStatus, File, nullptr, 0, FALSE);
}

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* File,
                                     VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  AUTH_CALL call = {0, File, FileBuffer, FileSize, BootPolicy, FALSE, IMAGE_ORIGIN_UNKNOWN};
  // Images not from the platform firmware wait for the end of DXE.
  if (FileBuffer != nullptr && (File == nullptr || CallImageOrigin(&call) != IMAGE_ORIGIN_FIRMWARE)) {
    EFI_STATUS status = DeferNonFirmwareImage(File, BootPolicy);
    if (EFI_ERROR(status)) return status;
  }
  return RunAuthHandlersFor(kFileAuthenticationOps, &call);
}
