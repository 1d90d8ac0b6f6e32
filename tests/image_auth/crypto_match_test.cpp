// The test bed's crypto service deciding database matches for signatures made
// by osslsigncode with a chain made by openssl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "lib/base/mem.h"
#include "testbed/core/fixture.h"
#include "testbed/protocols/crypto_service.h"
#include "tests/image_auth/image_tools.h"
#include "tests/image_auth/signed_images.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pki::kTsaTime;

// First WIN_CERTIFICATE's signed data of each signed variant.
struct Material {
  // Initialized before the constructor body runs, which reads the signed files through it.
  pki::SignedImages& images = pki::SignedImages::Get();
  Bytes plain, stamped, extra, sha384, digest256;
  bool ok = false;
  Material() {
    if (!images.ok) return;
    // A signature that cannot be read becomes an empty vector, which the check of ok below turns
    // into a skip for plain, stamped and extra.
    auto first = [](const Bytes& f) { return imgtest::FirstSignature(f).value_or(Bytes{}); };
    plain = first(images.sha256);
    stamped = first(images.stamped);
    sha384 = first(images.sha384);
    extra = first(images.extra);
    // The SHA-256 digest of a.efi, which the tests present as the digest of the image being
    // judged.
    digest256 = imgtest::WitnessDigest(images.File("a.efi"), "sha256").value_or(Bytes{});
    ok = !plain.empty() && !stamped.empty() && !extra.empty() && digest256.size() == 32;
  }
  Bytes Der(const std::string& name) { return images.Der(name); }
  std::string Why() const { return images.ok ? "could not read the signatures back" : images.why; }
};

class CryptoMatchTest : public tb::BedTest {
 protected:
  // Built once for the suite and shared through the static pointer, while crypto is a member and
  // so starts afresh in each test.
  static void SetUpTestSuite() { m = new Material; }
  static void TearDownTestSuite() {
    delete m;
    m = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests may use the signatures
    // without checking ok.
    if (!m->ok) GTEST_SKIP() << m->Why();
  }
  // Sends one match request. The data pointer and size go both ways: they carry the digest in, and
  // for a "dbt" match the size comes back holding the time of the time stamp. out receives the
  // size even when the request fails.
  EFI_STATUS Ask(const Bytes& sd, const Bytes& entry, UINT8 code, const Bytes& digest, UINTN* out = nullptr) {
    VOID* data = const_cast<uint8_t*>(digest.data());
    UINTN size = digest.size();
    EFI_STATUS s =
        crypto.Request(sd.data(), sd.size(), entry.data(), entry.size(), &data, &size, code, CRYPTO_CLASS_MATCH);
    if (out != nullptr) *out = size;
    return s;
  }
  // TBS hash entry of a certificate: the hash, then a revocation time.
  Bytes TbsHashEntry(const std::string& name, const EVP_MD* md) {
    Bytes der = m->Der(name);
    // d2i_X509 moves the pointer it is given past what it parsed, so it gets a separate variable.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // A null pointer makes OpenSSL allocate the buffer for the encoded TBS part, which then has to
    // be released with OPENSSL_free.
    unsigned char* tbs = nullptr;
    int n = i2d_re_X509_tbs(x, &tbs);
    unsigned char h[EVP_MAX_MD_SIZE];
    unsigned int hl = 0;
    EVP_Digest(tbs, n, h, &hl, md, nullptr);
    OPENSSL_free(tbs);
    X509_free(x);
    Bytes out(h, h + hl);
    // The revocation time is 16 zero bytes, so an entry is 48 bytes long for SHA-256, 64 for
    // SHA-384 and 80 for SHA-512.
    out.resize(hl + 16, 0);
    return out;
  }
  static Material* m;
  tb::CryptoService crypto;
};
Material* CryptoMatchTest::m = nullptr;

// The root, the intermediate or the signer itself will do as the "db" entry; a certificate outside
// the signer's chain must not match, even the time stamper's.
TEST_F(CryptoMatchTest, DbCertificateAnchorsAnywhereInTheChain) {
  struct Case {
    const char* anchor;
    EFI_STATUS status;
  } cases[] = {{"ca", EFI_SUCCESS},
               {"int", EFI_SUCCESS},
               {"signer", EFI_SUCCESS},
               {"other", EFI_SECURITY_VIOLATION},
               {"tsa", EFI_SECURITY_VIOLATION}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, Ask(m->plain, m->Der(c.anchor), CRYPTO_REQ_MATCH_DB, m->digest256)) << c.anchor;
  }
  // One flipped bit in the digest must break the match, although signature and anchor are
  // unchanged.
  Bytes wrong = m->digest256;
  wrong[5] ^= 0x40;
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Ask(m->plain, m->Der("ca"), CRYPTO_REQ_MATCH_DB, wrong));
  // A signature made over a SHA-384 digest cannot vouch for a SHA-256 one.
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Ask(m->sha384, m->Der("ca"), CRYPTO_REQ_MATCH_DB, m->digest256));
  // Forty bytes of 0x30 are no signed data. Only failure is required, not a particular error code.
  EXPECT_NE(EFI_SUCCESS, Ask(Bytes(40, 0x30), m->Der("ca"), CRYPTO_REQ_MATCH_DB, m->digest256));
  // A certificate hash in "db" names a chain certificate of a good signature.
  EXPECT_EQ(EFI_SUCCESS, Ask(m->plain, TbsHashEntry("int", EVP_sha256()), CRYPTO_REQ_MATCH_DB, m->digest256));
}

