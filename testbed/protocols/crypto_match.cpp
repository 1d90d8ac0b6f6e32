#include "testbed/protocols/crypto_match.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include "testbed/protocols/crypto_service.h"

namespace tb {
namespace {

// Unsigned attribute of an Authenticode signer holding an RFC 3161 token.
constexpr char kRfc3161TokenOid[] = "1.3.6.1.4.1.311.3.3.1";

Der ToDer(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  Der out;
  if (n > 0) out.assign(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

PKCS7_SIGNER_INFO* FirstSigner(PKCS7* p7) {
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  return infos != nullptr && sk_PKCS7_SIGNER_INFO_num(infos) > 0 ? sk_PKCS7_SIGNER_INFO_value(infos, 0) : nullptr;
}

// The signer's certificate among those the signed data carries.
X509* SignerCertificate(PKCS7* p7) {
  PKCS7_SIGNER_INFO* si = FirstSigner(p7);
  STACK_OF(X509)* certs = p7->d.sign->cert;
  if (si == nullptr || certs == nullptr) return nullptr;
  return X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer, si->issuer_and_serial->serial);
}

// Signer first, then each issuer the signed data carries, up to a
// self-issued certificate; never longer than the carried set. A link counts
// only when the issuer's key verifies the certificate: a copy of a CA's name
// and key identifier is no issuer.
std::vector<X509*> CarriedChain(PKCS7* p7) {
  std::vector<X509*> chain;
  X509* x = SignerCertificate(p7);
  STACK_OF(X509)* certs = p7->d.sign->cert;
  while (x != nullptr && chain.size() <= static_cast<size_t>(sk_X509_num(certs))) {
    chain.push_back(x);
    if (X509_check_issued(x, x) == X509_V_OK) break;
    X509* issuer = nullptr;
    for (int i = 0; i < sk_X509_num(certs) && issuer == nullptr; ++i) {
      X509* c = sk_X509_value(certs, i);
      EVP_PKEY* key = c != x && X509_check_issued(c, x) == X509_V_OK ? X509_get0_pubkey(c) : nullptr;
      if (key != nullptr && X509_verify(x, key) == 1) issuer = c;
    }
    x = issuer;
  }
  return chain;
}

// The signer's chain reaches `anchor`: a store holding only it, partial
// chains allowed, validity times not checked, any purpose.
bool ChainReaches(X509* leaf, STACK_OF(X509) * untrusted, X509* anchor, int purpose) {
  // The signer itself as anchor: a chain of one. OpenSSL would still try the
  // issuer the signer names, and fail on an issuer that never signed it.
  if (X509_cmp(leaf, anchor) == 0) return true;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = store != nullptr && ctx != nullptr && X509_STORE_add_cert(store, anchor) == 1 &&
            X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1;
  if (ok) {
    X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    X509_STORE_CTX_set_purpose(ctx, purpose);
    ok = X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

// The signature over the signed attributes holds and its messageDigest
// covers the SpcIndirectDataContent's contents octets.
bool SignatureHolds(PKCS7* p7) {
  ASN1_TYPE* any = p7->d.sign->contents != nullptr ? p7->d.sign->contents->d.other : nullptr;
  if (any == nullptr || any->type != V_ASN1_SEQUENCE || any->value.sequence == nullptr) return false;
  const unsigned char* p = any->value.sequence->data;
  long len = 0;
  int tag = 0, cls = 0;
  int r = ASN1_get_object(&p, &len, &tag, &cls, any->value.sequence->length);
  if ((r & 0x80) != 0) return false;
  // PKCS7_verify leaks its copy of the content when a digest algorithm is
  // unknown to it: refuse those first. The signers' own digests must be
  // ones the firmware accepts for images (SHA-1, SHA-256/384/512), never a
  // weaker one such as MD5 that OpenSSL would still verify.
  STACK_OF(X509_ALGOR)* algs = p7->d.sign->md_algs;
  for (int i = 0; i < sk_X509_ALGOR_num(algs); ++i) {
    if (EVP_get_digestbyobj(sk_X509_ALGOR_value(algs, i)->algorithm) == nullptr) return false;
  }
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  if (sk_PKCS7_SIGNER_INFO_num(infos) <= 0) return false;
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, i);
    if (si->digest_alg == nullptr || !DigestIndexOfNid(OBJ_obj2nid(si->digest_alg->algorithm))) return false;
  }
  BIO* content = BIO_new_mem_buf(p, static_cast<int>(len));
  bool ok =
      content != nullptr && PKCS7_verify(p7, nullptr, nullptr, content, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) == 1;
  BIO_free(content);
  return ok;
}

bool SignedDigestIs(const std::optional<AuthenticodeContent>& content, const uint8_t* digest, size_t digestSize) {
  return content && digest != nullptr && content->digest.size() == digestSize &&
         std::memcmp(content->digest.data(), digest, digestSize) == 0;
}

// A certificate-hash entry as the firmware hands it over: the hash and its
// 16-byte revocation time, 48, 64 or 80 bytes for SHA-256, SHA-384 or
// SHA-512. The revocation time is the firmware's to judge.
const EVP_MD* HashOfEntrySize(size_t entrySize) {
  switch (entrySize) {
    case 32 + 16:
      return EVP_sha256();
    case 48 + 16:
      return EVP_sha384();
    case 64 + 16:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

Der TbsDigest(X509* x, const EVP_MD* md) {
  unsigned char* tbs = nullptr;
  int n = i2d_re_X509_tbs(x, &tbs);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  bool ok = n > 0 && EVP_Digest(tbs, static_cast<size_t>(n), out, &outLen, md, nullptr) == 1;
  OPENSSL_free(tbs);
  return ok ? Der(out, out + outLen) : Der();
}

bool TbsHashIs(X509* x, const EVP_MD* md, const uint8_t* hash) {
  Der d = TbsDigest(x, md);
  return !d.empty() && std::memcmp(d.data(), hash, d.size()) == 0;
}

// A certificate-hash entry names a certificate of the signer's verified
// chain: one of `candidates` whose TBSCertificate has that hash and that
// X509_verify_cert reaches from the signer, with it as the only anchor.
// Linking by names and key identifiers alone would let anyone sign under a
// copy of a listed CA's name.
bool VerifiedChainHasTbsHash(X509* signer, STACK_OF(X509) * untrusted, STACK_OF(X509) * candidates, const uint8_t* hash,
                             size_t entrySize) {
  const EVP_MD* md = HashOfEntrySize(entrySize);
  if (md == nullptr || signer == nullptr) return false;
  for (int i = 0; i < sk_X509_num(candidates); ++i) {
    X509* c = sk_X509_value(candidates, i);
    if (TbsHashIs(c, md, hash) && ChainReaches(signer, untrusted, c, X509_PURPOSE_ANY)) return true;
  }
  return false;
}

struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// The carried certificates and then `extra`, each holding its own reference.
X509StackPtr CarriedAnd(PKCS7* p7, const std::vector<Der>& extra) {
  X509StackPtr out(sk_X509_new_null());
  if (!out) return out;
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509* c = sk_X509_value(certs, i);
    if (X509_up_ref(c) == 1 && sk_X509_push(out.get(), c) == 0) X509_free(c);
  }
  for (const Der& d : extra) {
    X509Ptr c = DecodeCertificate(d.data(), d.size());
    if (c && sk_X509_push(out.get(), c.get()) != 0) c.release();
  }
  return out;
}

// The RFC 3161 token in the signer's unsigned attributes, or null.
Pkcs7Ptr TimeStampToken(PKCS7_SIGNER_INFO* si) {
  STACK_OF(X509_ATTRIBUTE)* attrs = PKCS7_get_attributes(si);
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); ++i) {
    X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(attrs, i);
    char oid[64] = {};
    OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(a), 1);
    if (std::strcmp(oid, kRfc3161TokenOid) != 0) continue;
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(a, 0);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE) return nullptr;
    return ParseSignedData(value->value.sequence->data, static_cast<size_t>(value->value.sequence->length));
  }
  return nullptr;
}

}  // namespace

