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
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum) == offsetof(IMAGE_OPTIONAL_HEADER64, CheckSum));

// One section with raw data: where its bytes lie, and its place in the
// section table, which orders sections that share an offset.
struct SECTION_RUN {
  UINT32 Pointer;
  UINT32 Size;
  UINT32 Index;
};

BOOLEAN RunBefore(const SECTION_RUN& A, const SECTION_RUN& B) {
  return A.Pointer != B.Pointer ? A.Pointer < B.Pointer : A.Index < B.Index;
}

// Heap sort: file order in O(n log n) however many sections an image claims,
// with no recursion on a firmware stack.
void SortRuns(SECTION_RUN* Runs, UINTN Count) {
  auto siftDown = [Runs](UINTN Root, UINTN End) {
    for (;;) {
      UINTN child = 2 * Root + 1;
      if (child >= End) return;
      if (child + 1 < End && RunBefore(Runs[child], Runs[child + 1])) ++child;
      if (!RunBefore(Runs[Root], Runs[child])) return;
      SECTION_RUN t = Runs[Root];
      Runs[Root] = Runs[child];
      Runs[child] = t;
      Root = child;
    }
  };
  for (UINTN i = Count / 2; i > 0; --i) siftDown(i - 1, Count);
  for (UINTN end = Count; end > 1; --end) {
    SECTION_RUN t = Runs[0];
    Runs[0] = Runs[end - 1];
    Runs[end - 1] = t;
    siftDown(0, end - 1);
  }
}

// Appends a region, joined to the previous one when it starts where that one
// ends: the digest is the same, and the service takes at most 27 regions.
BOOLEAN Append(IMAGE_HASH_CACHE* Cache, const UINT8* Address, UINTN Size) {
  UINTN n = Cache->RegionCount;
  if (n > 0 && Cache->RegionAddress[n - 1] + Cache->RegionSize[n - 1] == Address) {
    Cache->RegionSize[n - 1] += Size;
    return TRUE;
  }
  if (n == kCryptoMaxRegions) return FALSE;
  Cache->RegionAddress[n] = Address;
  Cache->RegionSize[n] = Size;
  Cache->RegionCount = n + 1;
  return TRUE;
}

// The sections with raw data in file order (equal offsets keeping table
// order), then the trailing data.
BOOLEAN LayOutSections(const IMAGE_BUFFER& File, IMAGE_HASH_CACHE* Cache, SECTION_RUN* Runs, UINT64 Table, UINT32 Count,
                       UINT64 HashedSoFar, UINT64 CertificateSize) {
  const UINT8* base = File.Buffer;
  UINT64 length = File.FileSize;
  UINTN runs = 0;
  for (UINT32 i = 0; i < Count; ++i) {
    const UINT8* header = base + Table + static_cast<UINT64>(i) * kSectionHeaderSize;
    UINT32 rawSize = ReadLe32(header + offsetof(IMAGE_SECTION_HEADER, SizeOfRawData));
    if (rawSize == 0) continue;
    Runs[runs].Pointer = ReadLe32(header + offsetof(IMAGE_SECTION_HEADER, PointerToRawData));
    Runs[runs].Size = rawSize;
    Runs[runs].Index = i;
    ++runs;
  }
  SortRuns(Runs, runs);

  for (UINTN i = 0; i < runs; ++i) {
    UINT64 raw = Runs[i].Pointer;
    UINT64 rawSize = Runs[i].Size;
    if (raw + rawSize > length) return FALSE;
    if (!Append(Cache, base + raw, rawSize)) return FALSE;
    HashedSoFar += rawSize;
    if (HashedSoFar > length) return FALSE;
  }

  if (length > HashedSoFar) {
    // Whatever follows the sections is hashed, except the certificate table
    // that closes the file.
    if (length > HashedSoFar + CertificateSize) {
      return Append(Cache, base + HashedSoFar, length - CertificateSize - HashedSoFar);
    }
    if (length < HashedSoFar + CertificateSize) return FALSE;
  }
  return TRUE;
}

