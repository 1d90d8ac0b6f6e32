// The strict crypto service on signatures made by osslsigncode under a chain
// made by openssl: its own choices (EFI_NOT_FOUND for "no", 2 to 27 regions,
// entries of exactly one certificate or a hash with its time), and, for both
// services, a time stamp that counts only for the signature it stamps.
#include "testbed/protocols/strict_crypto_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "tests/support/fixture.h"
#include "tests/support/image_tools.h"
#include "tests/support/sig_list_builder.h"
#include "tests/support/signed_images.h"
#include "tests/support/tbs_hash.h"
#include "tests/support/time_stamp_graft.h"
#include "uefi/image_security.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pki::kTsaTime;

// The expected value for the region tests: one digest call over the whole buffer. EVP_Digest sets
// n to the digest's length, so the result has just that many bytes, 48 for SHA-384.
Bytes OnePass(const EVP_MD* md, const Bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return Bytes(out, out + n);
}

// A certificate-hash entry as the firmware passes it: the hash of the
// certificate's TBSCertificate, then a 16-byte revocation time.
Bytes HashEntry(const Bytes& der, const EVP_MD* md, bool with_time = true) {
  // For SHA-256 this is 32 bytes, and the time brings the entry to 48. With with_time false the
  // entry stays at the bare 32 bytes, a form the strict service must not take for a certificate
  // hash.
  Bytes h = pki::TbsHash(der, md);
  if (with_time) h = sigdb::Cat({h, sigdb::EfiTime(2030, 1, 2)});
  return h;
}

// The signatures, and the sha384 one with the stamped one's token grafted in.
struct Material : pki::Signatures {
  Bytes grafted;
  // The base constructor has already run, so ok says whether both source signatures exist. An
  // empty graft clears ok too, and each test that uses the material then skips instead of asking
  // about an empty signature.
  Material() {
    if (ok) grafted = pki::GraftTimeStamp(sha384, stamped);
    ok = ok && !grafted.empty();
  }
};
// Built on first use and shared by every test in the process, since making it means running the
// signing tools. M() hands out a mutable reference, so a test that altered the material would
// change what later tests see.
Material* gMaterial = nullptr;
Material& M() {
  if (gMaterial == nullptr) gMaterial = new Material;
  return *gMaterial;
}

// Common ground for both kinds of service: a derived fixture picks the kind, and the tests talk to
// the service through its protocol, going to the object itself only for its records and injected
// failures.
class ServiceTest : public tb::BedTest {
 protected:
  explicit ServiceTest(tb::CryptoKind kind) : service(tb::InstallCrypto(bed, kind)), proto(service->Protocol()) {}
  // Sends one match request. Data and size go in as the image digest, and size is also an output:
  // after a "dbt" match it holds the signing time. It is copied to out whatever the status, so it
  // means a time only after such a success. "dbx" requests leave the digest empty.
  EFI_STATUS Ask(const Bytes& sd, const Bytes& entry, UINT8 code, const Bytes& digest = {}, UINTN* out = nullptr) {
    VOID* data = const_cast<uint8_t*>(digest.data());
    UINTN size = digest.size();
    EFI_STATUS s = proto->SignedDataRequest(proto, sd.data(), sd.size(), entry.data(), entry.size(), &data, &size, code,
                                            CRYPTO_CLASS_MATCH);
    if (out != nullptr) *out = size;
    return s;
  }
  // Owns the service that proto points into. It must stay declared before proto, because members
  // are initialized in declaration order and proto is read from it.
  std::unique_ptr<tb::CryptoPeer> service;
  CRYPTO_SERVICE_PROTOCOL* proto;
};

class StrictServiceTest : public ServiceTest {
 protected:
  StrictServiceTest() : ServiceTest(tb::CryptoKind::Strict) {}
};

