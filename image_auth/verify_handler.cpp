// The Secure Boot decision for every image not from the platform firmware:
// signatures against "dbx" then "db", then the three digests likewise.
#include "image_auth/exec_info.h"
#include "image_auth/image_auth.h"
#include "image_auth/image_hash.h"
#include "image_auth/pe_image.h"
#include "image_auth/sig_db.h"
#include "lib/base/mem.h"
#include "lib/devpath/devpath_text.h"
#include "lib/service/service.h"
#include "platform/verified_db_entry.h"
#include "uefi/guids.h"
#include "uefi/pe.h"

namespace {

constexpr UINT8 kPolicyAlways = 0;  // run without a check
constexpr UINT8 kPolicyDeny = 4;    // verify, refuse on failure

constexpr UINT32 kActionFailed = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
constexpr UINT32 kActionPassed = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
constexpr UINT32 kActionFound = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
constexpr UINT32 kActionPolicyFailed = EFI_IMAGE_EXECUTION_POLICY_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED;

constexpr UINTN kPeHeaderMinimum = 248;  // signature, file header and a PE32+ optional header with 16 entries

UINT8 PolicyFor(AUTH_CALL* Call) {
  if (Call->File == nullptr) return kPolicyDeny;
  switch (CallImageOrigin(Call)) {
    case IMAGE_ORIGIN_FIRMWARE:
      return kPolicyAlways;
    case IMAGE_ORIGIN_OPTION_ROM:
      return gImageVerify.OriginPolicy[0];
    case IMAGE_ORIGIN_REMOVABLE_MEDIA:
      return gImageVerify.OriginPolicy[1];
    case IMAGE_ORIGIN_FIXED_MEDIA:
      return gImageVerify.OriginPolicy[2];
    default:
      return kPolicyDeny;
  }
}

// A one-byte global variable; FALSE when it cannot be read or is not
// exactly one byte long, so that "00 01" never reads as 0.
BOOLEAN ReadSettingByte(const CHAR16* Name, UINT8* Value) {
  VOID* data = nullptr;
  UINTN size = 0;
  EFI_STATUS status = ReadVariableAlloc(Name, gEfiGlobalVariableGuid, &size, &data);
  BOOLEAN ok = !EFI_ERROR(status) && data != nullptr && size == 1;
  if (ok) *Value = *static_cast<const UINT8*>(data);
  PoolFree(data);
  return ok;
}

// FALSE when the digest's list could not be built, so nothing was recorded.
BOOLEAN RecordDigest(const IMAGE_VERIFY_CALL& Call, UINT32 Action, const CHAR16* Name,
                     const EFI_DEVICE_PATH_PROTOCOL* File) {
  EFI_SIGNATURE_LIST* list = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(BuildSignatureList(Call.Digest, Call.DigestLength, Call.DigestSignatureType, &list, &size))) {
    return FALSE;
  }
  AddImageExecutionInfo(Action, Name, File, list, size);
  PoolFree(list);
  return TRUE;
}

// Audit mode: the certificates the service names for this signature.
void RecordCertificates(const UINT8* SignedData, UINTN SignedDataSize, UINT8 Code, UINT32 Action, const CHAR16* Name,
                        const EFI_DEVICE_PATH_PROTOCOL* File) {
  CRYPTO_SERVICE_PROTOCOL* crypto = gImageVerify.CryptoService;
  VOID* list = nullptr;
  UINTN size = 0;
  (void)crypto->SignedDataRequest(crypto, SignedData, SignedDataSize, nullptr, 0, &list, &size, Code,
                                  CRYPTO_CLASS_MATCH);
  if (list == nullptr) return;
  AddCertificateListInfo(static_cast<const UINT8*>(list), size, Action, Name, File);
  PoolFree(list);
}