X509Ptr DecodeCertificate(const uint8_t* der, size_t size) {
  if (der == nullptr || size == 0 || size > 0x7FFFFFFF) return nullptr;
  struct Kept {
    Der bytes;
    X509Ptr x;
  };
  static std::mutex lock;
  static auto* kept = new std::deque<Kept>;  // the most recently used last; never freed, as the process ends
  constexpr size_t kKeep = 16;
  std::lock_guard<std::mutex> hold(lock);
  for (auto it = kept->begin(); it != kept->end(); ++it) {
    if (it->bytes.size() != size || std::memcmp(it->bytes.data(), der, size) != 0) continue;
    Kept hit = std::move(*it);
    kept->erase(it);
    kept->push_back(std::move(hit));
    X509* x = kept->back().x.get();
    if (X509_up_ref(x) == 1) return X509Ptr(x);
    break;
  }
  const unsigned char* p = der;
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (!x || p != der + size) return nullptr;  // a database entry is exactly one certificate
  if (X509_up_ref(x.get()) != 1) return x;
  if (kept->size() >= kKeep) kept->pop_front();
  kept->push_back({Der(der, der + size), X509Ptr(x.get())});
  return x;
}

DecodedSignedData::DecodedSignedData(const uint8_t* data, size_t size) : p7_(ParseSignedData(data, size)) {
  // Only what could parse is kept for comparison: the parser refuses the rest unread.
  if (data != nullptr && size != 0 && size <= 0x7FFFFFFF) bytes_.assign(data, data + size);
}
DecodedSignedData::~DecodedSignedData() = default;