TEST_F(StrictServiceTest, HashRegionsTakesTwoToTwentySevenRegions) {
  Bytes data(4000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 5));
  // Both edges of the accepted range are here with a neighbour outside each: 1 and 2, 27 and 28.
  for (size_t count : {0u, 1u, 2u, 13u, 27u, 28u, 300u}) {
    std::vector<const UINT8*> addr;
    std::vector<UINTN> size;
    // A count of 0 still builds one region, so the address and size arrays are not empty and the
    // refusal is down to the count, not to a null array.
    for (size_t i = 0, at = 0; i < std::max<size_t>(count, 1); ++i) {
      // Uneven sizes with an empty second region, and the last one takes the rest. For 27 regions
      // that is 3, 0, 5, 6 and so on up to 28, 399 bytes in all, which leaves 3601 for the last.
      // With two regions the second is already the last, so none is empty.
      size_t n = i + 1 == count ? data.size() - at : (i == 1 ? 0 : 3 + i);
      addr.push_back(data.data() + at);
      size.push_back(n);
      at += n;
    }
    UINT8 digest[64] = {};
    EFI_STATUS s = proto->HashRegions(proto, &gEfiHashAlgorithmSha384Guid, count, addr.data(), size.data(), digest);
    if (count < 2 || count > 27) {
      EXPECT_EQ(EFI_INVALID_PARAMETER, s) << count;
      continue;
    }
    ASSERT_EQ(EFI_SUCCESS, s) << count;
    EXPECT_EQ(imgtest::Hex(OnePass(EVP_sha384(), data)), imgtest::Hex(digest, 48)) << count;
  }
  // The count is valid and the array is there, but one address in it is null: each address is
  // checked, not just the array.
  const UINT8* addr[2] = {data.data(), nullptr};
  UINTN size[2] = {1, 1};
  UINT8 digest[64];
  const EFI_GUID unknown = {0x12345678, 0, 0, {0}};
  EXPECT_EQ(EFI_INVALID_PARAMETER, proto->HashRegions(proto, &gEfiHashAlgorithmSha256Guid, 2, addr, size, digest));
  // With the address repaired, the next two calls each have one thing wrong: the unknown
  // algorithm, then the missing digest buffer.
  addr[1] = data.data();
  EXPECT_EQ(EFI_UNSUPPORTED, proto->HashRegions(proto, &unknown, 2, addr, size, digest));
  EXPECT_EQ(EFI_INVALID_PARAMETER, proto->HashRegions(proto, &gEfiHashAlgorithmSha256Guid, 2, addr, size, nullptr));
}

