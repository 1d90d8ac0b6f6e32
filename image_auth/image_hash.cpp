/*
 * Turns the PE image described by gImageVerify into a digest stored in that same state, so each
 * new hash replaces the previous one. HashPeImage collects the byte ranges to cover, leaving out
 * the CheckSum field, the certificate-table directory entry and the certificate table, because
 * signing changes those bytes. HashSections adds the section data in file order and passes the
 * whole list to the crypto service in one call. HashForSignedData starts a step earlier and asks
 * that service which algorithm a signature uses. The image fields and CryptoService must be filled
 * in before either entry point can succeed.
 */
#include "image_auth/image_hash.h"

#include "lib/base/mem.h"
#include "lib/service/service.h"
#include "uefi/image_security.h"
#include "uefi/pe.h"

IMAGE_VERIFY_STATE gImageVerify;

namespace {

struct HASH_ALGORITHM {
  UINTN DigestLength;
  const EFI_GUID* Algorithm;
  const EFI_GUID* SignatureType;
};

// Indexed by the kHashIndex constants, so the rows must keep their order: SHA-1, SHA-256, SHA-384,
// SHA-512. The assertion below checks only the number of rows.
constexpr HASH_ALGORITHM kHashAlgorithms[] = {
    {20, &gEfiHashAlgorithmSha1Guid, &gEfiCertSha1Guid},
    {32, &gEfiHashAlgorithmSha256Guid, &gEfiCertSha256Guid},
    {48, &gEfiHashAlgorithmSha384Guid, &gEfiCertSha384Guid},
    {64, &gEfiHashAlgorithmSha512Guid, &gEfiCertSha512Guid},
};
static_assert(sizeof(kHashAlgorithms) / sizeof(kHashAlgorithms[0]) == kHashIndexNone);

constexpr UINT32 kSectionHeaderSize = sizeof(IMAGE_SECTION_HEADER);
constexpr UINT32 kOptionalHeaderAt = offsetof(IMAGE_NT_HEADERS64, OptionalHeader);
// Header regions: up to CheckSum, then around the certificate-table entry.
constexpr UINT32 kCheckSumAt = kOptionalHeaderAt + offsetof(IMAGE_OPTIONAL_HEADER64, CheckSum);
// One CheckSum offset serves both formats: PE32+ drops BaseOfData but widens ImageBase by the same
// 4 bytes. SizeOfHeaders sits just before CheckSum, so its offset is shared too.
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum) == offsetof(IMAGE_OPTIONAL_HEADER64, CheckSum));
constexpr UINT32 kSizeOfHeadersAt = kOptionalHeaderAt + offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders);

// Region arrays sized from the section count: the header regions, one per
// section and the trailing data.
constexpr UINTN kHeaderRegions = 3;

struct REGION_LIST {
  const UINT8** Address;
  UINTN* Size;
  UINTN Count;
};

// There is no bounds check here; the arrays must already have room, which HashPeImage ensures
// through its slot count.
void Append(REGION_LIST* List, const UINT8* Address, UINTN Size) {
  List->Address[List->Count] = Address;
  List->Size[List->Count] = Size;
  ++List->Count;
}

