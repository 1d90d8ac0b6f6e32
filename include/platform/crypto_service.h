// Platform crypto service: all signature and digest arithmetic of the Secure
// Boot verifier. Produced outside this system; located once by the verifier.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID gCryptoServiceProtocolGuid = {
    0x5F87BA17, 0x957D, 0x433D, {0x9E, 0x15, 0xC0, 0xE7, 0xC8, 0x79, 0x88, 0x99}};

// Hash algorithms HashRegions accepts (the EFI_HASH_PROTOCOL algorithm GUIDs).
inline constexpr EFI_GUID gEfiHashAlgorithmSha1Guid = {
    0x2AE9D80F, 0x3FB2, 0x4095, {0xB7, 0xB1, 0xE9, 0x31, 0x57, 0xB9, 0x46, 0xB6}};
inline constexpr EFI_GUID gEfiHashAlgorithmSha256Guid = {
    0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
inline constexpr EFI_GUID gEfiHashAlgorithmSha384Guid = {
    0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
inline constexpr EFI_GUID gEfiHashAlgorithmSha512Guid = {
    0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};

// What a match means for each database, where the interface leaves it to the
// service: a "db" entry matches when the signature holds over the image
// digest the caller passes and the entry anchors the signer's chain (an
// X.509 certificate) or names a certificate of it (a certificate hash). A
// "dbx" entry matches when it names any certificate of the signer's chain,
// including "db" certificates the signature does not carry: the service reads
// "db" itself (GetVariable under EFI_IMAGE_SECURITY_DATABASE_GUID), stepping
// over lists as the verifier does, so that revoking a root "db" trusts
// revokes every image below it. A "dbt" entry matches when it anchors the
// signature's time stamp, whose imprint is that signature's.

// SignedDataRequest codes; each travels with the class named beside it.
enum : UINT8 {
  CRYPTO_REQ_RELEASE = 0,           // class CRYPTO_CLASS_RELEASE: drop what requests on a signed data kept
  CRYPTO_REQ_MATCH_DB = 1,          // class CRYPTO_CLASS_MATCH: a "db" entry against the signed data
  CRYPTO_REQ_DIGEST_ALGORITHM = 6,  // class CRYPTO_CLASS_QUERY: the signed data's digest algorithm
  CRYPTO_REQ_MATCH_DBX = 12,        // class CRYPTO_CLASS_MATCH: a "dbx" entry
  CRYPTO_REQ_MATCH_DBT = 16,        // class CRYPTO_CLASS_MATCH: a "dbt" entry; *DataSize gets the signing time
  CRYPTO_REQ_VERDICT_CERTS = 17,    // class CRYPTO_CLASS_MATCH: certificates behind the verdict
  CRYPTO_REQ_FAILED_CERTS = 18,     // class CRYPTO_CLASS_MATCH: certificates that failed
};
enum : UINT32 {
  CRYPTO_CLASS_RELEASE = 0,
  CRYPTO_CLASS_QUERY = 1,
  CRYPTO_CLASS_MATCH = 3,
};

// Digest algorithm indices that CRYPTO_REQ_DIGEST_ALGORITHM writes to the first
// byte of the caller's 8-byte variable.
enum : UINT8 {
  CRYPTO_DIGEST_SHA1 = 0,
  CRYPTO_DIGEST_SHA256 = 1,
  CRYPTO_DIGEST_SHA384 = 2,
  CRYPTO_DIGEST_SHA512 = 3,
};

// Digest buffer of HashRegions: room for the longest digest (SHA-512).
constexpr UINTN kCryptoDigestBufferSize = 64;
// HashRegions takes 2 to 27 regions in one call. A caller joins regions that
// follow each other in the file (the digest is the same), so an image's
// header regions, its runs of section data and its trailing data fit.
constexpr UINTN kCryptoMinRegions = 2;
constexpr UINTN kCryptoMaxRegions = 27;

// Status convention of SignedDataRequest, where the interface defines only
// success. EFI_OUT_OF_RESOURCES and EFI_DEVICE_ERROR mean the service could
// not decide; every other error means "no": the entry does not match, or
// (digest-algorithm request) the signed data is not one the service reads.
// A caller counts an undecided "dbx" match as a match and an undecided
// digest-algorithm request as a refusal of the image; a "no" only means
// that entry or that signature does not count.
constexpr BOOLEAN CryptoUndecided(EFI_STATUS Status) {
  return Status == EFI_OUT_OF_RESOURCES || Status == EFI_DEVICE_ERROR;
}

struct CRYPTO_SERVICE_PROTOCOL;

// SignedData: the PKCS#7 signed data of one WIN_CERTIFICATE. Certificate: null
// or the SignatureData of one database entry, CertificateSize bytes
// (SignatureSize - 16): a DER X.509 certificate, or for a certificate-hash
// entry (EFI_CERT_X509_SHA256/384/512) the hash followed by its 16-byte
// revocation time, 48, 64 or 80 bytes, the size telling the hash algorithm.
// The revocation time is the caller's to judge. Data and DataSize are
// in/out; their use depends on Code (see the request codes above).
typedef EFI_STATUS(EFIAPI* CRYPTO_SIGNED_DATA_REQUEST)(CRYPTO_SERVICE_PROTOCOL* This, const UINT8* SignedData,
                                                       UINTN SignedDataSize, const UINT8* Certificate,
                                                       UINTN CertificateSize, VOID** Data, UINTN* DataSize, UINT8 Code,
                                                       UINT32 Class);

// Digest of RegionCount regions taken in array order, written to the start of
// the 64-byte Digest buffer.
typedef EFI_STATUS(EFIAPI* CRYPTO_HASH_REGIONS)(CRYPTO_SERVICE_PROTOCOL* This, const EFI_GUID* HashAlgorithm,
                                                UINTN RegionCount, const UINT8* const* RegionAddresses,
                                                const UINTN* RegionSizes, UINT8* Digest);

struct CRYPTO_SERVICE_PROTOCOL {
  UINT64 Reserved;  // the producer's own; this system never reads or writes it
  CRYPTO_SIGNED_DATA_REQUEST SignedDataRequest;
  CRYPTO_HASH_REGIONS HashRegions;
};
static_assert(offsetof(CRYPTO_SERVICE_PROTOCOL, SignedDataRequest) == 8);
static_assert(offsetof(CRYPTO_SERVICE_PROTOCOL, HashRegions) == 16);
static_assert(sizeof(CRYPTO_SERVICE_PROTOCOL) == 24);

// Certificate list of CRYPTO_REQ_VERDICT_CERTS / CRYPTO_REQ_FAILED_CERTS: a
// UINT8 count, then that many packed records. The certificates stay the
// service's; the caller frees only the list's pool buffer.
#pragma pack(push, 1)
struct CERT_POINTER_RECORD {
  UINT32 CertificateSize;
  UINT64 CertificateAddress;  // a DER X.509 certificate
};
struct CERT_POINTER_LIST {
  UINT8 Count;
  // CERT_POINTER_RECORD Records[Count] follows.
};
#pragma pack(pop)
static_assert(sizeof(CERT_POINTER_RECORD) == 12);
static_assert(offsetof(CERT_POINTER_RECORD, CertificateAddress) == 4);
static_assert(sizeof(CERT_POINTER_LIST) == 1);

// Bytes of a list holding Count records.
constexpr UINTN CertPointerListSize(UINTN Count) {
  return sizeof(CERT_POINTER_LIST) + Count * sizeof(CERT_POINTER_RECORD);
}