// Every answer of the table is EFI_SUCCESS or, for "no", EFI_NOT_FOUND.
TEST_F(StrictServiceTest, DecidesEachDatabaseAsUefiDefinesIt) {
  Material& m = M();
  if (!m.ok) GTEST_SKIP() << m.Why();
  // One flipped bit keeps the length at 32 bytes, so this case tests the comparison of the digest
  // itself. The SHA-384 signature asked about with a SHA-256 digest covers the differing length.
  Bytes wrong = m.digest256;
  wrong[9] ^= 1;
  Bytes ca = m.Der("ca"), intermediate = m.Der("int"), signer = m.Der("signer"), other = m.Der("other");
  // The padded entry starts with a whole, valid certificate, so a decoder that ignored trailing
  // bytes would accept it.
  Bytes padded = sigdb::Cat({intermediate, Bytes{0}}), junk(40, 0x30);
  const EFI_STATUS S = EFI_SUCCESS, N = EFI_NOT_FOUND;
  // Signatures and digests are pointers to objects that outlive the table. Entries are held by
  // value because many are temporaries. A null digest stands for the empty one that "dbx" requests
  // pass.
  struct Case {
    const char* what;
    const Bytes* sd;
    Bytes entry;
    UINT8 code;
    const Bytes* digest;
    EFI_STATUS status;
  } cases[] = {
      {"db root anchors", &m.plain, ca, CRYPTO_REQ_MATCH_DB, &m.digest256, S},
      {"db intermediate anchors", &m.plain, intermediate, CRYPTO_REQ_MATCH_DB, &m.digest256, S},
      {"db signer itself", &m.plain, signer, CRYPTO_REQ_MATCH_DB, &m.digest256, S},
      {"db unrelated root", &m.plain, other, CRYPTO_REQ_MATCH_DB, &m.digest256, N},
      {"db another image digest", &m.plain, ca, CRYPTO_REQ_MATCH_DB, &wrong, N},
      {"db digest of another length", &m.sha384, ca, CRYPTO_REQ_MATCH_DB, &m.digest256, N},
      {"db SHA-256 hash and time", &m.plain, HashEntry(intermediate, EVP_sha256()), CRYPTO_REQ_MATCH_DB, &m.digest256,
       S},
      {"db SHA-512 hash and time", &m.plain, HashEntry(signer, EVP_sha512()), CRYPTO_REQ_MATCH_DB, &m.digest256, S},
      {"db bare hash, no time", &m.plain, HashEntry(intermediate, EVP_sha256(), false), CRYPTO_REQ_MATCH_DB,
       &m.digest256, N},
      {"db certificate and a byte", &m.plain, padded, CRYPTO_REQ_MATCH_DB, &m.digest256, N},
      {"db two certificates", &m.plain, sigdb::Cat({ca, intermediate}), CRYPTO_REQ_MATCH_DB, &m.digest256, N},
      {"db forged leaf under the intermediate", &m.forged, intermediate, CRYPTO_REQ_MATCH_DB, &m.digest256, N},
      {"db forged leaf, intermediate hash", &m.forged, HashEntry(intermediate, EVP_sha256()), CRYPTO_REQ_MATCH_DB,
       &m.digest256, N},
      {"dbx intermediate", &m.plain, intermediate, CRYPTO_REQ_MATCH_DBX, nullptr, S},
      {"dbx signer SHA-384 hash", &m.plain, HashEntry(signer, EVP_sha384()), CRYPTO_REQ_MATCH_DBX, nullptr, S},
      {"dbx uncarried root by hash, no db", &m.plain, HashEntry(ca, EVP_sha256()), CRYPTO_REQ_MATCH_DBX, nullptr, N},
      {"dbx unrelated root", &m.plain, other, CRYPTO_REQ_MATCH_DBX, nullptr, N},
      {"dbx forged leaf's own hash", &m.forged, HashEntry(m.Der("forged"), EVP_sha256()), CRYPTO_REQ_MATCH_DBX, nullptr,
       S},
      {"dbx forged leaf, intermediate", &m.forged, intermediate, CRYPTO_REQ_MATCH_DBX, nullptr, N},
      {"dbt authority", &m.stamped, m.Der("tsa"), CRYPTO_REQ_MATCH_DBT, &m.digest256, S},
      {"dbt authority's root", &m.stamped, ca, CRYPTO_REQ_MATCH_DBT, &m.digest256, S},
      {"dbt unrelated root", &m.stamped, other, CRYPTO_REQ_MATCH_DBT, &m.digest256, N},
      {"dbt authority's hash", &m.stamped, HashEntry(m.Der("tsa"), EVP_sha256()), CRYPTO_REQ_MATCH_DBT, &m.digest256,
       N},
      {"dbt without a time stamp", &m.plain, m.Der("tsa"), CRYPTO_REQ_MATCH_DBT, &m.digest256, N},
      {"not a signature", &junk, ca, CRYPTO_REQ_MATCH_DB, &m.digest256, N},
  };
  for (const Case& c : cases) {
    Bytes none;
    UINTN time = 0;
    EXPECT_EQ(c.status, Ask(*c.sd, c.entry, c.code, c.digest ? *c.digest : none, &time)) << c.what;
    // The time is compared only where a "dbt" match is expected, as size has no such meaning for
    // the other rows.
    if (c.code == CRYPTO_REQ_MATCH_DBT && c.status == S) EXPECT_EQ(static_cast<UINTN>(kTsaTime), time) << c.what;
  }
}

