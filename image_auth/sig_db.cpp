#include "image_auth/sig_db.h"

#include "image_auth/image_hash.h"
#include "lib/base/mem.h"
#include "lib/service/service.h"
#include "platform/crypto_service.h"
#include "uefi/image_security.h"

namespace {

constexpr UINTN kListHeader = sizeof(EFI_SIGNATURE_LIST);
constexpr UINTN kEntryHeader = sizeof(EFI_SIGNATURE_DATA);

// Entry sizes of the list types the verifier reads: 16 bytes of owner, then
// the digest, or the certificate hash and its revocation time. 0: an X.509
// certificate, of any size above the owner.
struct LIST_TYPE_SIZE {
  const EFI_GUID* Type;
  UINT32 SignatureSize;
};
constexpr LIST_TYPE_SIZE kListTypeSizes[] = {
    {&gEfiCertSha1Guid, 16 + 20},       {&gEfiCertSha256Guid, 16 + 32},
    {&gEfiCertSha384Guid, 16 + 48},     {&gEfiCertSha512Guid, 16 + 64},
    {&gEfiCertX509Sha256Guid, 16 + 48}, {&gEfiCertX509Sha384Guid, 16 + 64},
    {&gEfiCertX509Sha512Guid, 16 + 80}, {&gEfiCertX509Guid, 0},
};

// Every list of Data frames exactly up to its end, and every list of a type
// the verifier reads holds whole entries of the size its type gives. Lists
// of other types are only framed.
BOOLEAN ListsParseToTheEnd(const UINT8* Data, UINTN DataSize) {
  UINTN offset = 0;
  while (offset < DataSize) {
    UINTN remaining = DataSize - offset;
    if (remaining < kListHeader) return FALSE;
    const UINT8* list = Data + offset;
    UINT32 listSize = ReadLe32(list + offsetof(EFI_SIGNATURE_LIST, SignatureListSize));
    UINT64 headerEnd =
        static_cast<UINT64>(kListHeader) + ReadLe32(list + offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize));
    if (listSize < headerEnd || listSize > remaining) return FALSE;
    UINT32 entrySize = ReadLe32(list + offsetof(EFI_SIGNATURE_LIST, SignatureSize));
    for (const LIST_TYPE_SIZE& known : kListTypeSizes) {
      if (!GuidEqual(list, known.Type)) continue;
      BOOLEAN sizeFits = known.SignatureSize == 0 ? entrySize > kEntryHeader : entrySize == known.SignatureSize;
      if (!sizeFits || (listSize - headerEnd) % entrySize != 0) return FALSE;
      break;
    }
    offset += listSize;
  }
  return TRUE;
}

// Reads a database. FALSE with *Found set when the look-up is decided
// without data: an unreadable "dbx" forbids everything, any other failure
// or an empty variable matches nothing. A "dbx" whose lists do not parse to
// its end counts as unreadable: a list cut or mis-sized would hide every
// revocation behind it.
BOOLEAN ReadDatabase(const CHAR16* VariableName, UINT8** Data, UINTN* DataSize, BOOLEAN* Found) {
  VOID* data = nullptr;
  UINTN size = 0;
  EFI_STATUS status = ReadVariableAlloc(VariableName, gEfiImageSecurityDatabaseGuid, &size, &data);
  BOOLEAN dbx = IsDbxName(VariableName) == 0;
  if (EFI_ERROR(status) || data == nullptr || size == 0) {
    PoolFree(data);
    *Found = EFI_ERROR(status) && status != EFI_NOT_FOUND && dbx;
    return FALSE;
  }
  if (dbx && !ListsParseToTheEnd(static_cast<const UINT8*>(data), size)) {
    PoolFree(data);
    *Found = TRUE;
    return FALSE;
  }
  *Data = static_cast<UINT8*>(data);
  *DataSize = size;
  return TRUE;
}

enum ENTRY_KIND { kEntryNone, kEntryCertificate, kEntryDigest, kEntryCertHash };

// The kind an entry of this list has for a signature look-up, and for
// certificate hashes the hash length in front of the revocation time.
ENTRY_KIND ListKind(const IMAGE_VERIFY_CALL& Call, const UINT8* Type, UINTN* HashLength) {
  if (GuidEqual(Type, &gEfiCertX509Guid)) return kEntryCertificate;
  if (Call.DigestLength >= 32 && GuidEqual(Type, &Call.DigestSignatureType)) return kEntryDigest;
  if (GuidEqual(Type, &gEfiCertX509Sha256Guid)) {
    *HashLength = 32;
    return kEntryCertHash;
  }
  if (GuidEqual(Type, &gEfiCertX509Sha384Guid)) {
    *HashLength = 48;
    return kEntryCertHash;
  }
  if (GuidEqual(Type, &gEfiCertX509Sha512Guid)) {
    *HashLength = 64;
    return kEntryCertHash;
  }
  return kEntryNone;
}

