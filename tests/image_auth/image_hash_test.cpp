// Authenticode image hashing: digests equal osslsigncode's for linked,
// signed and hand-laid images in all four algorithms; the region list's
// order, limits and trailing-data rules; the signed-data algorithm choice.
#include "image_auth/image_hash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "image_auth/pe_image.h"
#include "lib/base/mem.h"
#include "testbed/protocols/crypto_service.h"
#include "tests/support/fixture.h"
#include "tests/support/image_tools.h"
#include "tests/support/pe_builder.h"
#include "tests/support/tools.h"
#include "uefi/image_security.h"

namespace {

using namespace imgtest;

constexpr size_t kLengths[] = {20, 32, 48, 64};

class ImageHashTest : public tb::BedTest {
 public:
  // Fills the image fields as the verification handler does, after checking
  // the headers the hash relies on.
  void Load(const Bytes& file) {
    image_ = file;
    gImageVerify.CryptoService = service->Protocol();
    BeginVerifyCall(&call_, image_.data(), image_.size());
    PE_IMAGE_INFO info = {};
    info.ReadCallback = ReadVerifiedImage;
    info.Handle = &call_.File;
    ASSERT_EQ(EFI_SUCCESS, GetPeImageView(&info, &call_.Pe));
    ASSERT_TRUE(call_.Pe.Decoded);
  }
  // A new call over `file` whose headers were never checked: the hash must
  // refuse what it cannot lay out on its own.
  void LoadUnchecked(const Bytes& file) {
    image_ = file;
    gImageVerify.CryptoService = service->Protocol();
    BeginVerifyCall(&call_, image_.data(), image_.size());
    DecodePeImageView(image_.data() + 0x80, 0x80, &call_.Pe);
  }
  BOOLEAN Hash(UINT32 index) { return HashPeImage(&call_, index); }
  Bytes Digest() const { return Bytes(call_.Digest, call_.Digest + call_.DigestLength); }
  // The regions of the last HashRegions call as (offset in the image, size).
  std::vector<std::pair<size_t, size_t>> Regions() const {
    std::vector<std::pair<size_t, size_t>> out;
    const tb::CryptoService::HashCall& call = service->hash_calls.back();
    for (size_t i = 0; i < call.addresses.size(); ++i)
      out.push_back({call.addresses[i] - image_.data(), call.sizes[i]});
    return out;
  }

  std::unique_ptr<tb::CryptoService> service = tb::InstallCryptoService(bed);
  Bytes image_;
  IMAGE_VERIFY_CALL call_ = {};
};

// Checks all four digests of the file at `path` against osslsigncode's.
void ExpectWitnessDigests(ImageHashTest* t, const std::string& path) {
  for (UINT32 index = 0; index < 4; ++index) {
    std::optional<Bytes> witness = WitnessDigest(path, kAlgorithms[index]);
    ASSERT_TRUE(witness) << kAlgorithms[index];
    ASSERT_TRUE(t->Hash(index)) << kAlgorithms[index];
    EXPECT_EQ(index, t->call_.HashIndex);
    EXPECT_EQ(kLengths[index], t->call_.DigestLength);
    EXPECT_EQ(Hex(*witness), Hex(t->call_.Digest, t->call_.DigestLength)) << kAlgorithms[index];
    for (size_t i = t->call_.DigestLength; i < 64; ++i) ASSERT_EQ(0, t->call_.Digest[i]);
  }
}

TEST_F(ImageHashTest, LinkedAndSignedImagesMatchOsslsigncode) {
  SKIP_UNLESS_INSTALLED("osslsigncode", "openssl");
  std::vector<std::string> paths;
  for (const char* name : {"ImageAuthDxe", "NvmeFeaturePolicyDxe", "RouterPlatformDxe"}) {
    std::string p = std::string(FW_IMAGE_DIR) + "/" + name + ".efi";
    if (FileExists(p)) paths.push_back(p);
  }
  SKIP_UNLESS_INSTALLED("clang", "lld-link");
  std::optional<std::string> pe64 = BuildImage("hash_pe64", {.data_bytes = 70000});
  std::optional<std::string> pe32 = BuildImage("hash_pe32", {.pe32 = true});
  std::optional<std::string> debug = BuildImage("hash_debug", {.debug = true});
  ASSERT_TRUE(pe64 && pe32 && debug);
  paths.insert(paths.end(), {*pe64, *pe32, *debug});
  for (const char* alg : kAlgorithms) {
    for (const std::string& in : {*pe64, *pe32}) {
      std::optional<std::string> s = SignImage(in, alg, in + "." + alg + ".signed.efi");
      ASSERT_TRUE(s) << in << " " << alg;
      paths.push_back(*s);
    }
  }
  // A signed image signed once more: two certificates in the table.
  ASSERT_EQ(0, imgtest::Run("osslsigncode sign -nest -certs " + Quote(TestSigner()->cert) + " -key " +
                            Quote(TestSigner()->key) + " -h sha384 -in " + Quote(*pe64 + ".sha256.signed.efi") +
                            " -out " + Quote(*pe64 + ".nested.efi")));
  paths.push_back(*pe64 + ".nested.efi");
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    Load(ReadFile(p));
    ExpectWitnessDigests(this, p);
  }
  EXPECT_THAT(bed.Pool().Live(), ::testing::IsEmpty());
}

