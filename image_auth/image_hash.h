// Authenticode image hashing and the Secure Boot verifier's module-wide state.
#pragma once

#include "platform/crypto_service.h"
#include "uefi/base.h"

// Algorithm indices of HashPeImage; kHashIndexNone marks "no digest yet".
constexpr UINT32 kHashIndexSha1 = 0;
constexpr UINT32 kHashIndexSha256 = 1;
constexpr UINT32 kHashIndexSha384 = 2;
constexpr UINT32 kHashIndexSha512 = 3;
constexpr UINT32 kHashIndexNone = 4;

// The single state of the Secure Boot verifier, not per image: the
// verification handler fills the image fields before anything is hashed, and
// each verification overwrites them.
struct IMAGE_VERIFY_STATE {
  const UINT8* FileBase;  // the image buffer under verification; the caller's
  UINTN FileLength;
  UINT32 PeOffset;               // e_lfanew when the buffer starts with "MZ", else 0
  const UINT8* PeHeader;         // FileBase + PeOffset: the PE signature
  UINT32 HashIndex;              // algorithm of the valid digest in Digest, kHashIndexNone when none
  UINTN DigestLength;            // 0 when none
  UINT8 Digest[64];              // zero behind DigestLength
  EFI_GUID DigestSignatureType;  // EFI_CERT_SHA*_GUID naming the digest in a signature list
  UINT32 DbMatchOffset;          // the "db" entry that verified a signature
  UINT32 DbMatchSignatureSize;
  UINT64 TimeStampTime;                    // signing time (seconds since 1970) of a time stamp verified against "dbt"
  UINT8 AuditModeSetting;                  // 1 only when "AuditMode" reads exactly 1, else 0
  UINT8 SecureBootSetting;                 // 0 only when "SecureBoot" reads exactly 0, else 1
  UINT8 OriginPolicy[3];                   // option ROM, removable media, fixed media
  CRYPTO_SERVICE_PROTOCOL* CryptoService;  // null until located
  // Makes the SHA-256, SHA-384 and SHA-512 digests whether or not a result
  // depends on them; only tests set it, to hold the skipping to that result.
  BOOLEAN EveryDigest;
};
extern IMAGE_VERIFY_STATE gImageVerify;

// Authenticode digest of the image in gImageVerify with algorithm Index (0..3)
// into gImageVerify.Digest. Relies on GetPeImageInfo having passed on the
// same buffer. FALSE: no digest of that kind is available.
BOOLEAN HashPeImage(UINT32 Index);
// The EFI_CERT_SHA*_GUID of algorithm Index (0..3): the type of a signature
// list holding such digests.
const EFI_GUID& HashSignatureType(UINT32 Index);
// Learns the digest algorithm of a PKCS#7 signed data from the crypto service
// and hashes the image with it.
EFI_STATUS HashForSignedData(const UINT8* SignedData, UINTN SignedDataSize);