// The image's hash regions: the headers around the checksum and the
// certificate-table entry, the section data and the trailing data.
BOOLEAN LayOut(const IMAGE_BUFFER& File, const PE_IMAGE_VIEW& Pe, IMAGE_HASH_CACHE* Cache) {
  const UINT8* base = File.Buffer;
  UINT64 peOffset = Pe.HeaderOffset;
  if (base == nullptr || !Pe.Decoded) return FALSE;

  UINT32 fixedSize = Pe.Pe32 ? kImageOptionalHeader32FixedSize : kImageOptionalHeader64FixedSize;
  UINT32 rvas = Pe.NumberOfRvaAndSizes;
  UINT64 sizeOfHeaders = Pe.SizeOfHeaders;
  UINT64 securityAt = kOptionalHeaderAt + fixedSize + IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(IMAGE_DATA_DIRECTORY);

  UINT64 starts[3];
  UINT64 ends[3];
  UINTN headerRegions;
  starts[0] = 0;
  ends[0] = peOffset + kCheckSumAt;
  starts[1] = peOffset + kCheckSumAt + 4;
  UINT64 certificateSize = 0;
  if (rvas <= IMAGE_DIRECTORY_ENTRY_SECURITY) {
    ends[1] = sizeOfHeaders;
    headerRegions = 2;
  } else {
    ends[1] = peOffset + securityAt;
    starts[2] = peOffset + securityAt + sizeof(IMAGE_DATA_DIRECTORY);
    ends[2] = sizeOfHeaders;
    headerRegions = 3;
    certificateSize = Pe.SecuritySize;
  }
  for (UINTN i = 0; i < headerRegions; ++i) {
    if (ends[i] <= starts[i] || ends[i] > File.FileSize) return FALSE;
  }

  UINT32 count = Pe.NumberOfSections;
  UINT64 table = Pe.SectionTable;
  UINT64 tableSize = static_cast<UINT64>(count) * kSectionHeaderSize;
  // Every section header lies inside the file.
  if (tableSize > File.FileSize || (count != 0 && table + tableSize > File.FileSize)) return FALSE;

  Cache->RegionCount = 0;
  for (UINTN i = 0; i < headerRegions; ++i) (void)Append(Cache, base + starts[i], ends[i] - starts[i]);
  if (count == 0) return LayOutSections(File, Cache, nullptr, table, 0, sizeOfHeaders, certificateSize);
  // Only where each section's bytes lie is copied; every region points into
  // the caller's buffer.
  auto* runs = static_cast<SECTION_RUN*>(PoolAlloc(static_cast<UINTN>(count) * sizeof(SECTION_RUN)));
  if (runs == nullptr) return FALSE;
  BOOLEAN ok = LayOutSections(File, Cache, runs, table, count, sizeOfHeaders, certificateSize);
  PoolFree(runs);
  return ok;
}

}  // namespace

void BeginVerifyCall(IMAGE_VERIFY_CALL* Call, const VOID* FileBuffer, UINTN FileSize) {
  ZeroBytes(Call, sizeof *Call);
  Call->File = {static_cast<const UINT8*>(FileBuffer), FileSize};
  Call->HashIndex = kHashIndexNone;
}

BOOLEAN HashPeImage(IMAGE_VERIFY_CALL* Call, UINT32 Index) {
  ZeroBytes(Call->Digest, sizeof(Call->Digest));
  if (Index >= kHashIndexNone) return FALSE;
  const HASH_ALGORITHM& hash = kHashAlgorithms[Index];
  Call->DigestLength = hash.DigestLength;
  Call->DigestSignatureType = *hash.SignatureType;
  // HashIndex names only a digest that was made: until this one is, none is.
  Call->HashIndex = kHashIndexNone;

  IMAGE_HASH_CACHE* cache = &Call->Hash;
  UINT32 bit = 1u << Index;
  if ((cache->Made & bit) == 0) {
    if (!cache->LaidOut) {
      cache->LayoutOk = LayOut(Call->File, Call->Pe, cache);
      cache->LaidOut = TRUE;
    }
    CRYPTO_SERVICE_PROTOCOL* crypto = gImageVerify.CryptoService;
    if (!cache->LayoutOk || crypto == nullptr) return FALSE;
    if (EFI_ERROR(crypto->HashRegions(crypto, hash.Algorithm, cache->RegionCount, cache->RegionAddress,
                                      cache->RegionSize, cache->Digests[Index]))) {
      return FALSE;
    }
    cache->Made |= bit;
  }
  CopyBytes(Call->Digest, cache->Digests[Index], hash.DigestLength);
  Call->HashIndex = Index;
  return TRUE;
}

// Index is not checked here, so callers must pass a value below kHashIndexNone.
const EFI_GUID& HashSignatureType(UINT32 Index) { return *kHashAlgorithms[Index].SignatureType; }

EFI_STATUS HashForSignedData(IMAGE_VERIFY_CALL* Call, const UINT8* SignedData, UINTN SignedDataSize) {
  CRYPTO_SERVICE_PROTOCOL* crypto = gImageVerify.CryptoService;
  if (crypto == nullptr) return EFI_ACCESS_DENIED;
  UINT64 algorithm = 0;
  VOID* data = &algorithm;
  UINTN dataSize = 0;
  EFI_STATUS status = crypto->SignedDataRequest(crypto, SignedData, SignedDataSize, nullptr, 0, &data, &dataSize,
                                                CRYPTO_REQ_DIGEST_ALGORITHM, CRYPTO_CLASS_QUERY);
  if (EFI_ERROR(status)) return CryptoUndecided(status) ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
  UINT8 index = *reinterpret_cast<const UINT8*>(&algorithm);
  if (index >= kHashIndexNone) return EFI_UNSUPPORTED;
  // A digest that cannot be made is a refusal, not a signature to skip.
  return HashPeImage(Call, index) ? status : EFI_ACCESS_DENIED;
}