// Hand-laid images: sections out of file order, sharing an offset, without
// raw data; trailing data; PE32 and PE32+.
TEST_F(ImageHashTest, HandLaidImagesMatchOsslsigncode) {
  SKIP_UNLESS_INSTALLED("osslsigncode", "openssl");
  struct Case {
    const char* name;
    PeSpec spec;
  };
  std::vector<Case> cases;
  cases.push_back({"two sections", PeSpec{}});
  PeSpec pe32;
  pe32.pe32 = true;
  pe32.machine = 0x014C;
  pe32.trailing = 64;
  cases.push_back({"pe32 with trailing data", pe32});
  PeSpec reversed;
  reversed.sections = {{.raw_size = 0x200, .raw_pointer = 0x600},
                       {.raw_size = 0x200, .raw_pointer = 0x400},
                       {.raw_size = 0x200, .raw_pointer = 0x200}};
  cases.push_back({"sections in reverse file order", reversed});
  PeSpec holes;
  holes.sections = {{.raw_size = 0x200}, {.raw_size = 0, .virtual_size = 0x3000}, {.raw_size = 0x400}};
  holes.trailing = 0x18;
  cases.push_back({"a section without raw data", holes});
  // More regions than a fixed table of 27 once held: 3 header regions, 40
  // sections and the trailing data.
  PeSpec many;
  many.file_alignment = 0x20;
  many.sections.assign(40, SectionSpec{.raw_size = 0x20});
  many.trailing = 0x20;
  cases.push_back({"forty sections", many});
  // (An image with four directories has no certificate entry; osslsigncode
  // refuses it, so its regions are checked by hand below.)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = MakePe(c.spec);
    ASSERT_EQ(0u, f.size() % 8) << "osslsigncode pads unsigned files to 8 bytes";
    std::string path = Scratch(std::string("hand_") + std::to_string(&c - cases.data()) + ".efi");
    WriteFile(path, f);
    Load(f);
    ExpectWitnessDigests(this, path);
  }
}

// The SHA-256 Authenticode digest `pesign -h` prints for a file, in hex.
std::optional<std::string> PesignSha256(const std::string& path) {
  std::string out;
  if (imgtest::Run("pesign -h -i " + Quote(path), &out) != 0) return std::nullopt;
  size_t at = out.find("hash: ");
  if (at == std::string::npos || out.size() < at + 6 + 64) return std::nullopt;
  return out.substr(at + 6, 64);
}

// An unsigned file whose length is not a multiple of 8 is hashed as it is,
// as pesign does; osslsigncode hashes it padded to 8 and so differs.
TEST_F(ImageHashTest, UnpaddedFileLengthHashesAsPesignDoes) {
  SKIP_UNLESS_INSTALLED("pesign", "osslsigncode");
  PeSpec spec;
  spec.trailing = 5;
  Bytes f = MakePe(spec);
  ASSERT_NE(0u, f.size() % 8);
  std::string path = Scratch("odd_length.efi");
  WriteFile(path, f);
  std::optional<std::string> pesign = PesignSha256(path);
  ASSERT_TRUE(pesign);
  Load(f);
  ASSERT_TRUE(Hash(kHashIndexSha256));
  EXPECT_EQ(*pesign, Hex(Digest()));
  // The sections and the 5 trailing bytes follow the headers: one run.
  EXPECT_EQ(std::make_pair(size_t{0x80 + 176}, size_t{0x605 - 0x80 - 176}), Regions().back());
  std::optional<Bytes> padded = WitnessDigest(path, "sha256");
  ASSERT_TRUE(padded);
  EXPECT_NE(Hex(*padded), Hex(Digest()));
}

