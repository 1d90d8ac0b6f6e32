// Look-ups in the signature databases "db", "dbx" and "dbt": the image digest
// and PKCS#7 signatures, with the revocation-time rule for time-stamped
// signatures. Every certificate decision is the crypto service's.
#pragma once

#include "image_auth/image_hash.h"
#include "uefi/base.h"
#include "uefi/signature_list.h"

// One signature list as the walk found it. Handle is FALSE for a list that is
// stepped over unread (entry size below 16 or header past the list's end).
struct SIGNATURE_LIST_VIEW {
  UINTN Offset;  // of the list from the start of the data
  const UINT8* List;
  UINT32 ListSize;
  UINT32 HeaderSize;
  UINT32 SignatureSize;
  UINTN EntryCount;      // whole entries after the list header
  const UINT8* Entries;  // the first EFI_SIGNATURE_DATA
  BOOLEAN Handle;
};

// Steps the walk over Data[0..DataSize) from *Offset: FALSE when it ends
// (no bytes left, a header that does not fit, a list shorter than its header
// or longer than what remains); else fills View and moves *Offset past it.
BOOLEAN NextSignatureList(const UINT8* Data, UINTN DataSize, UINTN* Offset, SIGNATURE_LIST_VIEW* View);

// TRUE when Call's current digest is listed in VariableName ("db"/"dbx").
BOOLEAN IsDigestInDatabase(const IMAGE_VERIFY_CALL* Call, const CHAR16* VariableName);
// TRUE when an entry of VariableName matches the signed data; Code is the
// crypto request of that database (CRYPTO_REQ_MATCH_DB/DBX/DBT). A "db"
// certificate match records its entry in Call->DbMatchOffset/Size, a "dbt"
// match the signing time in Call->TimeStampTime.
BOOLEAN IsSignedDataInDatabase(IMAGE_VERIFY_CALL* Call, const UINT8* SignedData, UINTN SignedDataSize,
                               const CHAR16* VariableName, UINT8 Code);

// Bit i (a HashPeImage index) set when VariableName holds a list of that
// digest type; every bit for a "dbx" that cannot be read.
UINT32 DigestListsInDatabase(const CHAR16* VariableName);

// 0 when Name is "dbx", else the difference of the first characters that differ.
INTN IsDbxName(const CHAR16* Name);
// Seconds since 1970-01-01 00:00:00 of Time read as UTC; *Seconds is 0 and
// EFI_INVALID_PARAMETER returned for a field out of range.
EFI_STATUS EfiTimeToSeconds(const EFI_TIME* Time, UINT64* Seconds);