// Sections in file order (insertion sort by PointerToRawData, equal offsets
// keeping table order), their raw data and the trailing data, hashed in one call.
BOOLEAN HashSections(REGION_LIST* List, UINT8* Sorted, UINT64 Table, UINT32 Count, UINT64 HashedSoFar,
                     UINT64 CertificateSize, const EFI_GUID* Algorithm) {
  const UINT8* base = gImageVerify.FileBase;
  UINT64 length = gImageVerify.FileLength;
  for (UINT32 i = 0; i < Count; ++i) {
    UINT64 at = Table + static_cast<UINT64>(i) * kSectionHeaderSize;
    // Each header is checked against the file length before it is read, since the section count
    // comes from the image itself.
    if (at + kSectionHeaderSize > length) return FALSE;
    const UINT8* header = base + at;
    UINT32 raw = ReadLe32(header + offsetof(IMAGE_SECTION_HEADER, PointerToRawData));
    UINT32 slot = i;
    // With offsets 0x600 then 0x400, the second pass moves the first header to slot 1 and puts the
    // new one in slot 0. The strict comparison leaves equal offsets in table order.
    while (slot > 0 && ReadLe32(Sorted + (slot - 1) * kSectionHeaderSize +
                                offsetof(IMAGE_SECTION_HEADER, PointerToRawData)) > raw) {
      CopyBytes(Sorted + slot * kSectionHeaderSize, Sorted + (slot - 1) * kSectionHeaderSize, kSectionHeaderSize);
      --slot;
    }
    CopyBytes(Sorted + slot * kSectionHeaderSize, header, kSectionHeaderSize);
  }

  for (UINT32 i = 0; i < Count; ++i) {
    const UINT8* header = Sorted + i * kSectionHeaderSize;
    UINT64 rawSize = ReadLe32(header + offsetof(IMAGE_SECTION_HEADER, SizeOfRawData));
    // A section without raw data adds nothing, and its file pointer is not checked.
    if (rawSize == 0) continue;
    UINT64 raw = ReadLe32(header + offsetof(IMAGE_SECTION_HEADER, PointerToRawData));
    if (raw + rawSize > length) return FALSE;
    Append(List, base + raw, rawSize);
    // This is a sum of sizes, not a file position. It starts at SizeOfHeaders, so the skipped
    // header fields count as covered. Overlapping sections can push it past the file length, which
    // is refused.
    HashedSoFar += rawSize;
    if (HashedSoFar > length) return FALSE;
  }

  if (length > HashedSoFar) {
    // Whatever follows the sections is hashed, except the certificate table
    // that closes the file.
    if (length > HashedSoFar + CertificateSize) {
      // For a 10000-byte file with 9024 bytes counted and a 500-byte certificate table, this adds
      // the 476 bytes from 9024 to 9500. If exactly 500 bytes remain, nothing is added; if fewer
      // remain, the image is refused.
      Append(List, base + HashedSoFar, length - CertificateSize - HashedSoFar);
    } else if (length < HashedSoFar + CertificateSize) {
      return FALSE;
    }
  }

  CRYPTO_SERVICE_PROTOCOL* crypto = gImageVerify.CryptoService;
  if (crypto == nullptr) return FALSE;
  EFI_STATUS status =
      crypto->HashRegions(crypto, Algorithm, List->Count, List->Address, List->Size, gImageVerify.Digest);
  return EFI_ERROR(status) ? FALSE : TRUE;
}

}  // namespace

