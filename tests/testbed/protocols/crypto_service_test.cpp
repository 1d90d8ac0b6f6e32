// The test bed's crypto service: region hashing against one OpenSSL pass, and
// the digest-algorithm request on signatures made by osslsigncode.
#include "testbed/protocols/crypto_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>

#include <cstring>

#include "tests/support/fixture.h"
#include "tests/support/image_tools.h"
#include "tests/support/tools.h"

namespace {

using imgtest::Bytes;

// Ties the GUID the service takes to the name OpenSSL and osslsigncode take, so one row drives
// both sides of a comparison.
struct Algorithm {
  const EFI_GUID* guid;
  const char* name;
  size_t length;
};
// The order matters: DigestAlgorithmOfOsslsigncodeSignatures expects the service to report a row's
// position, so sha1 is 0 and sha512 is 3. A row inserted in the middle would shift the expected
// values.
const Algorithm kAlgorithms[] = {{&gEfiHashAlgorithmSha1Guid, "sha1", 20},
                                 {&gEfiHashAlgorithmSha256Guid, "sha256", 32},
                                 {&gEfiHashAlgorithmSha384Guid, "sha384", 48},
                                 {&gEfiHashAlgorithmSha512Guid, "sha512", 64}};

// EVP_Digest sets n to the digest's real length, and only that much is returned: 20 of the
// buffer's 64 bytes for sha1.
Bytes OnePass(const char* name, const Bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_get_digestbyname(name), nullptr);
  return Bytes(out, out + n);
}

class CryptoServiceTest : public tb::BedTest {
 protected:
  std::unique_ptr<tb::CryptoService> service = tb::InstallCryptoService(bed);
  // Must stay below service: members are initialised in declaration order, and this initialiser
  // calls through service.
  CRYPTO_SERVICE_PROTOCOL* proto = service->Protocol();

  // Sends one digest-algorithm request and takes the answer from the low byte of local, so the
  // service has to write into the buffer it is handed. If it writes nothing, the index reads 0xEE,
  // which is no algorithm's position. *index is set on failure too, so callers must look at the
  // status first.
  EFI_STATUS DigestAlgorithm(const Bytes& signed_data, UINT8* index, UINT32 cls = CRYPTO_CLASS_QUERY) {
    UINT64 local = 0xEEEEEEEEEEEEEEEEULL;
    VOID* data = &local;
    UINTN size = 0;
    EFI_STATUS s = proto->SignedDataRequest(proto, signed_data.data(), signed_data.size(), nullptr, 0, &data, &size,
                                            CRYPTO_REQ_DIGEST_ALGORITHM, cls);
    *index = static_cast<UINT8>(local);
    return s;
  }
};

TEST_F(CryptoServiceTest, InstalledUnderItsGuid) {
  // The lookup is checked both ways: from the GUID to the interface, and from the interface back
  // to the object that implements it.
  EXPECT_EQ(proto, bed.Locate(gCryptoServiceProtocolGuid));
  EXPECT_EQ(service.get(), tb::CryptoService::FromProtocol(proto));
}

