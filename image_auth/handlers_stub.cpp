// Placeholders of the built-in handlers: each lets every image pass. The start
// routine registers the verification handler with its final flags.
#include "image_auth/image_auth.h"

EFI_STATUS CheckImageBlockPolicy(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                                 UINTN FileSize, BOOLEAN BootPolicy) {
  return EFI_SUCCESS;
}

EFI_STATUS MeasureImageHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                               UINTN FileSize, BOOLEAN BootPolicy) {
  return EFI_SUCCESS;
}

EFI_STATUS VerifySecureBootImage(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                                 UINTN FileSize, BOOLEAN BootPolicy) {
  return EFI_SUCCESS;
}

VOID EFIAPI StartSecureBootVerification(EFI_EVENT Event, VOID* Context) {
  (void)AddAuthHandler(VerifySecureBootImage, kSecureBootHandlerFlags);
}
