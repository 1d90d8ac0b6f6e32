// The test bed's crypto service deciding database matches for signatures made
// by osslsigncode with a chain made by openssl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "lib/base/mem.h"
#include "testbed/protocols/crypto_service.h"
#include "tests/support/fixture.h"
#include "tests/support/image_tools.h"
#include "tests/support/sig_list_builder.h"
#include "tests/support/signed_images.h"
#include "tests/support/tbs_hash.h"
#include "uefi/image_security.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pki::kTsaTime;

using Material = pki::Signatures;

class CryptoMatchTest : public tb::BedTest {
 protected:
  static void SetUpTestSuite() { m = new Material; }
  static void TearDownTestSuite() {
    delete m;
    m = nullptr;
  }
  void SetUp() override {
    if (!m->ok) GTEST_SKIP() << m->Why();
  }
  EFI_STATUS Ask(const Bytes& sd, const Bytes& entry, UINT8 code, const Bytes& digest, UINTN* out = nullptr) {
    VOID* data = const_cast<uint8_t*>(digest.data());
    UINTN size = digest.size();
    EFI_STATUS s =
        crypto.Request(sd.data(), sd.size(), entry.data(), entry.size(), &data, &size, code, CRYPTO_CLASS_MATCH);
    if (out != nullptr) *out = size;
    return s;
  }
  // A certificate-hash entry as the firmware hands it over: the hash of the
  // certificate's TBSCertificate and a 16-byte revocation time, which the
  // service does not judge.
  Bytes TbsHashEntry(const std::string& name, const EVP_MD* md) {
    Bytes entry = pki::TbsHash(m->Der(name), md);
    entry.resize(entry.size() + 16, 0x07);
    return entry;
  }
  static Material* m;
  tb::CryptoService crypto;
};
Material* CryptoMatchTest::m = nullptr;

// The chain runs from "signer" through "int" to "ca", and a "db" match may stop at any of them.
// "other" and "tsa" are not part of it.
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
  Bytes wrong = m->digest256;
  // One changed bit stands for another image: the chain is still good, but the signature does not
  // cover this digest.
  wrong[5] ^= 0x40;
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Ask(m->plain, m->Der("ca"), CRYPTO_REQ_MATCH_DB, wrong));
  // The signature covers a SHA-384 digest, so a SHA-256 digest of the image cannot match it.
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Ask(m->sha384, m->Der("ca"), CRYPTO_REQ_MATCH_DB, m->digest256));
  // Forty bytes of 0x30 are no signed data. Any status but success will do.
  EXPECT_NE(EFI_SUCCESS, Ask(Bytes(40, 0x30), m->Der("ca"), CRYPTO_REQ_MATCH_DB, m->digest256));
  // A certificate hash in "db" names a chain certificate of a good signature.
  EXPECT_EQ(EFI_SUCCESS, Ask(m->plain, TbsHashEntry("int", EVP_sha256()), CRYPTO_REQ_MATCH_DB, m->digest256));
}

// For "dbx" EFI_SUCCESS means that the entry was found in the chain, so the signature is revoked.
// The digest stays empty, as these matches are about certificates and not about an image.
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
  for (const Case& c : cases) EXPECT_EQ(c.status, Ask(m->plain, c.entry, CRYPTO_REQ_MATCH_DBX, {})) << c.what;
}

TEST_F(CryptoMatchTest, DbtVerifiesTheTimeStampAndGivesItsTime) {
  // Starts at 0 so that the time can come only from the service.
  UINTN when = 0;
  EXPECT_EQ(EFI_SUCCESS, Ask(m->stamped, m->Der("tsa"), CRYPTO_REQ_MATCH_DBT, m->digest256, &when));
  EXPECT_EQ(static_cast<UINTN>(kTsaTime), when);
  // The time stamp's own chain leads to "ca" too, so the root serves as an anchor just as "tsa"
  // does.
  EXPECT_EQ(EFI_SUCCESS, Ask(m->stamped, m->Der("ca"), CRYPTO_REQ_MATCH_DBT, m->digest256, &when));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Ask(m->stamped, m->Der("other"), CRYPTO_REQ_MATCH_DBT, m->digest256));
  EXPECT_TRUE(EFI_ERROR(Ask(m->plain, m->Der("tsa"), CRYPTO_REQ_MATCH_DBT, m->digest256)));  // no time stamp
}