TEST_F(ImageHashTest, HeaderRegionsLeaveOutChecksumAndCertificateEntry) {
  PeSpec spec;
  Bytes f = MakePe(spec);
  Load(f);
  ASSERT_TRUE(Hash(kHashIndexSha256));
  uint32_t pe = 0x80;
  using R = std::vector<std::pair<size_t, size_t>>;
  // Regions that follow each other in the file go as one: the headers behind
  // the certificate entry, both sections (0x200 and 0x400) and nothing after.
  EXPECT_EQ((R{{0, pe + 88}, {pe + 92, 76}, {pe + 176, 0x600 - pe - 176}}), Regions());

  spec.pe32 = true;
  spec.machine = 0x014C;
  Load(MakePe(spec));
  ASSERT_TRUE(Hash(kHashIndexSha256));
  EXPECT_EQ((R{{0, pe + 88}, {pe + 92, 60}, {pe + 160, 0x600 - pe - 160}}), Regions());

  // Four directories: no certificate entry to cut, two header regions, and a
  // "certificate table" at the end is plain trailing data.
  spec.pe32 = false;
  spec.machine = 0x8664;
  spec.rva_count = 4;
  f = MakePe(spec);
  f.resize(f.size() + 0x40, 0x11);
  PeLayout l = LayoutOf(f);
  Put32(f, l.dir(4), 0x600);  // past the optional header: section table bytes, ignored
  Load(f);
  ASSERT_TRUE(Hash(kHashIndexSha1));
  EXPECT_EQ((R{{0, pe + 88}, {pe + 92, 0x640 - pe - 92}}), Regions());
}

TEST_F(ImageHashTest, SectionsSharingAnOffsetKeepTableOrder) {
  PeSpec spec;
  spec.sections = {{.raw_size = 0x400, .raw_pointer = 0x600},
                   {.raw_size = 0x200, .raw_pointer = 0x400},
                   {.raw_size = 0x100, .raw_pointer = 0x600},
                   {.raw_size = 0, .virtual_size = 0x1000},
                   {.raw_size = 0x300, .raw_pointer = 0x400}};
  // Shared bytes count twice toward the bytes hashed, so the file needs room
  // behind them.
  spec.trailing = 0x800;
  Load(MakePe(spec));
  ASSERT_TRUE(Hash(kHashIndexSha384));
  // The headers end at 0x400, where the first section by table order of the
  // two at 0x400 starts: one run. Each later one starts where no region
  // ended, and the zero-sized section is left out.
  std::vector<std::pair<size_t, size_t>> r = Regions();
  ASSERT_EQ(7u, r.size());
  using R = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ((R{{0x130, 0x600 - 0x130}, {0x400, 0x300}, {0x600, 0x400}, {0x600, 0x100}, {0xE00, 0x400}}),
            R(r.begin() + 2, r.end()));
}

// Three header regions and N sections with raw data, then data behind them.
Bytes ManySections(size_t n, uint32_t trailing) {
  PeSpec spec;
  spec.file_alignment = 0x20;
  spec.sections.assign(n, SectionSpec{.raw_size = 0x20});
  spec.trailing = trailing;
  return MakePe(spec);
}

TEST_F(ImageHashTest, ContiguousSectionsHashAsOneRun) {
  for (size_t n : {23, 24, 25, 200}) {
    SCOPED_TRACE(std::to_string(n) + " sections");
    Load(ManySections(n, 0x20));
    EXPECT_TRUE(Hash(kHashIndexSha256));
    EXPECT_EQ(3u, Regions().size()) << "headers, the sections and the trailing data follow each other";
    EXPECT_LE(service->hash_calls.back().addresses.size(), kCryptoMaxRegions);
  }
  EXPECT_THAT(bed.Pool().Live(), ::testing::IsEmpty());
}