// The "db" entry behind the last image accepted through a certificate.
void PublishDbMatch(const IMAGE_VERIFY_CALL& Call) {
  VOID* table = nullptr;
  if (EFI_ERROR(FindConfigTable(gVerifiedDbEntryTableGuid, &table)) || table == nullptr) {
    table = PoolAlloc(sizeof(VERIFIED_DB_ENTRY_TABLE));
    if (table == nullptr) return;
    if (EFI_ERROR(gService.BootServices->InstallConfigurationTable(&gVerifiedDbEntryTableGuid, table))) {
      PoolFree(table);
      return;
    }
  }
  auto* bytes = static_cast<UINT8*>(table);
  WriteLe32(bytes + offsetof(VERIFIED_DB_ENTRY_TABLE, EntryOffset), Call.DbMatchOffset);
  WriteLe32(bytes + offsetof(VERIFIED_DB_ENTRY_TABLE, EntrySize), Call.DbMatchSignatureSize);
}

enum WALK_END { kWalkDone, kWalkRevoked, kWalkFailed };

// Every WIN_CERTIFICATE of [Offset, End): "dbx" before "db" for each PKCS#7
// signature. *Status and *Action carry the outcome; kWalkRevoked when a "dbx"
// match outside audit mode decides the image at once, kWalkFailed when a
// signature could not be checked outside audit mode (audit mode goes on, its
// records of the later signatures are its whole output). *Exact tells
// whether the walk ended exactly at End.
WALK_END WalkCertificates(IMAGE_VERIFY_CALL* Call, UINT64 Offset, UINT64 End, EFI_STATUS* Status, UINT32* Action,
                          const CHAR16* Name, const EFI_DEVICE_PATH_PROTOCOL* File, BOOLEAN* Exact) {
  IMAGE_VERIFY_STATE& s = gImageVerify;
  CRYPTO_SERVICE_PROTOCOL* crypto = s.CryptoService;
  WALK_END end = kWalkDone;
  while (end == kWalkDone && Offset < End) {
    const UINT8* cert = Call->File.Buffer + Offset;
    UINT64 remaining = End - Offset;
    if (remaining <= sizeof(WIN_CERTIFICATE)) break;
    UINT32 length = ReadLe32(cert + offsetof(WIN_CERTIFICATE, dwLength));
    if (remaining < length) break;
    UINT16 type = ReadLe16(cert + offsetof(WIN_CERTIFICATE, wCertificateType));

    const UINT8* signedData = nullptr;
    UINTN signedSize = 0;
    if (type == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
      if (length <= sizeof(WIN_CERTIFICATE)) break;
      signedData = cert + sizeof(WIN_CERTIFICATE);
      signedSize = length - sizeof(WIN_CERTIFICATE);
    } else if (type == WIN_CERT_TYPE_EFI_GUID) {
      constexpr UINTN kGuidHeader = sizeof(WIN_CERTIFICATE) + sizeof(EFI_GUID);
      if (length <= kGuidHeader) break;
      if (GuidEqual(cert + sizeof(WIN_CERTIFICATE), &gEfiCertTypePkcs7Guid)) {
        signedData = cert + kGuidHeader;
        signedSize = length - kGuidHeader;
      }
    } else if (length < sizeof(WIN_CERTIFICATE)) {
      break;
    }

    if (signedData != nullptr) {
      EFI_STATUS hashed = HashForSignedData(Call, signedData, signedSize);
      if (!EFI_ERROR(hashed)) {
        if (IsSignedDataInDatabase(Call, signedData, signedSize, u"dbx", CRYPTO_REQ_MATCH_DBX)) {
          *Status = EFI_ACCESS_DENIED;
          *Action = kActionFound;
          if (s.AuditModeSetting == 0) end = kWalkRevoked;
        } else if (EFI_ERROR(*Status) &&
                   IsSignedDataInDatabase(Call, signedData, signedSize, u"db", CRYPTO_REQ_MATCH_DB)) {
          *Status = EFI_SUCCESS;
        }
        if (s.AuditModeSetting == 1) {
          RecordCertificates(signedData, signedSize, CRYPTO_REQ_FAILED_CERTS,
                             kActionFailed | EFI_IMAGE_EXECUTION_INITIALIZED, Name, File);
          RecordCertificates(signedData, signedSize, CRYPTO_REQ_VERDICT_CERTS,
                             (EFI_ERROR(*Status) ? kActionFailed : kActionPassed) | EFI_IMAGE_EXECUTION_INITIALIZED,
                             Name, File);
        }
      } else if (hashed == EFI_ACCESS_DENIED) {
        // Not a signature to step over: the check itself failed, and a
        // failed check refuses.
        *Status = EFI_ACCESS_DENIED;
        *Action = kActionFailed;
        if (s.AuditModeSetting == 0) end = kWalkFailed;
      }
      // Whatever the service kept for this signature goes, on every way out.
      (void)crypto->SignedDataRequest(crypto, signedData, signedSize, nullptr, 0, nullptr, nullptr, CRYPTO_REQ_RELEASE,
                                      CRYPTO_CLASS_RELEASE);
    }
    // Entries start 8-byte aligned; the sum is 64-bit so it cannot wrap.
    Offset += (static_cast<UINT64>(length) + 7) & ~static_cast<UINT64>(7);
  }
  *Exact = Offset == End;
  return end;
}