TEST_F(CryptoMatchTest, CertificateListsAndRelease) {
  auto list = [&](UINT8 code) {
    VOID* data = nullptr;
    UINTN size = 0;
    EFI_STATUS s = crypto.Request(m->extra.data(), m->extra.size(), nullptr, 0, &data, &size, code, CRYPTO_CLASS_MATCH);
    if (EFI_ERROR(s) || data == nullptr) return std::vector<Bytes>{};
    EXPECT_EQ(1 + 12 * static_cast<const uint8_t*>(data)[0], size);
    std::vector<Bytes> out = sigdb::DecodeCertPointerList(data, size);
    EXPECT_EQ(EfiBootServicesData, bed.Pool().Find(data)->type);
    bed.BootServices()->FreePool(data);
    return out;
  };
  EXPECT_EQ((std::vector<Bytes>{m->Der("signer"), m->Der("int")}), list(CRYPTO_REQ_VERDICT_CERTS));
  EXPECT_EQ((std::vector<Bytes>{m->Der("other")}), list(CRYPTO_REQ_FAILED_CERTS));
  EXPECT_FALSE(crypto.kept.empty());
  EXPECT_EQ(EFI_SUCCESS, crypto.Request(m->extra.data(), m->extra.size(), nullptr, 0, nullptr, nullptr,
                                        CRYPTO_REQ_RELEASE, CRYPTO_CLASS_RELEASE));
  EXPECT_TRUE(crypto.kept.empty());
  EXPECT_EQ(1u, crypto.releases);
  EXPECT_THAT(bed.Pool().Live(), ::testing::IsEmpty());
}

}  // namespace

namespace {

// An attacker's leaf whose issuer name and key identifier copy the
// intermediate's, carried with the real intermediate: every link is checked
// by signature, so neither the intermediate nor its hash anchors it, while
// the genuine signature under the same entries still matches.
TEST_F(CryptoMatchTest, ForgedIssuerMatchesNothingAbove) {
  Bytes forged = imgtest::FirstSignature(m->images.forged).value_or(Bytes{});
  ASSERT_FALSE(forged.empty());
  for (const Bytes& entry : {m->Der("int"), m->Der("ca"), TbsHashEntry("int", EVP_sha256()),
                             TbsHashEntry("int", EVP_sha384()), TbsHashEntry("ca", EVP_sha512())}) {
    EXPECT_EQ(EFI_SECURITY_VIOLATION, Ask(forged, entry, CRYPTO_REQ_MATCH_DB, m->digest256));
    EXPECT_EQ(EFI_SECURITY_VIOLATION, Ask(forged, entry, CRYPTO_REQ_MATCH_DBX, {}));
  }
  EXPECT_EQ(EFI_SUCCESS, Ask(m->plain, TbsHashEntry("int", EVP_sha256()), CRYPTO_REQ_MATCH_DB, m->digest256));
  // The forged leaf itself is what it is: its own hash in "dbx" revokes it.
  EXPECT_EQ(EFI_SUCCESS, Ask(forged, TbsHashEntry("forged", EVP_sha256()), CRYPTO_REQ_MATCH_DBX, {}));
  // Audit mode's certificate lists link by signature too: the intermediate
  // whose name the leaf copies is no part of its chain, but a carried
  // certificate that failed.
  EXPECT_EQ(std::vector<tb::Der>{m->Der("forged")}, tb::SignerChainCertificates(forged.data(), forged.size()));
  EXPECT_EQ(std::vector<tb::Der>{m->Der("int")}, tb::UnchainedCertificates(forged.data(), forged.size()));
  std::vector<tb::Der> genuine = tb::SignerChainCertificates(m->plain.data(), m->plain.size());
  EXPECT_EQ((std::vector<tb::Der>{m->Der("signer"), m->Der("int")}), genuine);
}

// A "dbx" certificate hash of the root that "db" trusts revokes signatures
// that do not carry the root: the verified chain runs to the "db" anchor.
TEST_F(CryptoMatchTest, DbxHashOfAnUncarriedDbAnchor) {
  Bytes rootHash = TbsHashEntry("ca", EVP_sha256());
  // A hash can be compared with known certificates but cannot supply one, so the root has to come
  // from elsewhere. The "dbx" test above could match "ca" because there the entry was the
  // certificate itself.
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Ask(m->plain, rootHash, CRYPTO_REQ_MATCH_DBX, {})) << "no db: root unknown";
  bed.SetVariable(u"db", gEfiImageSecurityDatabaseGuid, sigdb::SignatureList(gEfiCertX509Guid, {m->Der("ca")}));
  EXPECT_EQ(EFI_SUCCESS, Ask(m->plain, rootHash, CRYPTO_REQ_MATCH_DBX, {}));
  // The hash kind is free of what "db" holds: the root found there is hashed anew for the entry's
  // algorithm.
  EXPECT_EQ(EFI_SUCCESS, Ask(m->plain, TbsHashEntry("ca", EVP_sha384()), CRYPTO_REQ_MATCH_DBX, {}));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Ask(m->plain, TbsHashEntry("other", EVP_sha256()), CRYPTO_REQ_MATCH_DBX, {}));
  // A root in "db" that the signer does not chain to is no part of its chain.
  bed.SetVariable(u"db", gEfiImageSecurityDatabaseGuid, sigdb::SignatureList(gEfiCertX509Guid, {m->Der("other")}));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Ask(m->plain, TbsHashEntry("other", EVP_sha256()), CRYPTO_REQ_MATCH_DBX, {}));
}