// Here EFI_SUCCESS means that the forbidden entry was found in the chain, and
// EFI_SECURITY_VIOLATION that it was not.
TEST_F(CryptoMatchTest, DbxCertificateOrHashInTheChain) {
  struct Case {
    const char* what;
    Bytes entry;
    EFI_STATUS status;
  } cases[] = {
      {"root", m->Der("ca"), EFI_SUCCESS},
      {"intermediate", m->Der("int"), EFI_SUCCESS},
      {"signer", m->Der("signer"), EFI_SUCCESS},
      {"unrelated root", m->Der("other"), EFI_SECURITY_VIOLATION},
      {"signer hash sha256", TbsHashEntry("signer", EVP_sha256()), EFI_SUCCESS},
      {"intermediate hash sha384", TbsHashEntry("int", EVP_sha384()), EFI_SUCCESS},
      {"intermediate hash sha512", TbsHashEntry("int", EVP_sha512()), EFI_SUCCESS},
      {"unrelated hash", TbsHashEntry("other", EVP_sha256()), EFI_SECURITY_VIOLATION},
  };
  // The digest is left empty: the expected answers depend on the chain alone.
  for (const Case& c : cases) EXPECT_EQ(c.status, Ask(m->plain, c.entry, CRYPTO_REQ_MATCH_DBX, {})) << c.what;
}

TEST_F(CryptoMatchTest, DbtVerifiesTheTimeStampAndGivesItsTime) {
  UINTN when = 0;
  EXPECT_EQ(EFI_SUCCESS, Ask(m->stamped, m->Der("tsa"), CRYPTO_REQ_MATCH_DBT, m->digest256, &when));
  EXPECT_EQ(static_cast<UINTN>(kTsaTime), when);
  // The root also serves as anchor for the time stamp, as it does for the signature.
  EXPECT_EQ(EFI_SUCCESS, Ask(m->stamped, m->Der("ca"), CRYPTO_REQ_MATCH_DBT, m->digest256, &when));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Ask(m->stamped, m->Der("other"), CRYPTO_REQ_MATCH_DBT, m->digest256));
  EXPECT_TRUE(EFI_ERROR(Ask(m->plain, m->Der("tsa"), CRYPTO_REQ_MATCH_DBT, m->digest256)));  // no time stamp
}

TEST_F(CryptoMatchTest, CertificateListsAndRelease) {
  // Fetches a certificate list and decodes it: a count byte, then 12 bytes per certificate, a
  // 32-bit length followed by a 64-bit address. A failed request or a null buffer gives an empty
  // list.
  auto list = [&](UINT8 code) {
    VOID* data = nullptr;
    UINTN size = 0;
    EFI_STATUS s = crypto.Request(m->extra.data(), m->extra.size(), nullptr, 0, &data, &size, code, CRYPTO_CLASS_MATCH);
    std::vector<Bytes> out;
    if (EFI_ERROR(s) || data == nullptr) return out;
    const auto* p = static_cast<const uint8_t*>(data);
    // Two certificates make 1 + 12 * 2 = 25 bytes.
    EXPECT_EQ(1 + 12 * p[0], size);
    for (int i = 0; i < p[0]; ++i) {
      // For the second certificate, i = 1, the length is at offset 13 and the address at 17. The
      // bytes are copied out, so the result does not depend on the service's memory.
      const auto* cert = reinterpret_cast<const uint8_t*>(ReadLe64(p + 1 + 12 * i + 4));
      out.emplace_back(cert, cert + ReadLe32(p + 1 + 12 * i));
    }
    // The list buffer is boot services pool memory that the caller frees. Freeing it does not
    // release what the service keeps, which is checked below.
    EXPECT_EQ(EfiBootServicesData, bed.Pool().Find(data)->type);
    bed.BootServices()->FreePool(data);
    return out;
  };
  // The signer and its issuer are reported for the verdict, while the unrelated certificate
  // carried in the same signature is reported as failed.
  EXPECT_EQ((std::vector<Bytes>{m->Der("signer"), m->Der("int")}), list(CRYPTO_REQ_VERDICT_CERTS));
  EXPECT_EQ((std::vector<Bytes>{m->Der("other")}), list(CRYPTO_REQ_FAILED_CERTS));
  EXPECT_FALSE(crypto.kept.empty());
  // The release names the same signed data as the requests did, and must empty kept and count as
  // one release.
  EXPECT_EQ(EFI_SUCCESS, crypto.Request(m->extra.data(), m->extra.size(), nullptr, 0, nullptr, nullptr,
                                        CRYPTO_REQ_RELEASE, CRYPTO_CLASS_RELEASE));
  EXPECT_TRUE(crypto.kept.empty());
  EXPECT_EQ(1u, crypto.releases);
  EXPECT_THAT(bed.Pool().Live(), ::testing::IsEmpty());
}

}  // namespace