// The sizes of a certificate hash with its revocation time: SHA-256, SHA-384
// or SHA-512 and 16 bytes of EFI_TIME.
BOOLEAN IsCertHashEntrySize(UINTN Size) {
  return Size == 32 + sizeof(EFI_TIME) || Size == 48 + sizeof(EFI_TIME) || Size == 64 + sizeof(EFI_TIME);
}

// Revocation time of a certificate-hash entry; 0 (revoked whatever the time
// stamp) when it is invalid.
UINT64 RevocationSeconds(const UINT8* Data, UINTN HashLength) {
  EFI_TIME time;
  CopyBytes(&time, Data + HashLength, sizeof time);
  UINT64 seconds = 0;
  if (EFI_ERROR(EfiTimeToSeconds(&time, &seconds))) return 0;
  return seconds;
}

}  // namespace

BOOLEAN NextSignatureList(const UINT8* Data, UINTN DataSize, UINTN* Offset, SIGNATURE_LIST_VIEW* View) {
  UINTN off = *Offset;
  if (off >= DataSize || DataSize - off < kListHeader) return FALSE;
  UINTN remaining = DataSize - off;
  const UINT8* list = Data + off;
  UINT32 listSize = ReadLe32(list + offsetof(EFI_SIGNATURE_LIST, SignatureListSize));
  if (listSize < kListHeader || listSize > remaining) return FALSE;
  View->Offset = off;
  View->List = list;
  View->ListSize = listSize;
  View->HeaderSize = ReadLe32(list + offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize));
  View->SignatureSize = ReadLe32(list + offsetof(EFI_SIGNATURE_LIST, SignatureSize));
  // 64-bit sums: a header size near 4 GiB must not wrap past the list.
  UINT64 headerEnd = static_cast<UINT64>(kListHeader) + View->HeaderSize;
  View->Handle = View->SignatureSize >= kEntryHeader && headerEnd <= listSize;
  View->EntryCount = View->Handle ? (listSize - headerEnd) / View->SignatureSize : 0;
  View->Entries = View->Handle ? list + headerEnd : nullptr;
  *Offset = off + listSize;
  return TRUE;
}

BOOLEAN IsDigestInDatabase(const IMAGE_VERIFY_CALL* Call, const CHAR16* VariableName) {
  UINT8* data = nullptr;
  UINTN size = 0;
  BOOLEAN found = FALSE;
  if (!ReadDatabase(VariableName, &data, &size, &found)) return found;

  const IMAGE_VERIFY_CALL& s = *Call;
  SIGNATURE_LIST_VIEW view;
  UINTN offset = 0;
  while (!found && NextSignatureList(data, size, &offset, &view)) {
    if (!view.Handle || !GuidEqual(view.List, &s.DigestSignatureType) ||
        view.SignatureSize != s.DigestLength + kEntryHeader) {
      continue;
    }
    for (UINTN i = 0; i < view.EntryCount; ++i) {
      const UINT8* entry = view.Entries + i * view.SignatureSize;
      if (CompareBytes(entry + kEntryHeader, s.Digest, s.DigestLength) == 0) {
        found = TRUE;
        break;
      }
    }
  }
  PoolFree(data);
  return found;
}