// Regions of uneven sizes (one empty) split a buffer; the digest must equal a
// single pass over the whole buffer, for every algorithm and region count.
TEST_F(CryptoServiceTest, RegionsHashLikeOnePassOverTheirConcatenation) {
  // Large enough that the last region never underflows: with 27 regions, 25 of the others take at
  // most 3001 bytes each, 75025 in all.
  Bytes data(100000);
  // The i >> 8 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is 1.
  // A region hashed from the wrong place would otherwise be harder to notice.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  for (const Algorithm& alg : kAlgorithms) {
    for (size_t count : {2u, 3u, 14u, 27u}) {
      std::vector<const UINT8*> addr;
      std::vector<UINTN> size;
      size_t at = 0;
      for (size_t i = 0; i < count; ++i) {
        // The last region takes whatever is left, and that test comes before the empty one. Three
        // regions are 1, 0 and 99999 bytes; two are 1 and 99999, with no empty region.
        size_t n = i + 1 == count ? data.size() - at : (i == 1 ? 0 : (i * 977) % 3001 + 1);
        addr.push_back(data.data() + at);
        size.push_back(n);
        at += n;
      }
      UINT8 digest[64];
      // A known fill makes digest bytes the service failed to write show up as a5 in the
      // comparison.
      std::memset(digest, 0xA5, sizeof(digest));
      ASSERT_EQ(EFI_SUCCESS, proto->HashRegions(proto, alg.guid, count, addr.data(), size.data(), digest))
          << alg.name << " " << count;
      Bytes expect = OnePass(alg.name, data);
      ASSERT_EQ(alg.length, expect.size());
      // The buffer fits the longest digest, so only the first alg.length bytes are compared.
      EXPECT_EQ(imgtest::Hex(expect), imgtest::Hex(digest, alg.length)) << alg.name << " " << count;
      // Nothing was copied: the service saw the caller's own addresses.
      EXPECT_EQ(addr, service->hash_calls.back().addresses);
    }
  }
}

TEST_F(CryptoServiceTest, HashRegionsRefusesBadArguments) {
  UINT8 byte = 1;
  // Sized for the largest row; smaller counts use the front of the arrays. All entries point at
  // the same byte, so the successful rows also show that regions may repeat.
  const UINT8* addr[300];
  UINTN size[300];
  for (int i = 0; i < 300; ++i) {
    addr[i] = &byte;
    size[i] = 1;
  }
  UINT8 digest[64];
  // A well-formed GUID that no algorithm has, to keep EFI_UNSUPPORTED apart from the
  // EFI_INVALID_PARAMETER a null GUID gives.
  const EFI_GUID unknown = {0x12345678, 0, 0, {0}};
  struct Case {
    const char* what;
    const EFI_GUID* guid;
    UINTN count;
    const UINT8* const* addr;
    EFI_STATUS status;
  } cases[] = {
      {"one region", &gEfiHashAlgorithmSha256Guid, 1, addr, EFI_INVALID_PARAMETER},
      {"300 regions: an image of many sections", &gEfiHashAlgorithmSha256Guid, 300, addr, EFI_SUCCESS},
      {"no algorithm", nullptr, 2, addr, EFI_INVALID_PARAMETER},
      {"no addresses", &gEfiHashAlgorithmSha256Guid, 2, nullptr, EFI_INVALID_PARAMETER},
      {"unknown algorithm", &unknown, 2, addr, EFI_UNSUPPORTED},
      {"27 regions", &gEfiHashAlgorithmSha256Guid, 27, addr, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, proto->HashRegions(proto, c.guid, c.count, c.addr, size, digest)) << c.what;
  }
  // Checked outside the table because its rows have no column for the output buffer.
  EXPECT_EQ(EFI_INVALID_PARAMETER, proto->HashRegions(proto, &gEfiHashAlgorithmSha1Guid, 2, addr, size, nullptr));
}