// Each section behind a hole is a region of its own, and so is the trailing
// data: three header regions, 23 sections and the rest fill the 27 regions a
// service takes; one section more and the image has no digest.
TEST_F(ImageHashTest, ImagesNeedingMoreThan27RegionsHaveNoDigest) {
  Load(SectionsApart(23, 0x20));
  ASSERT_TRUE(Hash(kHashIndexSha256));
  EXPECT_EQ(27u, Regions().size());
  size_t calls = service->hash_calls.size();
  Load(SectionsApart(24, 0x20));
  for (UINT32 index = 0; index < 4; ++index) EXPECT_FALSE(Hash(index)) << index;
  EXPECT_EQ(calls, service->hash_calls.size()) << "the service is never asked for more than 27 regions";
  EXPECT_EQ(kHashIndexNone, call_.HashIndex);
  EXPECT_THAT(bed.Pool().Live(), ::testing::IsEmpty());
}

// Joined regions give the digest the witnesses compute over the same bytes:
// osslsigncode for a run of many sections, pesign for sections behind holes
// (osslsigncode takes the trailing data from the last section's end there,
// pesign as the firmware does from the count of bytes hashed).
TEST_F(ImageHashTest, JoinedRegionsMatchTheWitnesses) {
  SKIP_UNLESS_INSTALLED("osslsigncode", "pesign");
  Bytes f = ManySections(30, 0x20);
  std::string path = Scratch("thirty.efi");
  WriteFile(path, f);
  Load(f);
  ExpectWitnessDigests(this, path);

  f = SectionsApart(23, 0x20);
  path = Scratch("holes.efi");
  WriteFile(path, f);
  std::optional<std::string> pesign = PesignSha256(path);
  ASSERT_TRUE(pesign);
  Load(f);
  ASSERT_TRUE(Hash(kHashIndexSha256));
  EXPECT_EQ(*pesign, Hex(Digest()));
}

// One layout and one digest per algorithm for an image, whoever asks.
TEST_F(ImageHashTest, CacheMakesEachDigestOnce) {
  Load(ManySections(40, 0x20));
  size_t calls = service->hash_calls.size();
  size_t attempts = bed.Pool().Attempts();
  for (int round = 0; round < 3; ++round) {
    for (UINT32 index : {kHashIndexSha256, kHashIndexSha512, kHashIndexSha256}) {
      ASSERT_TRUE(Hash(index));
      EXPECT_EQ(index, call_.HashIndex);
    }
  }
  ASSERT_EQ(calls + 2, service->hash_calls.size());
  EXPECT_TRUE(GuidEqual(service->hash_calls[calls].algorithm, gEfiHashAlgorithmSha256Guid));
  EXPECT_TRUE(GuidEqual(service->hash_calls[calls + 1].algorithm, gEfiHashAlgorithmSha512Guid));
  EXPECT_EQ(attempts + 1, bed.Pool().Attempts()) << "the sections are sorted once";
  // The digest handed back is the one made: SHA-256 again after SHA-512.
  Bytes sha256 = service->hash_calls[calls].digest;
  EXPECT_EQ(sha256, Digest());
}

TEST_F(ImageHashTest, CertificateTableClosesTheFile) {
  PeSpec spec;
  spec.trailing = 0x18;
  spec.certificate_size = 0x40;
  Bytes f = MakePe(spec);
  Load(f);
  ASSERT_TRUE(Hash(kHashIndexSha256));
  // Headers, sections and the 0x18 bytes before the table are one run.
  EXPECT_EQ(std::make_pair(size_t{0x130}, size_t{0x618 - 0x130}), Regions().back());

  // Ending exactly at the certificate table's end: no trailing region.
  spec.trailing = 0;
  f = MakePe(spec);
  Load(f);
  ASSERT_TRUE(Hash(kHashIndexSha256));
  EXPECT_EQ(std::make_pair(size_t{0x130}, size_t{0x600 - 0x130}), Regions().back());

  // A certificate table claimed larger than what follows the sections.
  PeLayout l = LayoutOf(f);
  Put32(f, l.dir(4), static_cast<uint32_t>(f.size()) - 0x40);
  Put32(f, l.dir(4) + 4, 0x40);
  f.push_back(0);  // one stray byte: file > hashed + table is still fine
  Load(f);
  EXPECT_TRUE(Hash(kHashIndexSha256));
  EXPECT_EQ(std::make_pair(size_t{0x130}, size_t{0x601 - 0x130}), Regions().back());
  Bytes g = f;
  Put32(g, l.dir(4) + 4, 0x41);
  g.resize(g.size() - 1);
  // The table now claims one byte more than the file holds behind the
  // sections (GetPeImageInfo is not asked: the hash must fail on its own).
  LoadUnchecked(g);
  EXPECT_FALSE(Hash(kHashIndexSha256));
}