// A "dbx" hash of a root the signature does not carry revokes once "db"
// holds that root; with "db" unreadable the service cannot decide.
TEST_F(StrictServiceTest, DbxChainRunsThroughDbCertificates) {
  Material& m = M();
  if (!m.ok) GTEST_SKIP() << m.Why();
  Bytes rootHash = HashEntry(m.Der("ca"), EVP_sha512());
  // The image-hash list comes first, so the service has to step over a list of another type to
  // reach the root's certificate.
  bed.SetVariable(u"db", gEfiImageSecurityDatabaseGuid,
                  sigdb::Cat({sigdb::SignatureList(gEfiCertSha256Guid, {m.digest256}),
                              sigdb::SignatureList(gEfiCertX509Guid, {m.Der("ca")})}));
  EXPECT_EQ(EFI_SUCCESS, Ask(m.plain, rootHash, CRYPTO_REQ_MATCH_DBX));
  // Having a root in "db" extends the chain by that root only; the hash of an unrelated
  // certificate still matches nothing.
  EXPECT_EQ(EFI_NOT_FOUND, Ask(m.plain, HashEntry(m.Der("other"), EVP_sha512()), CRYPTO_REQ_MATCH_DBX));
  // An absent "db" and an unreadable one differ: without the variable a root's hash gets a plain
  // "no", but a failed read could hide the root, so the answer must count as undecided.
  bed.FailVariableRead(u"db", EFI_DEVICE_ERROR);
  EXPECT_TRUE(CryptoUndecided(Ask(m.plain, rootHash, CRYPTO_REQ_MATCH_DBX)));
}

TEST_F(StrictServiceTest, RequestsAndRecords) {
  Material& m = M();
  if (!m.ok) GTEST_SKIP() << m.Why();
  // The 0xEE fill makes sure that an index the service never wrote cannot pass for a digest index.
  UINT64 local = 0xEEEEEEEEEEEEEEEEULL;
  VOID* data = &local;
  UINTN size = 0;
  EXPECT_EQ(EFI_SUCCESS, proto->SignedDataRequest(proto, m.sha384.data(), m.sha384.size(), nullptr, 0, &data, &size,
                                                  CRYPTO_REQ_DIGEST_ALGORITHM, CRYPTO_CLASS_QUERY));
  EXPECT_EQ(CRYPTO_DIGEST_SHA384, static_cast<UINT8>(local));
  EXPECT_EQ(CRYPTO_DIGEST_SHA384, service->requests.back().digest_index);
  // Wrong class, unknown code: errors that mean "no".
  EXPECT_FALSE(CryptoUndecided(proto->SignedDataRequest(proto, m.sha384.data(), m.sha384.size(), nullptr, 0, &data,
                                                        &size, CRYPTO_REQ_DIGEST_ALGORITHM, CRYPTO_CLASS_MATCH)));
  EXPECT_NE(EFI_SUCCESS, proto->SignedDataRequest(proto, m.plain.data(), m.plain.size(), nullptr, 0, &data, &size, 9,
                                                  CRYPTO_CLASS_MATCH));
  // An injected failure is recorded with what the caller got.
  service->fail_request_call = service->requests.size();
  // The failure is set for the index equal to the number of requests recorded so far, which is the
  // next one: with two recorded, index 2 is the third request.
  EXPECT_EQ(EFI_DEVICE_ERROR, Ask(m.plain, m.Der("ca"), CRYPTO_REQ_MATCH_DB, m.digest256));
  EXPECT_EQ(EFI_DEVICE_ERROR, service->requests.back().status);
  EXPECT_EQ(m.Der("ca"), service->requests.back().certificate);
  service->fail_request_call.reset();
  // Unlike an injected failure, a misreport changes only what the caller gets. Here the caller
  // sees EFI_SUCCESS for an unrelated root, while the record keeps the service's real answer,
  // EFI_NOT_FOUND.
  service->misreport_request_call = {service->requests.size(), EFI_SUCCESS};
  EXPECT_EQ(EFI_SUCCESS, Ask(m.plain, m.Der("other"), CRYPTO_REQ_MATCH_DB, m.digest256));
  EXPECT_EQ(EFI_NOT_FOUND, service->requests.back().status);
  EXPECT_EQ(service->requests.size() - 1, service->requests.back().order);
}