// Headers the verifier relies on, decoded once into Call->Pe: PE32 or PE32+
// (the reader also takes TE images, which carry no certificate table), and
// a certificate table inside the file.
BOOLEAN CheckHeaders(IMAGE_VERIFY_CALL* Call) {
  PE_IMAGE_INFO info;
  ZeroBytes(&info, sizeof info);
  info.ReadCallback = ReadVerifiedImage;
  info.Handle = &Call->File;
  if (EFI_ERROR(GetPeImageView(&info, &Call->Pe))) return FALSE;
  const PE_IMAGE_VIEW& pe = Call->Pe;
  UINT64 length = Call->File.FileSize;
  if (!pe.Decoded || length < sizeof(IMAGE_DOS_HEADER)) return FALSE;
  if (static_cast<UINT64>(pe.HeaderOffset) + kPeHeaderMinimum > length) return FALSE;
  // The certificate table's VirtualAddress is a file offset; 64-bit sum.
  return pe.SecuritySize == 0 || static_cast<UINT64>(pe.SecurityOffset) + pe.SecuritySize <= length;
}

}  // namespace

VOID EFIAPI StartSecureBootVerification(EFI_EVENT Event, VOID* Context) {
  IMAGE_VERIFY_STATE& s = gImageVerify;
  s.OriginPolicy[0] = s.OriginPolicy[1] = s.OriginPolicy[2] = kPolicyDeny;
  // Without a readable setting verification stays on.
  UINT8 secureBoot = 1;
  s.SecureBootSetting = ReadSettingByte(u"SecureBoot", &secureBoot) && secureBoot == 0 ? 0 : 1;
  s.CryptoService = static_cast<CRYPTO_SERVICE_PROTOCOL*>(LocateProtocolInterface(gCryptoServiceProtocolGuid));
  (void)AddAuthHandler(VerifySecureBootImage, kSecureBootHandlerFlags);
}

EFI_STATUS VerifySecureBootImage(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                                 UINTN FileSize, BOOLEAN BootPolicy) {
  AUTH_CALL call = {AuthenticationStatus, File, FileBuffer, FileSize, BootPolicy, FALSE, IMAGE_ORIGIN_UNKNOWN};
  return VerifySecureBootCall(&call);
}