TEST_F(ImageHashTest, FailuresLeaveNothingAllocated) {
  Bytes good = MakePe(PeSpec{});
  PeLayout l = LayoutOf(good);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> apply;
  } cases[] = {
      {"section raw data past the file", [&](Bytes& f) { Put32(f, l.section(f, 1) + kSecRawSize, 0x400); }},
      {"more section headers than the file holds", [&](Bytes& f) { Put16(f, l.sections(), 0x7FF); }},
      {"section table off the end",
       [&](Bytes& f) {
         Put16(f, l.sections(), 2);
         Put16(f, l.size_of_optional(), 0xFFF0);
       }},
      {"bad optional magic", [&](Bytes& f) { Put16(f, l.magic(), 0x10C); }},
      {"raw data twice the file",
       [&](Bytes& f) {
         Put32(f, l.section(f, 0) + kSecRawPointer, 0x200);
         Put32(f, l.section(f, 0) + kSecRawSize, 0x400);
         Put32(f, l.section(f, 1) + kSecRawPointer, 0x200);
         Put32(f, l.section(f, 1) + kSecRawSize, 0x400);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    c.apply(bad);
    LoadUnchecked(bad);
    EXPECT_FALSE(Hash(kHashIndexSha512));
    EXPECT_EQ(kHashIndexNone, call_.HashIndex) << "no digest was made";
    EXPECT_EQ(64u, call_.DigestLength);
    EXPECT_TRUE(GuidEqual(gEfiCertSha512Guid, call_.DigestSignatureType));
    EXPECT_THAT(bed.Pool().Live(), ::testing::IsEmpty());
  }
  // Out of pool and a failing service.
  Load(good);
  bed.Pool().FailFrom(bed.Pool().Attempts() + 1);
  EXPECT_FALSE(Hash(kHashIndexSha256));
  bed.Pool().NoFailures();
  Load(good);  // a new call: the failed layout is not kept for it
  service->fail_hash = EFI_DEVICE_ERROR;
  EXPECT_FALSE(Hash(kHashIndexSha256));
  EXPECT_THAT(bed.Pool().Live(), ::testing::IsEmpty());
}

TEST_F(ImageHashTest, IndexBeyondSha512) {
  Load(MakePe(PeSpec{}));
  ASSERT_TRUE(Hash(kHashIndexSha1));
  EXPECT_FALSE(Hash(4));
  EXPECT_EQ(kHashIndexSha1, call_.HashIndex);
  EXPECT_EQ(20u, call_.DigestLength);
  EXPECT_TRUE(GuidEqual(gEfiCertSha1Guid, call_.DigestSignatureType));
  EXPECT_EQ(Bytes(64, 0), Bytes(call_.Digest, call_.Digest + 64));
}

TEST_F(ImageHashTest, SignatureTypesByAlgorithm) {
  Load(MakePe(PeSpec{}));
  const EFI_GUID* types[] = {&gEfiCertSha1Guid, &gEfiCertSha256Guid, &gEfiCertSha384Guid, &gEfiCertSha512Guid};
  const EFI_GUID* algs[] = {&gEfiHashAlgorithmSha1Guid, &gEfiHashAlgorithmSha256Guid, &gEfiHashAlgorithmSha384Guid,
                            &gEfiHashAlgorithmSha512Guid};
  for (UINT32 i = 0; i < 4; ++i) {
    ASSERT_TRUE(Hash(i));
    EXPECT_TRUE(GuidEqual(*types[i], call_.DigestSignatureType)) << i;
    EXPECT_TRUE(GuidEqual(*algs[i], service->hash_calls.back().algorithm)) << i;
  }
}

TEST_F(ImageHashTest, SignedDataChoosesTheAlgorithm) {
  SKIP_UNLESS_INSTALLED("osslsigncode", "openssl");
  std::optional<std::string> image = BuildImage("signed_choice");
  SKIP_UNLESS_INSTALLED("clang", "lld-link");
  ASSERT_TRUE(image);
  for (UINT32 index = 0; index < 4; ++index) {
    const char* alg = kAlgorithms[index];
    SCOPED_TRACE(alg);
    std::optional<std::string> s = SignImage(*image, alg, *image + "." + alg + ".efi");
    ASSERT_TRUE(s);
    Bytes file = ReadFile(*s);
    std::optional<Bytes> sig = FirstSignature(file);
    ASSERT_TRUE(sig);
    Load(file);
    // Start from another algorithm's digest so the choice is visible.
    ASSERT_TRUE(Hash((index + 1) % 4));
    EXPECT_EQ(EFI_SUCCESS, HashForSignedData(&call_, sig->data(), sig->size()));
    EXPECT_EQ(index, call_.HashIndex);
    std::optional<Bytes> witness = WitnessDigest(*s, alg);
    ASSERT_TRUE(witness);
    EXPECT_EQ(Hex(*witness), Hex(Digest()));
  }
  // A signature the service cannot read is one to step over.
  Bytes junk = {0x30, 0x00};
  EXPECT_EQ(EFI_UNSUPPORTED, HashForSignedData(&call_, junk.data(), junk.size()));
}

// A service that names the algorithm index it is given.
struct FixedAlgorithmService {
  CRYPTO_SERVICE_PROTOCOL proto;
  static inline UINT8 index;
  static inline EFI_STATUS status;
  static EFI_STATUS EFIAPI Request(CRYPTO_SERVICE_PROTOCOL*, const UINT8*, UINTN, const UINT8*, UINTN, VOID** Data,
                                   UINTN* DataSize, UINT8 Code, UINT32 Class) {
    if (Code != CRYPTO_REQ_DIGEST_ALGORITHM || Class != CRYPTO_CLASS_QUERY || DataSize == nullptr || *DataSize != 0) {
      return EFI_INVALID_PARAMETER;
    }
    *static_cast<UINT8*>(*Data) = index;
    return status;
  }
};

TEST_F(ImageHashTest, AlgorithmIndexOutsideTheTable) {
  Load(MakePe(PeSpec{}));
  FixedAlgorithmService fake = {{0, FixedAlgorithmService::Request, service->Protocol()->HashRegions}};
  fake.proto.Reserved = service->Protocol()->Reserved;  // hashing still by the real service
  gImageVerify.CryptoService = &fake.proto;
  UINT8 sig[4] = {};
  struct Case {
    UINT8 index;
    EFI_STATUS request, result;
    UINT32 hash_index;
  } cases[] = {
      {7, EFI_SUCCESS, EFI_UNSUPPORTED, kHashIndexNone},
      {4, EFI_SUCCESS, EFI_UNSUPPORTED, kHashIndexNone},
      {2, EFI_SUCCESS, EFI_SUCCESS, kHashIndexSha384},
      {2, EFI_WARN_STALE_DATA, EFI_WARN_STALE_DATA, kHashIndexSha384},  // the request's status comes back
      // Every "no" is a signature to step over; only a service that could
      // not decide refuses.
      {1, EFI_ACCESS_DENIED, EFI_UNSUPPORTED, kHashIndexNone},
      {1, EFI_NOT_FOUND, EFI_UNSUPPORTED, kHashIndexNone},
      {1, EFI_SECURITY_VIOLATION, EFI_UNSUPPORTED, kHashIndexNone},
      {1, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, kHashIndexNone},
      {1, EFI_OUT_OF_RESOURCES, EFI_ACCESS_DENIED, kHashIndexNone},
      {1, EFI_DEVICE_ERROR, EFI_ACCESS_DENIED, kHashIndexNone},
  };
  for (const Case& c : cases) {
    call_.HashIndex = kHashIndexNone;
    FixedAlgorithmService::index = c.index;
    FixedAlgorithmService::status = c.request;
    EXPECT_EQ(c.result, HashForSignedData(&call_, sig, sizeof(sig))) << int(c.index);
    EXPECT_EQ(c.hash_index, call_.HashIndex) << int(c.index);
  }
  // A digest that cannot be computed refuses: it is no signature to skip.
  FixedAlgorithmService::index = 1;
  FixedAlgorithmService::status = EFI_SUCCESS;
  service->fail_hash = EFI_DEVICE_ERROR;
  EXPECT_EQ(EFI_ACCESS_DENIED, HashForSignedData(&call_, sig, sizeof(sig)));
  EXPECT_EQ(kHashIndexNone, call_.HashIndex);
  gImageVerify.CryptoService = nullptr;
  EXPECT_EQ(EFI_ACCESS_DENIED, HashForSignedData(&call_, sig, sizeof(sig)));
}

}  // namespace