// Inside a span the caller keeps unchanged, a SHA-256 request makes the
// SHA-512 digest of the same regions beside it, and only a SHA-512 request
// on the very same region list in the same span gets it: other regions, the
// next span (the bytes may have changed in between), regions reaching
// outside the span, a failing call and no span at all each get a digest of
// their own. Every answer and record equals a single pass's.
TEST_F(CryptoServiceTest, SpeculativeSha512OnlyForTheSameRegionsInOneSpan) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2)
    GTEST_SKIP() << "one core: the service makes no digest on a second thread";
  Bytes data(3 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
  service->speculate_min_bytes = 1 << 20;
  auto regions = [&](size_t split, size_t short_by = 0) {
    return std::pair{std::vector<const UINT8*>{data.data(), data.data() + split},
                     std::vector<UINTN>{split, data.size() - split - short_by}};
  };
  auto hash = [&](const EFI_GUID* alg, size_t split, size_t short_by = 0) {
    auto [addr, size] = regions(split, short_by);
    UINT8 digest[64] = {};
    EFI_STATUS s = proto->HashRegions(proto, alg, 2, addr.data(), size.data(), digest);
    size_t n = alg == &gEfiHashAlgorithmSha256Guid ? 32 : 64;
    return s == EFI_SUCCESS ? imgtest::Hex(digest, n) : "status " + std::to_string(s);
  };
  auto want = [&](const char* name) { return imgtest::Hex(OnePass(name, data)); };

  service->BeginReadOnlySpan(data.data(), data.size());
  EXPECT_EQ(want("sha256"), hash(&gEfiHashAlgorithmSha256Guid, 4096));
  EXPECT_EQ(want("sha512"), hash(&gEfiHashAlgorithmSha512Guid, 8192)) << "other regions";
  Bytes shorter(data.begin(), data.end() - 1);
  EXPECT_EQ(imgtest::Hex(OnePass("sha512", shorter)), hash(&gEfiHashAlgorithmSha512Guid, 4096, 1)) << "other sizes";
  EXPECT_EQ(0u, service->speculated);
  EXPECT_EQ(want("sha512"), hash(&gEfiHashAlgorithmSha512Guid, 4096));
  EXPECT_EQ(1u, service->speculated);
  ASSERT_EQ(4u, service->hash_calls.size());
  EXPECT_EQ(want("sha512"), imgtest::Hex(service->hash_calls[3].digest));
  EXPECT_EQ(regions(4096).first, service->hash_calls[3].addresses);
  // Made in one span, never answered in the next: the bytes changed between.
  EXPECT_EQ(want("sha256"), hash(&gEfiHashAlgorithmSha256Guid, 4096));
  service->EndReadOnlySpan();
  data[data.size() / 2] ^= 0x5A;
  service->BeginReadOnlySpan(data.data(), data.size());
  EXPECT_EQ(want("sha512"), hash(&gEfiHashAlgorithmSha512Guid, 4096));
  // A failing call fails, whatever was made for it.
  EXPECT_EQ(want("sha256"), hash(&gEfiHashAlgorithmSha256Guid, 4096));
  service->fail_hash_call = service->hash_calls.size();
  EXPECT_EQ("status " + std::to_string(EFI_DEVICE_ERROR), hash(&gEfiHashAlgorithmSha512Guid, 4096));
  service->fail_hash_call.reset();
  EXPECT_EQ(want("sha512"), hash(&gEfiHashAlgorithmSha512Guid, 4096));
  EXPECT_EQ(2u, service->speculated);
  service->EndReadOnlySpan();
  // Regions reaching past the span, and no span.
  service->BeginReadOnlySpan(data.data(), data.size() - 1);
  EXPECT_EQ(want("sha256"), hash(&gEfiHashAlgorithmSha256Guid, 4096));
  service->EndReadOnlySpan();
  EXPECT_EQ(want("sha256"), hash(&gEfiHashAlgorithmSha256Guid, 4096));
  EXPECT_EQ(want("sha512"), hash(&gEfiHashAlgorithmSha512Guid, 4096));
  EXPECT_EQ(2u, service->speculated);
}