// The signer's chain as carried, each link by signature, and what is off it.
TEST_F(StrictServiceTest, CertificateListsAndRelease) {
  Material& m = M();
  if (!m.ok) GTEST_SKIP() << m.Why();
  // Asks for a certificate list, which the service allocates and the caller frees. A null data
  // pointer counts as an empty list, whatever the status.
  auto list = [&](const Bytes& sd, UINT8 code) {
    VOID* data = nullptr;
    UINTN size = 0;
    proto->SignedDataRequest(proto, sd.data(), sd.size(), nullptr, 0, &data, &size, code, CRYPTO_CLASS_MATCH);
    if (data == nullptr) return std::vector<Bytes>{};
    EXPECT_EQ(CertPointerListSize(static_cast<const uint8_t*>(data)[0]), size);
    // Decoding and the pool lookup both need the buffer live, so they come before FreePool. The
    // decoded certificates are copies and outlast it.
    std::vector<Bytes> out = sigdb::DecodeCertPointerList(data, size);
    EXPECT_EQ(EfiBootServicesData, bed.Pool().Find(data)->type);
    bed.BootServices()->FreePool(data);
    return out;
  };
  // The order matters: the signer comes first, then the certificate that issued it.
  EXPECT_EQ((std::vector<Bytes>{m.Der("signer"), m.Der("int")}), list(m.extra, CRYPTO_REQ_VERDICT_CERTS));
  EXPECT_EQ((std::vector<Bytes>{m.Der("other")}), list(m.extra, CRYPTO_REQ_FAILED_CERTS));
  // The intermediate names the forged leaf's issuer but never signed it.
  EXPECT_EQ((std::vector<Bytes>{m.Der("forged")}), list(m.forged, CRYPTO_REQ_VERDICT_CERTS));
  EXPECT_EQ((std::vector<Bytes>{m.Der("int")}), list(m.forged, CRYPTO_REQ_FAILED_CERTS));
  EXPECT_TRUE(list(m.plain, CRYPTO_REQ_FAILED_CERTS).empty());
  // Freeing the lists does not end what the service keeps for them; that lasts until the release
  // request.
  EXPECT_FALSE(service->kept.empty());
  // Lists were asked of three signatures, yet this one release, naming only m.extra, must leave
  // nothing kept. It needs no output, so data and size may be null.
  EXPECT_EQ(EFI_SUCCESS, proto->SignedDataRequest(proto, m.extra.data(), m.extra.size(), nullptr, 0, nullptr, nullptr,
                                                  CRYPTO_REQ_RELEASE, CRYPTO_CLASS_RELEASE));
  EXPECT_TRUE(service->kept.empty());
  EXPECT_EQ(1u, service->releases);
  EXPECT_THAT(bed.Pool().Live(), ::testing::IsEmpty());
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from BedTest.
class EitherServiceTest : public ServiceTest, public ::testing::WithParamInterface<tb::CryptoKind> {
 protected:
  EitherServiceTest() : ServiceTest(GetParam()) {}
};

// A token a "dbt" authority made for another signature, moved into this one:
// the token itself verifies, but its imprint is another signature's, so it
// gives this signature no signing time.
TEST_P(EitherServiceTest, GraftedTimeStampIsNoTimeStamp) {
  Material& m = M();
  if (!m.ok) GTEST_SKIP() << m.Why();
  UINTN when = 0;
  // Shows first that this authority is accepted for a signature carrying its own stamp, so a
  // refusal below cannot mean that the authority never matches.
  ASSERT_EQ(EFI_SUCCESS, Ask(m.stamped, m.Der("tsa"), CRYPTO_REQ_MATCH_DBT, m.digest256, &when));
  EXPECT_EQ(static_cast<UINTN>(kTsaTime), when);
  for (const char* anchor : {"tsa", "ca"}) {
    EFI_STATUS s = Ask(m.grafted, m.Der(anchor), CRYPTO_REQ_MATCH_DBT, m.digest256);
    // The two services say "no" with different codes, so the test asks only for an error that is a
    // decision, not an undecided one.
    EXPECT_TRUE(EFI_ERROR(s)) << anchor;
    EXPECT_FALSE(CryptoUndecided(s)) << anchor;
  }
}

INSTANTIATE_TEST_SUITE_P(Services, EitherServiceTest, ::testing::ValuesIn(tb::kCryptoKinds),
                         [](const ::testing::TestParamInfo<tb::CryptoKind>& i) {
                           // The name becomes part of the test's name, so it must be unique for
                           // each kind and hold only letters, digits and underscores.
                           return std::string(tb::CryptoKindName(i.param));
                         });

}  // namespace