EFI_STATUS VerifySecureBootCall(AUTH_CALL* Call) {
  IMAGE_VERIFY_STATE& s = gImageVerify;
  const EFI_DEVICE_PATH_PROTOCOL* file = Call->File;
  EFI_STATUS status = EFI_ACCESS_DENIED;
  UINT32 action = kActionFailed;

  if (PolicyFor(Call) == kPolicyAlways) return EFI_SUCCESS;
  // Audit mode only when "AuditMode" reads exactly 1: every later test sees
  // 0 or 1, so no other value can be read as both enforcing and auditing.
  UINT8 audit = 0;
  s.AuditModeSetting = ReadSettingByte(u"AuditMode", &audit) && audit == 1 ? 1 : 0;
  if (s.SecureBootSetting == 0 && s.AuditModeSetting == 0) return EFI_SUCCESS;

  CHAR16* name = file != nullptr ? ConvertDevicePathToText(file, FALSE, TRUE) : nullptr;
  if (s.CryptoService == nullptr) {
    // Nothing can be checked: refused even in audit mode.
    AddImageExecutionInfo(kActionPolicyFailed, name, file, nullptr, 0);
    PoolFree(name);
    return EFI_ACCESS_DENIED;
  }
  if (Call->FileBuffer == nullptr) {
    PoolFree(name);
    return EFI_INVALID_PARAMETER;
  }

  // This image's work: its headers decoded once, each digest made once,
  // whoever asks for it.
  IMAGE_VERIFY_CALL check;
  BeginVerifyCall(&check, Call->FileBuffer, Call->FileSize);
  BOOLEAN headersOk = CheckHeaders(&check);
  BOOLEAN digests = headersOk;
  if (headersOk && check.Pe.SecuritySize != 0) {
    BOOLEAN exact = FALSE;
    UINT64 certOffset = check.Pe.SecurityOffset;
    WALK_END end =
        WalkCertificates(&check, certOffset, certOffset + check.Pe.SecuritySize, &status, &action, name, file, &exact);
    if (end != kWalkDone) {
      digests = FALSE;
    } else if (action == kActionFound) {
      digests = s.AuditModeSetting == 1;
    } else if (!exact) {
      status = EFI_ACCESS_DENIED;  // a malformed table voids what the signatures gave
    }
  }

  if (digests) {
    // A digest is made only where a result can depend on it: a "dbx" list of
    // its type (any type when "dbx" cannot be read), a "db" list while the
    // image is not yet allowed, audit mode's records, and the SHA-512 digest
    // a refusal records when no look-up decided. SHA-1 digests revoke but
    // never allow, so they come first and only for a "dbx" list.
    UINT32 revoking = DigestListsInDatabase(u"dbx");
    UINT32 allowing = DigestListsInDatabase(u"db");
    for (UINT32 i = kHashIndexSha1; i <= kHashIndexSha512; ++i) {
      UINT32 bit = 1u << i;
      BOOLEAN needed = (revoking & bit) != 0;
      if (i != kHashIndexSha1 &&
          (s.AuditModeSetting == 1 || (EFI_ERROR(status) && ((allowing & bit) != 0 || i == kHashIndexSha512)))) {
        needed = TRUE;
      }
      if (!needed) continue;
      if (!HashPeImage(&check, i)) {
        // A digest a look-up needs and cannot have refuses the image; audit
        // mode still records the digests that can be made.
        status = EFI_ACCESS_DENIED;
        action = kActionFailed;
        if (s.AuditModeSetting == 0) break;
        continue;
      }
      if (IsDigestInDatabase(&check, u"dbx")) {
        status = EFI_ACCESS_DENIED;
        action = kActionFound;
        if (s.AuditModeSetting == 0) break;
      } else if (i == kHashIndexSha1) {
        continue;
      } else if (EFI_ERROR(status) && IsDigestInDatabase(&check, u"db")) {
        status = EFI_SUCCESS;
        action = kActionPassed;
      } else {
        action = kActionFailed;
      }
      if (s.AuditModeSetting == 1 && RecordDigest(check, action | EFI_IMAGE_EXECUTION_INITIALIZED, name, file)) {
        action += EFI_IMAGE_EXECUTION_INITIALIZED;
      }
    }
  }

  // The refusal carries the digest it was decided on. One decided by a
  // digest that could not be made records nothing: a record without a
  // digest is never suppressed as a repeat, so each retry would add one.
  if (headersOk && EFI_ERROR(status) && check.HashIndex != kHashIndexNone)
    (void)RecordDigest(check, action, name, file);
  if (!EFI_ERROR(status) && check.DbMatchOffset != 0 && check.DbMatchSignatureSize != 0) PublishDbMatch(check);
  if (EFI_ERROR(status)) status = EFI_ACCESS_DENIED;
  PoolFree(name);
  return s.AuditModeSetting == 1 ? EFI_SUCCESS : status;
}
