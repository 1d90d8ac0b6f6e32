// The image execution information table: what the verifier refused, or in
// audit mode what it found, handed to the operating system.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/image_execution_info.h"
#include "uefi/image_security.h"
#include "uefi/signature_list.h"

// One-entry signature list (owner all zero) in zero-filled boot-services pool,
// owned by the caller; *List is null on failure.
EFI_STATUS BuildSignatureList(const VOID* Data, UINTN DataSize, const EFI_GUID& SignatureType,
                              EFI_SIGNATURE_LIST** List, UINTN* ListSize);

// Appends one record and republishes the table; a failure records nothing.
// Name may be null; Signature may be null with SignatureSize 0.
void AddImageExecutionInfo(UINT32 Action, const CHAR16* Name, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                           const EFI_SIGNATURE_LIST* Signature, UINTN SignatureSize);

// One record per certificate of a CERT_POINTER_LIST, all with the same Action.
void AddCertificateListInfo(const UINT8* CertList, UINTN CertListSize, UINT32 Action, const CHAR16* Name,
                            const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