// The same Authenticode content signed again with the signer's key, the
// SignerInfo digest being `md`.
Bytes Resign(const Bytes& original, const EVP_MD* md, pki::SignedImages& images) {
  // Stays empty on failure, which the caller checks.
  Bytes out;
  tb::Pkcs7Ptr p7 = tb::ParseSignedData(original.data(), original.size());
  ASN1_TYPE* any = p7 ? p7->d.sign->contents->d.other : nullptr;
  // The content must be a SEQUENCE, since its raw bytes are used below.
  if (any == nullptr || any->type != V_ASN1_SEQUENCE) return out;
  const unsigned char* q = any->value.sequence->data;
  long len = 0;
  int tag = 0, cls = 0;
  // Moves q past the tag and length bytes and sets len to what follows. Authenticode's message
  // digest covers the content without that outer header: for one that starts 30 82 01 00, hashing
  // begins at the fifth byte.
  ASN1_get_object(&q, &len, &tag, &cls, any->value.sequence->length);
  auto load = [&](const std::string& name, bool key) -> void* {
    BIO* b = BIO_new_file(images.File(name).c_str(), "r");
    void* x = key ? static_cast<void*>(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr))
                  : static_cast<void*>(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    return x;
  };
  X509* cert = static_cast<X509*>(load("signer.pem", false));
  X509* inter = static_cast<X509*>(load("int.pem", false));
  EVP_PKEY* key = static_cast<EVP_PKEY*>(load("signer.key", true));
  PKCS7* s = PKCS7_new();
  PKCS7* inner = PKCS7_new();
  ASN1_TYPE* content = ASN1_TYPE_new();
  ASN1_STRING* seq = ASN1_STRING_new();
  ASN1_OCTET_STRING* digest = ASN1_OCTET_STRING_new();
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int hl = 0;
  PKCS7_SIGNER_INFO* si = nullptr;
  // The steps stop at the first failure. The signer info belongs to `s` once added, so it is not
  // freed separately below.
  bool ok = cert && inter && key && PKCS7_set_type(s, NID_pkcs7_signed) == 1 &&
            (si = PKCS7_add_signature(s, cert, key, md)) != nullptr && PKCS7_add_certificate(s, cert) == 1 &&
            PKCS7_add_certificate(s, inter) == 1 &&
            ASN1_STRING_set(seq, any->value.sequence->data, any->value.sequence->length) == 1;
  if (ok) {
    ASN1_TYPE_set(content, V_ASN1_SEQUENCE, seq);
    // Ownership moves step by step: `seq` to `content`, `content` to `inner`, `inner` to `s`. Each
    // pointer is cleared after its handover, or the frees at the end would release the object
    // twice.
    seq = nullptr;
    inner->type = OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1);
    inner->d.other = content;
    content = nullptr;
    ok = PKCS7_set_content(s, inner) == 1;
    inner = nullptr;
  }
  // The digest must use the same algorithm as the signer info, or the messageDigest attribute
  // would not agree with it. The contentType attribute repeats the type given to the content
  // above.
  ok = ok && EVP_Digest(q, static_cast<size_t>(len), h, &hl, md, nullptr) == 1 &&
       ASN1_OCTET_STRING_set(digest, h, static_cast<int>(hl)) == 1 &&
       PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1)) ==
           1 &&
       PKCS7_add_signed_attribute(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest) == 1;
  // The attribute now owns the digest. After a failure the pointer stays set and is freed below.
  if (ok) digest = nullptr;
  // Comes last because the signature is made over the signed attributes; one added later would not
  // be covered.
  ok = ok && PKCS7_SIGNER_INFO_sign(si) == 1;
  unsigned char* der = nullptr;
  int n = ok ? i2d_PKCS7(s, &der) : 0;
  if (n > 0) out.assign(der, der + n);
  // Success and failure both arrive here. OpenSSL's free functions accept null, so handed-over and
  // never-loaded objects need no test.
  OPENSSL_free(der);
  ASN1_OCTET_STRING_free(digest);
  ASN1_STRING_free(seq);
  ASN1_TYPE_free(content);
  PKCS7_free(inner);
  PKCS7_free(s);
  EVP_PKEY_free(key);
  X509_free(inter);
  X509_free(cert);
  return out;
}