bool DecodedSignedData::Holds(const uint8_t* data, size_t size) const {
  return data != nullptr && size != 0 && size == bytes_.size() && std::memcmp(data, bytes_.data(), size) == 0;
}

const std::optional<AuthenticodeContent>& DecodedSignedData::Content() {
  if (!content_) content_ = std::make_unique<std::optional<AuthenticodeContent>>(ReadAuthenticodeContent(P7()));
  return *content_;
}

bool DecodedSignedData::SignatureHolds() {
  if (!holds_) holds_ = P7() != nullptr && tb::SignatureHolds(P7());
  return *holds_;
}

X509* DecodedSignedData::Signer() {
  if (!signer_) signer_ = P7() != nullptr ? SignerCertificate(P7()) : nullptr;
  return *signer_;
}

const std::vector<X509*>& DecodedSignedData::Chain() {
  if (!chain_) chain_ = P7() != nullptr ? CarriedChain(P7()) : std::vector<X509*>();
  return *chain_;
}

PKCS7* DecodedSignedData::TimeStampToken() {
  if (!token_) {
    PKCS7_SIGNER_INFO* si = P7() != nullptr ? FirstSigner(P7()) : nullptr;
    token_ = si != nullptr ? tb::TimeStampToken(si) : nullptr;
  }
  return token_->get();
}

EFI_STATUS MatchDbEntry(DecodedSignedData& sd, const uint8_t* entry, size_t entrySize, const uint8_t* digest,
                        size_t digestSize) {
  if (sd.P7() == nullptr || entry == nullptr) return EFI_SECURITY_VIOLATION;
  if (!SignedDigestIs(sd.Content(), digest, digestSize) || !sd.SignatureHolds()) return EFI_SECURITY_VIOLATION;
  X509* signer = sd.Signer();
  if (signer == nullptr) return EFI_SECURITY_VIOLATION;
  STACK_OF(X509)* carried = sd.P7()->d.sign->cert;
  if (X509Ptr anchor = DecodeCertificate(entry, entrySize)) {
    return ChainReaches(signer, carried, anchor.get(), X509_PURPOSE_ANY) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
  }
  return VerifiedChainHasTbsHash(signer, carried, carried, entry, entrySize) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

EFI_STATUS MatchDbxEntry(DecodedSignedData& sd, const uint8_t* entry, size_t entrySize,
                         const std::vector<Der>& anchors) {
  if (sd.P7() == nullptr || entry == nullptr) return EFI_SECURITY_VIOLATION;
  X509* signer = sd.Signer();
  if (signer == nullptr) return EFI_SECURITY_VIOLATION;
  // The chain may run through the "db" anchors the signature does not carry.
  X509StackPtr known = CarriedAnd(sd.P7(), anchors);
  if (!known) return EFI_OUT_OF_RESOURCES;
  if (X509Ptr revoked = DecodeCertificate(entry, entrySize)) {
    return ChainReaches(signer, known.get(), revoked.get(), X509_PURPOSE_ANY) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
  }
  return VerifiedChainHasTbsHash(signer, known.get(), known.get(), entry, entrySize) ? EFI_SUCCESS
                                                                                     : EFI_SECURITY_VIOLATION;
}

EFI_STATUS MatchDbtEntry(DecodedSignedData& sd, const uint8_t* entry, size_t entrySize, uint64_t* signingTime) {
  X509Ptr anchor = DecodeCertificate(entry, entrySize);
  if (sd.P7() == nullptr || !anchor) return EFI_SECURITY_VIOLATION;
  PKCS7_SIGNER_INFO* si = FirstSigner(sd.P7());
  if (si == nullptr || si->enc_digest == nullptr) return EFI_SECURITY_VIOLATION;
  PKCS7* token = sd.TimeStampToken();
  if (token == nullptr) return EFI_NOT_FOUND;

  // The token signs the digest of this signature's value, with the entry
  // anchoring the authority's chain.
  TS_VERIFY_CTX* ctx = TS_VERIFY_CTX_new();
  X509_STORE* store = X509_STORE_new();
  BIO* data = BIO_new_mem_buf(si->enc_digest->data, si->enc_digest->length);
  bool ok = ctx != nullptr && store != nullptr && data != nullptr && X509_STORE_add_cert(store, anchor.get()) == 1 &&
            X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME) == 1;
  if (ok) {
    TS_VERIFY_CTX_set_flags(ctx, TS_VFY_SIGNATURE | TS_VFY_DATA);
    TS_VERIFY_CTX_set_store(ctx, store);
    TS_VERIFY_CTX_set_data(ctx, data);
    store = nullptr;  // owned by ctx now
    data = nullptr;
    ok = TS_RESP_verify_token(ctx, token) == 1;
  }
  TS_VERIFY_CTX_free(ctx);
  X509_STORE_free(store);
  BIO_free(data);
  if (!ok) return EFI_SECURITY_VIOLATION;

  TS_TST_INFO* info = PKCS7_to_TS_TST_INFO(token);
  struct tm tm = {};
  bool timed = info != nullptr && ASN1_TIME_to_tm(TS_TST_INFO_get_time(info), &tm) == 1;
  TS_TST_INFO_free(info);
  if (!timed) return EFI_SECURITY_VIOLATION;
  *signingTime = static_cast<uint64_t>(timegm(&tm));
  return EFI_SUCCESS;
}

