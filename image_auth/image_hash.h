// Authenticode image hashing, the Secure Boot verifier's module state and
// the state of one verification call.
#pragma once

#include "image_auth/pe_image.h"
#include "platform/crypto_service.h"
#include "uefi/base.h"

// Algorithm indices of HashPeImage; kHashIndexNone marks "no digest yet".
constexpr UINT32 kHashIndexSha1 = 0;
constexpr UINT32 kHashIndexSha256 = 1;
constexpr UINT32 kHashIndexSha384 = 2;
constexpr UINT32 kHashIndexSha512 = 3;
constexpr UINT32 kHashIndexNone = 4;

// The Secure Boot verifier's module state: what outlives one call.
struct IMAGE_VERIFY_STATE {
  UINT8 AuditModeSetting;                  // 1 only when "AuditMode" reads exactly 1, else 0
  UINT8 SecureBootSetting;                 // 0 only when "SecureBoot" reads exactly 0, else 1
  UINT8 OriginPolicy[3];                   // option ROM, removable media, fixed media
  CRYPTO_SERVICE_PROTOCOL* CryptoService;  // null until located
};
extern IMAGE_VERIFY_STATE gImageVerify;

// The hashing work of one verification call: the image's hash regions, laid
// out once, and every digest made, so that no algorithm is computed twice for
// one image. All zero: nothing done yet.
struct IMAGE_HASH_CACHE {
  BOOLEAN LaidOut;   // the regions below are decided
  BOOLEAN LayoutOk;  // FALSE: the image has no digest of any kind
  UINTN RegionCount;
  const UINT8* RegionAddress[kCryptoMaxRegions];  // into the caller's image buffer
  UINTN RegionSize[kCryptoMaxRegions];
  UINT32 Made;  // bit i: Digests[i] holds the digest of algorithm i
  UINT8 Digests[kHashIndexNone][kCryptoDigestBufferSize];
};

// What one verification works on, on the verifier's stack and handed down:
// the file and its decoded headers, the hashing done, the current digest,
// the "db" entry that verified a signature and a time stamp's signing time.
// BeginVerifyCall sets it up.
struct IMAGE_VERIFY_CALL {
  IMAGE_BUFFER File;  // the caller's buffer, read only
  PE_IMAGE_VIEW Pe;   // decoded once the header checks have passed
  IMAGE_HASH_CACHE Hash;
  UINT32 HashIndex;              // algorithm of the valid digest in Digest, kHashIndexNone when none
  UINTN DigestLength;            // 0 when none
  UINT8 Digest[64];              // zero behind DigestLength
  EFI_GUID DigestSignatureType;  // EFI_CERT_SHA*_GUID naming the digest in a signature list
  UINT32 DbMatchOffset;          // the "db" entry that verified a signature
  UINT32 DbMatchSignatureSize;
  UINT64 TimeStampTime;  // signing time (seconds since 1970) of a time stamp verified against "dbt"
};

// A call over FileBuffer with nothing decoded, hashed or matched yet.
void BeginVerifyCall(IMAGE_VERIFY_CALL* Call, const VOID* FileBuffer, UINTN FileSize);

// Authenticode digest of Call's image with algorithm Index (0..3) into
// Call->Digest. Relies on the header checks having passed on the same buffer
// and Call->Pe holding their view. Regions that follow each other in the
// file are hashed as one, so the service gets at most kCryptoMaxRegions; an
// image that still needs more has no digest. The layout and each digest are
// kept in Call->Hash for further calls. FALSE: no digest of that kind.
BOOLEAN HashPeImage(IMAGE_VERIFY_CALL* Call, UINT32 Index);
// The EFI_CERT_SHA*_GUID of algorithm Index (0..3): the type of a signature
// list holding such digests.
const EFI_GUID& HashSignatureType(UINT32 Index);
// Learns the digest algorithm of a PKCS#7 signed data from the crypto service
// and hashes Call's image with it. EFI_UNSUPPORTED: a signature the service
// does not read or an algorithm outside the four, to be stepped over;
// EFI_ACCESS_DENIED: the check cannot be made (the service could not decide,
// or the digest cannot be computed), which refuses the image.
EFI_STATUS HashForSignedData(IMAGE_VERIFY_CALL* Call, const UINT8* SignedData, UINTN SignedDataSize);
