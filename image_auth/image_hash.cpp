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
constexpr UINT32 kSizeOfHeadersAt = kOptionalHeaderAt + offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders);

// Region arrays sized from the section count: the header regions, one per
// section and the trailing data.
constexpr UINTN kHeaderRegions = 3;

struct REGION_LIST {
  const UINT8** Address;
  UINTN* Size;
  UINTN Count;
};

void Append(REGION_LIST* List, const UINT8* Address, UINTN Size) {
  List->Address[List->Count] = Address;
  List->Size[List->Count] = Size;
  ++List->Count;
}

// Sections in file order (insertion sort by PointerToRawData, equal offsets
// keeping table order), their raw data and the trailing data, hashed in one call.
BOOLEAN HashSections(REGION_LIST* List, UINT8* Sorted, UINT64 Table, UINT32 Count, UINT64 HashedSoFar,
                     UINT64 CertificateSize, const EFI_GUID* Algorithm) {
  const UINT8* Base = gImageVerify.FileBase;
  UINT64 Length = gImageVerify.FileLength;
  for (UINT32 I = 0; I < Count; ++I) {
    UINT64 At = Table + static_cast<UINT64>(I) * kSectionHeaderSize;
    if (At + kSectionHeaderSize > Length) return FALSE;
    const UINT8* Header = Base + At;
    UINT32 Raw = ReadLe32(Header + offsetof(IMAGE_SECTION_HEADER, PointerToRawData));
    UINT32 Slot = I;
    while (Slot > 0 && ReadLe32(Sorted + (Slot - 1) * kSectionHeaderSize +
                                offsetof(IMAGE_SECTION_HEADER, PointerToRawData)) > Raw) {
      CopyBytes(Sorted + Slot * kSectionHeaderSize, Sorted + (Slot - 1) * kSectionHeaderSize, kSectionHeaderSize);
      --Slot;
    }
    CopyBytes(Sorted + Slot * kSectionHeaderSize, Header, kSectionHeaderSize);
  }

  for (UINT32 I = 0; I < Count; ++I) {
    const UINT8* Header = Sorted + I * kSectionHeaderSize;
    UINT64 RawSize = ReadLe32(Header + offsetof(IMAGE_SECTION_HEADER, SizeOfRawData));
    if (RawSize == 0) continue;
    UINT64 Raw = ReadLe32(Header + offsetof(IMAGE_SECTION_HEADER, PointerToRawData));
    if (Raw + RawSize > Length) return FALSE;
    Append(List, Base + Raw, RawSize);
    HashedSoFar += RawSize;
    if (HashedSoFar > Length) return FALSE;
  }

  if (Length > HashedSoFar) {
    // Whatever follows the sections is hashed, except the certificate table
    // that closes the file.
    if (Length > HashedSoFar + CertificateSize) {
      Append(List, Base + HashedSoFar, Length - CertificateSize - HashedSoFar);
    } else if (Length < HashedSoFar + CertificateSize) {
      return FALSE;
    }
  }

  CRYPTO_SERVICE_PROTOCOL* Crypto = gImageVerify.CryptoService;
  if (Crypto == nullptr) return FALSE;
  EFI_STATUS Status =
      Crypto->HashRegions(Crypto, Algorithm, List->Count, List->Address, List->Size, gImageVerify.Digest);
  return EFI_ERROR(Status) ? FALSE : TRUE;
}

}  // namespace