Der TbsHash(const Der& certificate, const EVP_MD* md) {
  X509Ptr x = DecodeCertificate(certificate.data(), certificate.size());
  return x ? TbsDigest(x.get(), md) : Der();
}

std::vector<Der> SignerChainCertificates(DecodedSignedData& sd) {
  std::vector<Der> out;
  for (X509* x : sd.Chain()) out.push_back(ToDer(x));
  return out;
}

std::vector<Der> UnchainedCertificates(DecodedSignedData& sd) {
  std::vector<Der> out;
  if (sd.P7() == nullptr) return out;
  const std::vector<X509*>& chain = sd.Chain();
  STACK_OF(X509)* certs = sd.P7()->d.sign->cert;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509* c = sk_X509_value(certs, i);
    bool inChain = false;
    for (X509* x : chain) inChain = inChain || x == c;
    if (!inChain) out.push_back(ToDer(c));
  }
  return out;
}

EFI_STATUS MatchDbEntry(const uint8_t* signedData, size_t signedDataSize, const uint8_t* entry, size_t entrySize,
                        const uint8_t* digest, size_t digestSize) {
  DecodedSignedData sd(signedData, signedDataSize);
  return MatchDbEntry(sd, entry, entrySize, digest, digestSize);
}

EFI_STATUS MatchDbxEntry(const uint8_t* signedData, size_t signedDataSize, const uint8_t* entry, size_t entrySize,
                         const std::vector<Der>& anchors) {
  DecodedSignedData sd(signedData, signedDataSize);
  return MatchDbxEntry(sd, entry, entrySize, anchors);
}

EFI_STATUS MatchDbtEntry(const uint8_t* signedData, size_t signedDataSize, const uint8_t* entry, size_t entrySize,
                         uint64_t* signingTime) {
  DecodedSignedData sd(signedData, signedDataSize);
  return MatchDbtEntry(sd, entry, entrySize, signingTime);
}

std::vector<Der> SignerChainCertificates(const uint8_t* signedData, size_t signedDataSize) {
  DecodedSignedData sd(signedData, signedDataSize);
  return SignerChainCertificates(sd);
}

std::vector<Der> UnchainedCertificates(const uint8_t* signedData, size_t signedDataSize) {
  DecodedSignedData sd(signedData, signedDataSize);
  return UnchainedCertificates(sd);
}

}  // namespace tb