// osslsigncode's own signatures name their digest algorithm; the service must
// report that one, whichever the image's first bytes suggest.
TEST_F(CryptoServiceTest, DigestAlgorithmOfOsslsigncodeSignatures) {
  SKIP_UNLESS_INSTALLED("osslsigncode", "openssl");
  std::optional<std::string> image = imgtest::BuildImage("crypto_unsigned");
  SKIP_UNLESS_INSTALLED("clang", "lld-link");
  ASSERT_TRUE(image);
  // Both the signature and the bare content are tried for each algorithm, on the same unsigned
  // image, so only the digest choice differs between rounds.
  for (UINT8 expect = 0; expect < 4; ++expect) {
    const char* alg = kAlgorithms[expect].name;
    std::optional<std::string> signed_path =
        imgtest::SignImage(*image, alg, imgtest::Scratch(std::string("crypto_") + alg + ".efi"));
    ASSERT_TRUE(signed_path) << alg;
    std::optional<Bytes> sig = imgtest::FirstSignature(imgtest::ReadFile(*signed_path));
    ASSERT_TRUE(sig) << alg;
    UINT8 index = 0xEE;
    EXPECT_EQ(EFI_SUCCESS, DigestAlgorithm(*sig, &index)) << alg;
    EXPECT_EQ(expect, index) << alg;
    // The content osslsigncode would sign is signed data without signers.
    std::string der = imgtest::Scratch(std::string("content_") + alg + ".der");
    // Runs on the unsigned image, not on the signed copy made above.
    ASSERT_EQ(0, imgtest::Run("osslsigncode extract-data -h " + std::string(alg) + " -in " + imgtest::Quote(*image) +
                              " -out " + imgtest::Quote(der)));
    index = 0xEE;
    EXPECT_EQ(EFI_SUCCESS, DigestAlgorithm(imgtest::ReadFile(der), &index)) << alg;
    EXPECT_EQ(expect, index) << alg;
  }
}

TEST_F(CryptoServiceTest, DigestAlgorithmRefusesWhatIsNotAuthenticode) {
  UINT8 index = 0;
  // Valid DER, a SEQUENCE holding the INTEGER 0, so it has to be refused for its content and not
  // just for broken encoding.
  Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_TRUE(EFI_ERROR(DigestAlgorithm(junk, &index)));
  EXPECT_TRUE(EFI_ERROR(DigestAlgorithm(Bytes(), &index)));
  // Null data pointer.
  UINTN size = 0;
  // Called directly because the DigestAlgorithm helper always supplies a data pointer.
  EXPECT_EQ(EFI_INVALID_PARAMETER, proto->SignedDataRequest(proto, junk.data(), junk.size(), nullptr, 0, nullptr, &size,
                                                            CRYPTO_REQ_DIGEST_ALGORITHM, CRYPTO_CLASS_QUERY));
}

// A request under another class than its own, or an unknown code, is refused.
TEST_F(CryptoServiceTest, RequestsOutsideTheirClassAreUnsupported) {
  Bytes junk = {0x30, 0x00};
  UINT8 index = 0;
  // The code is the one that succeeds elsewhere; only the class is wrong.
  EXPECT_EQ(EFI_UNSUPPORTED, DigestAlgorithm(junk, &index, CRYPTO_CLASS_MATCH));
  struct Case {
    UINT8 code;
    UINT32 cls;
  } cases[] = {{CRYPTO_REQ_MATCH_DB, CRYPTO_CLASS_QUERY},
               {CRYPTO_REQ_MATCH_DBX, CRYPTO_CLASS_RELEASE},
               {CRYPTO_REQ_MATCH_DBT, CRYPTO_CLASS_QUERY},
               {CRYPTO_REQ_VERDICT_CERTS, CRYPTO_CLASS_QUERY},
               {CRYPTO_REQ_FAILED_CERTS, CRYPTO_CLASS_RELEASE},
               {2, CRYPTO_CLASS_MATCH},
               {0xFF, CRYPTO_CLASS_MATCH}};
  for (const Case& c : cases) {
    VOID* data = nullptr;
    UINTN size = 0;
    EXPECT_EQ(EFI_UNSUPPORTED,
              proto->SignedDataRequest(proto, junk.data(), junk.size(), nullptr, 0, &data, &size, c.code, c.cls))
        << int(c.code);
  }
  // One request through the helper and seven from the table: refused requests are recorded as
  // well.
  EXPECT_EQ(8u, service->requests.size());
}

}  // namespace