BOOLEAN HashPeImage(UINT32 Index) {
  ZeroBytes(gImageVerify.Digest, sizeof(gImageVerify.Digest));
  if (Index >= kHashIndexNone) return FALSE;
  const HASH_ALGORITHM& hash = kHashAlgorithms[Index];
  gImageVerify.DigestLength = hash.DigestLength;
  gImageVerify.DigestSignatureType = *hash.SignatureType;
  // HashIndex names only a digest that was made: until this one is, none is.
  gImageVerify.HashIndex = kHashIndexNone;

  const UINT8* base = gImageVerify.FileBase;
  const UINT8* pe = gImageVerify.PeHeader;
  UINT64 peOffset = gImageVerify.PeOffset;
  if (base == nullptr || pe == nullptr) return FALSE;

  UINT16 magic = ReadLe16(pe + kOptionalHeaderAt);
  UINT32 fixedSize;
  if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    fixedSize = kImageOptionalHeader32FixedSize;
  } else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    fixedSize = kImageOptionalHeader64FixedSize;
  } else {
    return FALSE;
  }
  // NumberOfRvaAndSizes is the last field of the fixed part, so it lies 4 bytes before the data
  // directories in both formats.
  UINT32 rvas = ReadLe32(pe + kOptionalHeaderAt + fixedSize - 4);
  UINT64 sizeOfHeaders = ReadLe32(pe + kSizeOfHeadersAt);
  UINT64 securityAt = kOptionalHeaderAt + fixedSize + IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(IMAGE_DATA_DIRECTORY);

  UINT64 starts[3];
  UINT64 ends[3];
  UINTN headerRegions;
  starts[0] = 0;
  ends[0] = peOffset + kCheckSumAt;
  starts[1] = peOffset + kCheckSumAt + 4;
  UINT64 certificateSize = 0;
  // Without a certificate-table entry there is nothing more to cut out: the second region runs to
  // SizeOfHeaders and certificateSize stays 0.
  if (rvas <= IMAGE_DIRECTORY_ENTRY_SECURITY) {
    ends[1] = sizeOfHeaders;
    headerRegions = 2;
  } else {
    ends[1] = peOffset + securityAt;
    starts[2] = peOffset + securityAt + sizeof(IMAGE_DATA_DIRECTORY);
    ends[2] = sizeOfHeaders;
    headerRegions = 3;
    certificateSize = ReadLe32(pe + securityAt + 4);
  }
  for (UINTN i = 0; i < headerRegions; ++i) {
    // Empty or reversed regions are refused, which also keeps the unsigned subtraction ends -
    // starts from wrapping. A SizeOfHeaders that ends before the certificate-table entry does
    // fails here.
    if (ends[i] <= starts[i] || ends[i] > gImageVerify.FileLength) return FALSE;
  }

  UINT32 count = ReadLe16(pe + 4 + offsetof(IMAGE_FILE_HEADER, NumberOfSections));
  // The table position follows the SizeOfOptionalHeader stored in the file, not fixedSize, because
  // the data directories lie in between.
  UINT64 table = peOffset + kOptionalHeaderAt + ReadLe16(pe + 4 + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  UINT64 sortedSize = static_cast<UINT64>(count) * kSectionHeaderSize;
  if (sortedSize > gImageVerify.FileLength) return FALSE;
  // Only the section headers are copied; every region points into the
  // caller's buffer. One block holds the sorted headers and both arrays.
  UINT64 slots = kHeaderRegions + static_cast<UINT64>(count) + 1;
  // Five sections need 3 + 5 + 1 = 9 slots. The headers come first; at 40 bytes each they keep the
  // pointer array behind them 8-byte aligned relative to the block.
  UINT8* sorted = static_cast<UINT8*>(PoolAllocZero(sortedSize + slots * (sizeof(UINT8*) + sizeof(UINTN))));
  if (sorted == nullptr) return FALSE;
  REGION_LIST list;
  list.Address = reinterpret_cast<const UINT8**>(sorted + sortedSize);
  list.Size = reinterpret_cast<UINTN*>(sorted + sortedSize + slots * sizeof(UINT8*));
  list.Count = 0;
  for (UINTN i = 0; i < headerRegions; ++i) Append(&list, base + starts[i], ends[i] - starts[i]);
  BOOLEAN ok = HashSections(&list, sorted, table, count, sizeOfHeaders, certificateSize, hash.Algorithm);
  PoolFree(sorted);
  if (ok) gImageVerify.HashIndex = Index;
  return ok;
}

// Index is not checked here, so callers must pass a value below kHashIndexNone.
const EFI_GUID& HashSignatureType(UINT32 Index) { return *kHashAlgorithms[Index].SignatureType; }

EFI_STATUS HashForSignedData(const UINT8* SignedData, UINTN SignedDataSize) {
  CRYPTO_SERVICE_PROTOCOL* crypto = gImageVerify.CryptoService;
  if (crypto == nullptr) return EFI_NOT_READY;
  UINT64 algorithm = 0;
  VOID* data = &algorithm;
  UINTN dataSize = 0;
  EFI_STATUS status = crypto->SignedDataRequest(crypto, SignedData, SignedDataSize, nullptr, 0, &data, &dataSize,
                                                CRYPTO_REQ_DIGEST_ALGORITHM, CRYPTO_CLASS_QUERY);
  if (EFI_ERROR(status)) return status;
  // Only the first byte of the answer is used, and it must match the row order of kHashAlgorithms.
  // Values of 4 and above are reported as unsupported before any hashing.
  UINT8 index = *reinterpret_cast<const UINT8*>(&algorithm);
  if (index >= kHashIndexNone) return EFI_UNSUPPORTED;
  // A digest that cannot be made is a refusal, not a signature to skip.
  return HashPeImage(index) ? status : EFI_ACCESS_DENIED;
}