// A SignerInfo digest other than SHA-1/256/384/512 is refused, as an image
// digest of that kind is; the same content signed with SHA-256 matches.
TEST_F(CryptoMatchTest, SignerDigestOutsideTheShaFamilyIsRefused) {
  // Both come from the same steps and differ in the digest alone, so the match of `good` shows
  // that the refusal of `weak` is due to MD5.
  Bytes good = Resign(m->plain, EVP_sha256(), m->images), weak = Resign(m->plain, EVP_md5(), m->images);
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(weak.empty());
  EXPECT_EQ(EFI_SUCCESS, Ask(good, m->Der("ca"), CRYPTO_REQ_MATCH_DB, m->digest256));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Ask(weak, m->Der("ca"), CRYPTO_REQ_MATCH_DB, m->digest256));
  // Naming the signer itself as anchor does not help: no chain has to be built, and the digest is
  // still refused.
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Ask(weak, m->Der("signer"), CRYPTO_REQ_MATCH_DB, m->digest256));
}

}  // namespace

namespace {

// The service keeps what it decoded of a signed data until its release. Its
// answers must stay those of a service that decodes afresh for every
// request, whatever the order: signed data asked about again after release,
// and different signed data at one address (here a buffer rewritten in
// place), one of them the same size as another and a byte apart.
TEST_F(CryptoMatchTest, DecodedSignedDataAnswersAsAFreshDecoding) {
  Bytes tampered = m->plain;
  {
    // Flip the last byte of the DER itself (behind it lies padding), inside
    // the signature value: the same size, and no signature that holds.
    const unsigned char* p = tampered.data();
    tb::Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(tampered.size())));
    ASSERT_TRUE(p7);
    tampered[static_cast<size_t>(p - tampered.data()) - 1] ^= 0x01;
  }
  const Bytes* blobs[] = {&m->plain, &tampered, &m->stamped, &m->sha384, &m->extra};
  struct Ask {
    UINT8 code;
    Bytes entry;
  };
  const std::vector<Ask> asks = {
      {CRYPTO_REQ_DIGEST_ALGORITHM, {}},
      {CRYPTO_REQ_MATCH_DB, m->Der("ca")},
      {CRYPTO_REQ_MATCH_DB, TbsHashEntry("int", EVP_sha256())},
      {CRYPTO_REQ_MATCH_DBX, m->Der("signer")},
      {CRYPTO_REQ_MATCH_DBX, TbsHashEntry("other", EVP_sha256())},
      {CRYPTO_REQ_MATCH_DBT, m->Der("tsa")},
      {CRYPTO_REQ_VERDICT_CERTS, {}},
      {CRYPTO_REQ_FAILED_CERTS, {}},
      {CRYPTO_REQ_RELEASE, {}},
  };
  // What one request answers: its status, *DataSize, and the bytes it gave.
  auto answer = [&](tb::CryptoService& s, const uint8_t* sd, size_t n, const Ask& a) {
    UINT64 local = 0;
    VOID* data =
        a.code == CRYPTO_REQ_DIGEST_ALGORITHM ? static_cast<VOID*>(&local) : const_cast<uint8_t*>(m->digest256.data());
    UINTN size = a.code == CRYPTO_REQ_DIGEST_ALGORITHM ? 0 : m->digest256.size();
    bool list = a.code == CRYPTO_REQ_VERDICT_CERTS || a.code == CRYPTO_REQ_FAILED_CERTS;
    if (list) data = nullptr;
    UINT32 cls = a.code == CRYPTO_REQ_DIGEST_ALGORITHM ? CRYPTO_CLASS_QUERY
                 : a.code == CRYPTO_REQ_RELEASE        ? CRYPTO_CLASS_RELEASE
                                                       : CRYPTO_CLASS_MATCH;
    EFI_STATUS st =
        s.Request(sd, n, a.entry.empty() ? nullptr : a.entry.data(), a.entry.size(), &data, &size, a.code, cls);
    std::string out = std::to_string(st) + " size " + std::to_string(size) + " alg " + std::to_string(local);
    if (list && !EFI_ERROR(st) && data != nullptr) {
      const auto* p = static_cast<const uint8_t*>(data);
      for (int i = 0; i < p[0]; ++i) {
        const auto* cert = reinterpret_cast<const uint8_t*>(ReadLe64(p + 1 + 12 * i + 4));
        out += " " + imgtest::Hex(cert, ReadLe32(p + 1 + 12 * i));
      }
      bed.BootServices()->FreePool(data);
    }
    return out;
  };
  size_t room = 0;
  for (const Bytes* b : blobs) room = std::max(room, b->size());
  Bytes slot(room), fresh_slot(room);
  tb::CryptoService cached;
  uint32_t x = 12345;
  for (int step = 0; step < 300; ++step) {
    x = x * 1103515245u + 12345u;
    const Bytes& blob = *blobs[(x >> 8) % std::size(blobs)];
    const Ask& a = asks[(x >> 16) % asks.size()];
    // Rewritten in place only now and then, so that several requests meet
    // the same bytes, released or not.
    if (step % 3 == 0 || step < 2) std::copy(blob.begin(), blob.end(), slot.begin());
    size_t n = step % 3 == 0 || step < 2 ? blob.size() : room;
    for (const Bytes* b : blobs)
      if (std::equal(b->begin(), b->end(), slot.begin())) n = b->size();
    std::copy(slot.begin(), slot.end(), fresh_slot.begin());
    tb::CryptoService fresh;
    std::string want = answer(fresh, fresh_slot.data(), n, a);
    ASSERT_EQ(want, answer(cached, slot.data(), n, a)) << "step " << step << " code " << int(a.code);
  }
  EXPECT_THAT(bed.Pool().Live(), ::testing::IsEmpty());
}