BOOLEAN HashPeImage(UINT32 Index) {
  ZeroBytes(gImageVerify.Digest, sizeof(gImageVerify.Digest));
  if (Index >= kHashIndexNone) return FALSE;
  const HASH_ALGORITHM& Hash = kHashAlgorithms[Index];
  gImageVerify.DigestLength = Hash.DigestLength;
  gImageVerify.DigestSignatureType = *Hash.SignatureType;
  // HashIndex names only a digest that was made: until this one is, none is.
  gImageVerify.HashIndex = kHashIndexNone;

  const UINT8* Base = gImageVerify.FileBase;
  const UINT8* Pe = gImageVerify.PeHeader;
  UINT64 PeOffset = gImageVerify.PeOffset;
  if (Base == nullptr || Pe == nullptr) return FALSE;

  UINT16 Magic = ReadLe16(Pe + kOptionalHeaderAt);
  UINT32 FixedSize;
  if (Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    FixedSize = kImageOptionalHeader32FixedSize;
  } else if (Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    FixedSize = kImageOptionalHeader64FixedSize;
  } else {
    return FALSE;
  }
  UINT32 Rvas = ReadLe32(Pe + kOptionalHeaderAt + FixedSize - 4);
  UINT64 SizeOfHeaders = ReadLe32(Pe + kSizeOfHeadersAt);
  UINT64 SecurityAt = kOptionalHeaderAt + FixedSize + IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(IMAGE_DATA_DIRECTORY);

  UINT64 Starts[3];
  UINT64 Ends[3];
  UINTN HeaderRegions;
  Starts[0] = 0;
  Ends[0] = PeOffset + kCheckSumAt;
  Starts[1] = PeOffset + kCheckSumAt + 4;
  UINT64 CertificateSize = 0;
  if (Rvas <= IMAGE_DIRECTORY_ENTRY_SECURITY) {
    Ends[1] = SizeOfHeaders;
    HeaderRegions = 2;
  } else {
    Ends[1] = PeOffset + SecurityAt;
    Starts[2] = PeOffset + SecurityAt + sizeof(IMAGE_DATA_DIRECTORY);
    Ends[2] = SizeOfHeaders;
    HeaderRegions = 3;
    CertificateSize = ReadLe32(Pe + SecurityAt + 4);
  }
  for (UINTN I = 0; I < HeaderRegions; ++I) {
    if (Ends[I] <= Starts[I] || Ends[I] > gImageVerify.FileLength) return FALSE;
  }

  UINT32 Count = ReadLe16(Pe + 4 + offsetof(IMAGE_FILE_HEADER, NumberOfSections));
  UINT64 Table = PeOffset + kOptionalHeaderAt + ReadLe16(Pe + 4 + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  UINT64 SortedSize = static_cast<UINT64>(Count) * kSectionHeaderSize;
  if (SortedSize > gImageVerify.FileLength) return FALSE;
  // Only the section headers are copied; every region points into the
  // caller's buffer. One block holds the sorted headers and both arrays.
  UINT64 Slots = kHeaderRegions + static_cast<UINT64>(Count) + 1;
  UINT8* Sorted = static_cast<UINT8*>(PoolAllocZero(SortedSize + Slots * (sizeof(UINT8*) + sizeof(UINTN))));
  if (Sorted == nullptr) return FALSE;
  REGION_LIST List;
  List.Address = reinterpret_cast<const UINT8**>(Sorted + SortedSize);
  List.Size = reinterpret_cast<UINTN*>(Sorted + SortedSize + Slots * sizeof(UINT8*));
  List.Count = 0;
  for (UINTN I = 0; I < HeaderRegions; ++I) Append(&List, Base + Starts[I], Ends[I] - Starts[I]);
  BOOLEAN Ok = HashSections(&List, Sorted, Table, Count, SizeOfHeaders, CertificateSize, Hash.Algorithm);
  PoolFree(Sorted);
  if (Ok) gImageVerify.HashIndex = Index;
  return Ok;
}

const EFI_GUID& HashSignatureType(UINT32 Index) { return *kHashAlgorithms[Index].SignatureType; }

EFI_STATUS HashForSignedData(const UINT8* SignedData, UINTN SignedDataSize) {
  CRYPTO_SERVICE_PROTOCOL* Crypto = gImageVerify.CryptoService;
  if (Crypto == nullptr) return EFI_NOT_READY;
  UINT64 Algorithm = 0;
  VOID* Data = &Algorithm;
  UINTN DataSize = 0;
  EFI_STATUS Status = Crypto->SignedDataRequest(Crypto, SignedData, SignedDataSize, nullptr, 0, &Data, &DataSize,
                                                CRYPTO_REQ_DIGEST_ALGORITHM, CRYPTO_CLASS_QUERY);
  if (EFI_ERROR(Status)) return Status;
  UINT8 Index = *reinterpret_cast<const UINT8*>(&Algorithm);
  if (Index >= kHashIndexNone) return EFI_UNSUPPORTED;
  // A digest that cannot be made is a refusal, not a signature to skip.
  return HashPeImage(Index) ? Status : EFI_ACCESS_DENIED;
}