BOOLEAN IsSignedDataInDatabase(IMAGE_VERIFY_CALL* Call, const UINT8* SignedData, UINTN SignedDataSize,
                               const CHAR16* VariableName, UINT8 Code) {
  IMAGE_VERIFY_CALL& s = *Call;
  CRYPTO_SERVICE_PROTOCOL* crypto = gImageVerify.CryptoService;
  s.TimeStampTime = 0;
  UINT8* data = nullptr;
  UINTN size = 0;
  BOOLEAN found = FALSE;
  if (!ReadDatabase(VariableName, &data, &size, &found)) return found;

  // "dbt" is read at most once per call, however many hash entries match.
  BOOLEAN dbtConsulted = FALSE;
  BOOLEAN dbtResult = FALSE;
  SIGNATURE_LIST_VIEW view;
  UINTN offset = 0;
  while (!found && NextSignatureList(data, size, &offset, &view)) {
    UINTN hashLength = 0;
    ENTRY_KIND kind = view.Handle ? ListKind(s, view.List, &hashLength) : kEntryNone;
    if (kind == kEntryNone) continue;
    // A certificate hash is asked for only in entries of exactly the hash
    // and its revocation time. The service tells a hash from a certificate
    // by those sizes alone (no DER certificate is that short), so an X.509
    // entry of one of them is no certificate and is never asked about.
    if (kind == kEntryCertHash && view.SignatureSize != kEntryHeader + hashLength + sizeof(EFI_TIME)) continue;
    if (kind == kEntryCertificate && IsCertHashEntrySize(view.SignatureSize - kEntryHeader)) continue;
    for (UINTN i = 0; i < view.EntryCount && !found; ++i) {
      const UINT8* entry = view.Entries + i * view.SignatureSize;
      const UINT8* d = entry + kEntryHeader;
      UINTN length = view.SignatureSize - kEntryHeader;
      if (kind == kEntryDigest) {
        // "dbt" names time-stamping authorities: an image digest there is no time stamp.
        found = Code != CRYPTO_REQ_MATCH_DBT && length == s.DigestLength && CompareBytes(d, s.Digest, length) == 0;
        continue;
      }
      // A certificate hash goes with its revocation time: the service tells
      // the hash by the size.
      if (crypto == nullptr) continue;
      VOID* digest = s.Digest;
      UINTN digestSize = s.DigestLength;
      EFI_STATUS status = crypto->SignedDataRequest(crypto, SignedData, SignedDataSize, d, length, &digest, &digestSize,
                                                    Code, CRYPTO_CLASS_MATCH);
      if (EFI_ERROR(status)) {
        // A "dbx" entry the service could not decide on revokes; any other
        // error is its "no match".
        found = Code == CRYPTO_REQ_MATCH_DBX && CryptoUndecided(status);
        continue;
      }
      if (Code == CRYPTO_REQ_MATCH_DB) {
        s.DbMatchOffset = static_cast<UINT32>(entry - data);
        s.DbMatchSignatureSize = view.SignatureSize;
        found = TRUE;
      } else if (Code == CRYPTO_REQ_MATCH_DBT) {
        s.TimeStampTime = digestSize;
        found = TRUE;
      } else if (kind == kEntryCertificate) {
        found = TRUE;
      } else {
        UINT64 revoked = RevocationSeconds(d, hashLength);
        if (revoked == 0) {
          found = TRUE;
          continue;
        }
        if (!dbtConsulted) {
          dbtResult = IsSignedDataInDatabase(Call, SignedData, SignedDataSize, u"dbt", CRYPTO_REQ_MATCH_DBT);
          dbtConsulted = TRUE;
        }
        // Only a signature time-stamped before the revocation outlives it.
        found = !dbtResult || s.TimeStampTime >= revoked;
      }
    }
  }
  PoolFree(data);
  return found;
}

UINT32 DigestListsInDatabase(const CHAR16* VariableName) {
  constexpr UINT32 kEvery = (1u << kHashIndexNone) - 1;
  UINT8* data = nullptr;
  UINTN size = 0;
  BOOLEAN found = FALSE;
  if (!ReadDatabase(VariableName, &data, &size, &found)) return found ? kEvery : 0;
  UINT32 lists = 0;
  SIGNATURE_LIST_VIEW view;
  UINTN offset = 0;
  while (lists != kEvery && NextSignatureList(data, size, &offset, &view)) {
    for (UINT32 i = 0; view.Handle && i < kHashIndexNone; ++i) {
      if (GuidEqual(view.List, &HashSignatureType(i))) lists |= 1u << i;
    }
  }
  PoolFree(data);
  return lists;
}

INTN IsDbxName(const CHAR16* Name) {
  static constexpr CHAR16 kDbx[] = u"dbx";
  UINTN i = 0;
  while (Name[i] != 0 && Name[i] == kDbx[i]) ++i;
  return static_cast<INTN>(Name[i]) - static_cast<INTN>(kDbx[i]);
}

EFI_STATUS EfiTimeToSeconds(const EFI_TIME* Time, UINT64* Seconds) {
  static constexpr UINT16 kDaysBefore[2][12] = {
      {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
      {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
  };
  constexpr UINT64 kDay = 86400;
  *Seconds = 0;
  if (Time->Year < 1970 || Time->Month < 1 || Time->Month > 12 || Time->Day < 1 || Time->Day > 31 || Time->Hour > 23 ||
      Time->Minute > 59 || Time->Second > 60) {
    return EFI_INVALID_PARAMETER;
  }
  auto leap = [](UINT32 Y) { return (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0; };
  UINT64 total = 0;
  for (UINT32 y = 1970; y < Time->Year; ++y) total += kDay * (leap(y) ? 366 : 365);
  total += kDay * kDaysBefore[leap(Time->Year) ? 1 : 0][Time->Month - 1];
  total += kDay * (Time->Day - 1) + 60 * (60 * static_cast<UINT64>(Time->Hour) + Time->Minute) + Time->Second;
  *Seconds = total;
  return EFI_SUCCESS;
}