// Database certificates are decoded once and kept: whatever the order they
// come in, each answer is the certificate of exactly the bytes asked about,
// among more certificates than are kept and same-size ones a byte apart; a
// certificate with anything after it is none, even once its own bytes are kept.
TEST_F(CryptoMatchTest, KeptCertificateDecodingsAnswerForTheirOwnBytes) {
  std::vector<Bytes> certs;
  for (const char* n : {"ca", "int", "signer", "other", "tsa"}) certs.push_back(m->Der(n));
  // The last byte lies in the signature value: each variant still parses.
  for (int i = 0; i < 24; ++i) {
    Bytes v = m->Der("ca");
    v.back() = static_cast<uint8_t>(v.back() + 1 + i);
    certs.push_back(v);
  }
  auto encoding = [](const tb::X509Ptr& x) {
    unsigned char* buf = nullptr;
    int n = x ? i2d_X509(x.get(), &buf) : 0;
    Bytes out(buf, buf + std::max(n, 0));
    OPENSSL_free(buf);
    return out;
  };
  uint32_t r = 777;
  for (int step = 0; step < 300; ++step) {
    r = r * 1103515245u + 12345u;
    const Bytes& c = certs[(r >> 8) % certs.size()];
    ASSERT_EQ(c, encoding(tb::DecodeCertificate(c.data(), c.size()))) << "step " << step;
    if (step % 7 == 0) {
      Bytes longer = c;
      longer.push_back(0x00);
      EXPECT_FALSE(tb::DecodeCertificate(longer.data(), longer.size())) << "step " << step;
      EXPECT_FALSE(tb::DecodeCertificate(c.data(), c.size() - 1)) << "step " << step;
    }
  }
  EXPECT_FALSE(tb::DecodeCertificate(nullptr, 10));
  EXPECT_FALSE(tb::DecodeCertificate(certs[0].data(), 0));
}

}  // namespace
