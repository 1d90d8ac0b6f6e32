// The strict crypto service: Authenticode, database entries and RFC 3161
// time stamps decided with OpenSSL, in the UEFI manner.
#include "testbed/protocols/strict_crypto_service.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

#include "uefi/guids.h"
#include "uefi/image_security.h"
#include "uefi/signature_list.h"

namespace tb {
namespace {

using Der = std::vector<uint8_t>;

// The free function is a template argument, so the deleter holds no state and the smart pointers
// stay as small as raw ones. unique_ptr skips the deleter for null, so a failed decode needs no
// special handling.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Pkcs7Owned = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using TstPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>>;
using SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

// Owns the certificates it holds.
class Certs {
 public:
  // If the stack cannot be allocated, Size gives -1 and Add drops what it is given, so loops over
  // the set simply do not run.
  Certs() : s_(sk_X509_new_null()) {}
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;
  ~Certs() { sk_X509_pop_free(s_, X509_free); }
  void Add(X509* x) {  // takes a reference of its own
    // The reference is taken before the push and given back if the push fails, so the caller's own
    // reference is untouched either way.
    if (x != nullptr && X509_up_ref(x) == 1 && sk_X509_push(s_, x) == 0) X509_free(x);
  }
  STACK_OF(X509) * Stack() const { return s_; }
  int Size() const { return sk_X509_num(s_); }
  X509* At(int i) const { return sk_X509_value(s_, i); }

 private:
  STACK_OF(X509) * s_;
};

constexpr const char* kSpcIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kRfc3161Token = "1.3.6.1.4.1.311.3.3.1";

bool IsOid(const ASN1_OBJECT* o, const char* dotted) {
  // The 1 makes OpenSSL read the text as dotted numbers only, so the identifier need not be in its
  // built-in table. A failed conversion counts as no match.
  ObjPtr want(OBJ_txt2obj(dotted, 1));
  return o != nullptr && want != nullptr && OBJ_cmp(o, want.get()) == 0;
}

// One DER value that takes `size` bytes exactly, with zero padding allowed
// behind it where `padded`.
bool Exact(const unsigned char* start, const unsigned char* p, size_t size, bool padded) {
  // p is where the decoder stopped. With 1000 bytes used out of 1003, the unpadded form fails, and
  // the padded form passes only if bytes 1000 to 1002 are zero.
  auto used = static_cast<size_t>(p - start);
  if (used > size) return false;
  if (!padded) return used == size;
  return std::all_of(start + used, start + size, [](unsigned char b) { return b == 0; });
}

X509Ptr ReadCertificate(const uint8_t* der, size_t size) {
  // The upper bound keeps the cast to long positive where long has 32 bits.
  if (der == nullptr || size == 0 || size > 0x7FFFFFFF) return nullptr;
  const unsigned char* p = der;
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (x == nullptr || !Exact(der, p, size, false)) return nullptr;
  return x;
}

Der Encode(X509* x) {
  // Given a null buffer, i2d_X509 allocates one, which must go back through OPENSSL_free. A failed
  // encoding gives an empty vector.
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  Der out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// The first TLV inside a DER SEQUENCE: for a certificate, its TBSCertificate
// as signed.
std::optional<Der> FirstElement(const Der& der) {
  // ASN1_get_object moves p past a tag and length and sets bit 0x80 on error. inner is saved
  // before the second call so that the result keeps the element's own header. For 30 82 03 00 30
  // 82 02 00, the element starts at offset 4 and is 4 + 512 = 516 bytes long.
  const unsigned char* p = der.data();
  long len = 0;
  int tag = 0, cls = 0;
  if (ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size())) & 0x80 || tag != V_ASN1_SEQUENCE)
    return std::nullopt;
  const unsigned char* inner = p;
  if (ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.data() + der.size() - p)) & 0x80) return std::nullopt;
  return Der(inner, p + len);
}

// Algorithms outside these four give null, which SignatureHolds treats as failure.
const EVP_MD* DigestOfNid(int nid) {
  switch (nid) {
    case NID_sha1:
      return EVP_sha1();
    case NID_sha256:
      return EVP_sha256();
    case NID_sha384:
      return EVP_sha384();
    case NID_sha512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

Der DigestOf(const EVP_MD* md, const uint8_t* data, size_t size) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data, size, out, &n, md, nullptr) != 1) return {};
  return Der(out, out + n);
}

// An Authenticode signed data: one signer, the SpcIndirectDataContent it signs.
struct Authenticode {
  // Owns everything that si, signer and contents point into. Moving the struct moves just the
  // pointer to the PKCS7 object, so those borrowed pointers stay valid, but they must not outlive
  // p7.
  Pkcs7Owned p7;
  PKCS7_SIGNER_INFO* si = nullptr;
  X509* signer = nullptr;  // one of the carried certificates; may be null
  int image_md = NID_undef;
  Der image_digest;
  const uint8_t* contents = nullptr;  // contents octets of SpcIndirectDataContent
  size_t contents_size = 0;
  STACK_OF(X509) * Carried() const { return p7->d.sign->cert; }
};

// Decodes and checks structure only; no signature is verified here. The result may have a null
// signer, which is enough to ask for the digest algorithm but not to match a database entry.
std::optional<Authenticode> ReadAuthenticode(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0 || size > 0x7FFFFFFF) return std::nullopt;
  Authenticode a;
  const unsigned char* p = data;
  a.p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
  // Signing tools pad the signed data to 8 bytes with zeros.
  if (a.p7 == nullptr || !Exact(data, p, size, true) || !PKCS7_type_is_signed(a.p7.get())) return std::nullopt;
  PKCS7_SIGNED* sd = a.p7->d.sign;
  if (sd == nullptr || sd->contents == nullptr || !IsOid(sd->contents->type, kSpcIndirectData)) return std::nullopt;
  // OpenSSL does not know this content type as a PKCS#7 one, so it leaves the content as a generic
  // value. For a SEQUENCE that value holds the whole encoding, tag and length included, which is
  // why the header is parsed again below.
  ASN1_TYPE* any = sd->contents->d.other;
  if (any == nullptr || any->type != V_ASN1_SEQUENCE || any->value.sequence == nullptr) return std::nullopt;
  if (sk_PKCS7_SIGNER_INFO_num(sd->signer_info) != 1) return std::nullopt;
  a.si = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);

  // SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }
  const unsigned char* q = any->value.sequence->data;
  long total = any->value.sequence->length, len = 0;
  int tag = 0, cls = 0;
  const unsigned char* end = q + total;
  if (ASN1_get_object(&q, &len, &tag, &cls, total) & 0x80 || tag != V_ASN1_SEQUENCE || q + len != end)
    return std::nullopt;
  // PKCS#7 hashes the content without its outer tag and length, so the range starts after them. A
  // 78-byte value with a 2-byte header gives a contents_size of 76; if the first element takes 25
  // bytes, 51 remain for a SHA-256 DigestInfo.
  a.contents = q;
  a.contents_size = static_cast<size_t>(len);
  if (ASN1_get_object(&q, &len, &tag, &cls, end - q) & 0x80 || tag != V_ASN1_SEQUENCE) return std::nullopt;
  q += len;
  SigPtr digestInfo(d2i_X509_SIG(nullptr, &q, end - q));
  // The DigestInfo must end exactly where the outer sequence does, so no extra element can follow
  // it.
  if (digestInfo == nullptr || q != end) return std::nullopt;
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(digestInfo.get(), &alg, &digest);
  a.image_md = OBJ_obj2nid(alg->algorithm);
  a.image_digest.assign(digest->data, digest->data + digest->length);

  // The lookup returns a borrowed pointer into the carried certificates, or null when the signer's
  // certificate is not among them.
  if (a.si->issuer_and_serial != nullptr && sd->cert != nullptr)
    a.signer =
        X509_find_by_issuer_and_serial(sd->cert, a.si->issuer_and_serial->issuer, a.si->issuer_and_serial->serial);
  return a;
}

// The signer's signature over its signed attributes holds, and those bind
// the SpcIndirectDataContent.
bool SignatureHolds(const Authenticode& a) {
  // Two links are checked: the content's hash must equal the signed message digest attribute, and
  // the signer's key must have signed the attribute set. Without the first, a valid signature
  // would say nothing about this content.
  const EVP_MD* md = DigestOfNid(OBJ_obj2nid(a.si->digest_alg->algorithm));
  if (md == nullptr || a.signer == nullptr || sk_X509_ATTRIBUTE_num(a.si->auth_attr) <= 0) return false;
  ASN1_TYPE* type = PKCS7_get_signed_attribute(a.si, NID_pkcs9_contentType);
  if (type == nullptr || type->type != V_ASN1_OBJECT || !IsOid(type->value.object, kSpcIndirectData)) return false;
  ASN1_OCTET_STRING* signedDigest = PKCS7_digest_from_attributes(a.si->auth_attr);
  Der contents = DigestOf(md, a.contents, a.contents_size);
  if (signedDigest == nullptr || contents.empty() || static_cast<size_t>(signedDigest->length) != contents.size() ||
      memcmp(signedDigest->data, contents.data(), contents.size()) != 0)
    return false;
  unsigned char* attrs = nullptr;
  // In the message the attributes carry an implicit context tag, but the signature covers them
  // encoded as a SET. PKCS7_ATTR_VERIFY writes that tag and keeps the received order, since
  // sorting them again could change the signed bytes.
  int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(a.si->auth_attr), &attrs, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (n <= 0) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY* key = X509_get0_pubkey(a.signer);
  // The result is kept in ok rather than returned at once, so attrs is freed on success and
  // failure alike.
  bool ok = ctx != nullptr && key != nullptr && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), a.si->enc_digest->data, static_cast<size_t>(a.si->enc_digest->length), attrs,
                             static_cast<size_t>(n)) == 1;
  OPENSSL_free(attrs);
  return ok;
}

// `leaf` chains to `anchor`, the only trust anchor, through `untrusted`,
// every link checked by signature; validity times and purposes not checked.
bool Anchors(X509* anchor, X509* leaf, STACK_OF(X509) * untrusted) {
  // The leaf as its own anchor is a chain of one, whatever issuer it names.
  if (X509_cmp(anchor, leaf) == 0) return true;
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (store == nullptr || ctx == nullptr || X509_STORE_add_cert(store.get(), anchor) != 1) return false;
  // Partial chains let the walk end at the anchor even if it is an intermediate certificate;
  // otherwise OpenSSL would want a self-signed root. The store holds nothing but the anchor, and
  // certificates from untrusted can serve as links but cannot end the chain.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted) != 1) return false;
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  return X509_verify_cert(ctx.get()) == 1;
}

// A database entry as the caller passes it.
struct Entry {
  // Exactly one form is filled in by ReadEntry: either cert, or md together with hash. AnchorsOf
  // tells them apart by whether cert is set.
  X509Ptr cert;                // a certificate entry
  const EVP_MD* md = nullptr;  // a certificate-hash entry: its algorithm and hash
  Der hash;
};
std::optional<Entry> ReadEntry(const uint8_t* data, size_t size) {
  Entry e;
  if (data == nullptr) return std::nullopt;
  // The hash, then its 16-byte revocation time (the caller's to judge).
  switch (size) {
    // Size alone selects the form: 32 + 16 = 48 for SHA-256, 48 + 16 = 64 for SHA-384 and 64 + 16
    // = 80 for SHA-512. Any other size must decode as a certificate with no bytes left over.
    case 48:
      e.md = EVP_sha256();
      break;
    case 64:
      e.md = EVP_sha384();
      break;
    case 80:
      e.md = EVP_sha512();
      break;
    default:
      e.cert = ReadCertificate(data, size);
      if (e.cert == nullptr) return std::nullopt;
      return e;
  }
  e.hash.assign(data, data + size - 16);
  return e;
}

// Certificates that the entry puts at the top of a chain: the certificate
// itself, or those of `pool` whose TBSCertificate hashes to the entry.
std::vector<X509*> AnchorsOf(const Entry& e, const Certs& pool) {
  // The returned pointers are borrowed from the entry or the pool, so both must outlive the
  // result.
  if (e.cert) return {e.cert.get()};
  std::vector<X509*> out;
  for (int i = 0; i < pool.Size(); ++i) {
    std::optional<Der> tbs = FirstElement(Encode(pool.At(i)));
    // A failed digest is empty and cannot equal the entry's hash, which has at least 32 bytes.
    if (tbs && DigestOf(e.md, tbs->data(), tbs->size()) == e.hash) out.push_back(pool.At(i));
  }
  return out;
}

bool EntryAnchors(const Entry& e, X509* leaf, const Certs& pool) {
  // The pool has two uses: a hash entry finds its anchors in it, and for both forms it supplies
  // the links between leaf and anchor. A hash entry that names the leaf itself matches too when
  // the leaf is in the pool.
  for (X509* anchor : AnchorsOf(e, pool))
    if (Anchors(anchor, leaf, pool.Stack())) return true;
  return false;
}

// The X.509 certificates of a database's signature lists; a list below 28
// bytes or past the data ends the walk.
void DatabaseCertificates(const Der& data, Certs& out) {
  // Lists can begin at any offset, so the field is copied out instead of read through a possibly
  // misaligned pointer.
  auto rd32 = [&](size_t at) {
    uint32_t v = 0;
    memcpy(&v, &data[at], 4);
    return v;
  };
  // at never passes the end, because each step is at most the bytes left, so the unsigned
  // subtraction cannot wrap. The minimum list size of 28 also ensures that each round moves
  // forward.
  for (size_t at = 0; data.size() - at >= 28;) {
    uint32_t listSize = rd32(at + 16), headerSize = rd32(at + 20), entrySize = rd32(at + 24);
    if (listSize < 28 || listSize > data.size() - at) return;
    // A list whose header runs past it is stepped over, as the firmware's own
    // walk of "db" does: the anchors behind it are anchors for it too.
    if (headerSize <= listSize - 28 && memcmp(&data[at], &gEfiCertX509Guid, 16) == 0 && entrySize > 16) {
      // Each entry starts with a 16-byte owner GUID, which is skipped. With listSize 1060, no
      // header and entrySize 516, entries start at 28 and 544 within the list; a third would end
      // at 1576, past the list, so the loop stops.
      for (size_t e = at + 28 + headerSize; e + entrySize <= at + listSize; e += entrySize) {
        X509Ptr x = ReadCertificate(&data[e + 16], entrySize - 16);
        // out takes its own reference, so x can release its one at the end of the scope. An entry
        // that does not decode is passed over and the walk goes on.
        if (x) out.Add(x.get());
      }
    }
    at += listSize;
  }
}

// The signer's RFC 3161 token, its signer and its TSTInfo.
struct TimeStamp {
  Pkcs7Owned token;
  TstPtr info;
};
std::optional<TimeStamp> ReadTimeStamp(const Authenticode& a) {
  ObjPtr oid(OBJ_txt2obj(kRfc3161Token, 1));
  int at = oid ? X509at_get_attr_by_OBJ(a.si->unauth_attr, oid.get(), -1) : -1;
  // The second search starts behind the first hit, so a signature with two such attributes is
  // refused rather than one being picked. A failed OID conversion leaves at as -1 and returns
  // before oid is used.
  if (at < 0 || X509at_get_attr_by_OBJ(a.si->unauth_attr, oid.get(), at) >= 0) return std::nullopt;
  X509_ATTRIBUTE* attr = X509at_get_attr(a.si->unauth_attr, at);
  if (X509_ATTRIBUTE_count(attr) != 1) return std::nullopt;
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return std::nullopt;
  TimeStamp t;
  const unsigned char* p = value->value.sequence->data;
  auto size = static_cast<size_t>(value->value.sequence->length);
  t.token.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
  // Unlike the outer signed data, the token may have no zero padding behind it.
  if (!t.token || !Exact(value->value.sequence->data, p, size, false) || !PKCS7_type_is_signed(t.token.get()))
    return std::nullopt;
  PKCS7* content = t.token->d.sign->contents;
  if (content == nullptr || OBJ_obj2nid(content->type) != NID_id_smime_ct_TSTInfo || content->d.other == nullptr ||
      content->d.other->type != V_ASN1_OCTET_STRING)
    return std::nullopt;
  const ASN1_OCTET_STRING* os = content->d.other->value.octet_string;
  const unsigned char* q = os->data;
  t.info.reset(d2i_TS_TST_INFO(nullptr, &q, os->length));
  // The TSTInfo must fill the octet string completely.
  if (!t.info || q != os->data + os->length) return std::nullopt;
  return t;
}

// The token is signed by one signer that `anchor` anchors, and stamps this
// signature: its imprint is the digest of the signer's signature value.
bool StampHolds(const Authenticode& a, const TimeStamp& t, X509* anchor) {
  if (sk_PKCS7_SIGNER_INFO_num(t.token->d.sign->signer_info) != 1) return false;
  // PKCS7_NOVERIFY skips OpenSSL's chain check but not the check of the token's signature. The
  // chain is left to Anchors below, which accepts the given anchor alone and ignores validity
  // times.
  if (PKCS7_verify(t.token.get(), nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY) != 1) return false;
  STACK_OF(X509)* signers = PKCS7_get0_signers(t.token.get(), nullptr, 0);
  X509* tsa = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  bool anchored = tsa != nullptr && Anchors(anchor, tsa, t.token->d.sign->cert);
  // The signer stack is newly made but its certificates belong to the token, so just the stack is
  // freed. This happens before the early return so that neither path leaks it.
  sk_X509_free(signers);
  if (!anchored) return false;
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(t.info.get());
  const EVP_MD* md = EVP_get_digestbyobj(TS_MSG_IMPRINT_get_algo(imprint)->algorithm);
  const ASN1_OCTET_STRING* want = TS_MSG_IMPRINT_get_msg(imprint);
  if (md == nullptr || want == nullptr) return false;
  // The imprint covers the signature value, not the image, so a token taken from another signature
  // does not match here.
  Der got = DigestOf(md, a.si->enc_digest->data, static_cast<size_t>(a.si->enc_digest->length));
  return !got.empty() && got.size() == static_cast<size_t>(want->length) &&
         memcmp(got.data(), want->data, got.size()) == 0;
}

std::optional<uint64_t> StampTime(const TimeStamp& t) {
  struct tm tm {};
  const ASN1_GENERALIZEDTIME* when = TS_TST_INFO_get_time(t.info.get());
  if (when == nullptr || ASN1_TIME_to_tm(when, &tm) != 1) return std::nullopt;
  // timegm reads the fields as UTC, so the host's time zone has no effect: midnight on 2 January
  // 1970 gives 86400. Its failure value of -1 and times before 1970 are both refused.
  time_t seconds = timegm(&tm);
  if (seconds < 0) return std::nullopt;
  return static_cast<uint64_t>(seconds);
}

// The signer's chain as the signature carries it, each link checked by
// signature, signer first; and the carried certificates off it.
void SplitCarried(const Authenticode& a, std::vector<X509*>& chain, std::vector<X509*>& rest) {
  STACK_OF(X509)* carried = a.Carried();
  int n = sk_X509_num(carried);
  if (a.signer != nullptr) chain.push_back(a.signer);
  // The walk ends at a self-issued certificate or when no carried certificate issued the current
  // one. Certificates already in the chain are not taken again, so certificates that issued each
  // other cannot make it loop forever.
  for (X509* at = a.signer; at != nullptr && X509_check_issued(at, at) != X509_V_OK;) {
    X509* next = nullptr;
    for (int i = 0; i < n && next == nullptr; ++i) {
      X509* c = sk_X509_value(carried, i);
      // X509_check_issued compares names and key identifiers without checking the signature, so
      // X509_verify has to confirm the link.
      if (std::find(chain.begin(), chain.end(), c) == chain.end() && X509_check_issued(c, at) == X509_V_OK &&
          X509_verify(at, X509_get0_pubkey(c)) == 1)
        next = c;
    }
    if (next != nullptr) chain.push_back(next);
    at = next;
  }
  // Membership goes by pointer, so a second copy of a chain certificate lands in rest. With signer
  // A, its issuer B and an unrelated C, chain becomes {A, B} and rest {C}; with no signer, every
  // carried certificate goes to rest.
  for (int i = 0; i < n; ++i) {
    X509* c = sk_X509_value(carried, i);
    if (std::find(chain.begin(), chain.end(), c) == chain.end()) rest.push_back(c);
  }
}

}  // namespace

// Turns the protocol's static entry points into calls on the owning object. The cast in Owner
// relies on the protocol structure being at the start of Bound, so that its address is also the
// address of the Bound.
struct StrictCryptoTrampolines {
  static StrictCryptoService* Owner(CRYPTO_SERVICE_PROTOCOL* p) {
    return reinterpret_cast<StrictCryptoService::Bound*>(p)->owner;
  }
  static EFI_STATUS EFIAPI Request(CRYPTO_SERVICE_PROTOCOL* This, const UINT8* SignedData, UINTN SignedDataSize,
                                   const UINT8* Certificate, UINTN CertificateSize, VOID** Data, UINTN* DataSize,
                                   UINT8 Code, UINT32 Class) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    return Owner(This)->Request(SignedData, SignedDataSize, Certificate, CertificateSize, Data, DataSize, Code, Class);
  }
  static EFI_STATUS EFIAPI Hash(CRYPTO_SERVICE_PROTOCOL* This, const EFI_GUID* HashAlgorithm, UINTN RegionCount,
                                const UINT8* const* RegionAddresses, const UINTN* RegionSizes, UINT8* Digest) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    return Owner(This)->Hash(HashAlgorithm, RegionCount, RegionAddresses, RegionSizes, Digest);
  }
};

StrictCryptoService::StrictCryptoService(TestBed& bed) : bed_(bed) {
  protocol_.proto.SignedDataRequest = StrictCryptoTrampolines::Request;
  protocol_.proto.HashRegions = StrictCryptoTrampolines::Hash;
  // The back pointer ties the protocol to this object's address, so the service must not be moved
  // or copied while callers hold the protocol.
  protocol_.owner = this;
}

EFI_STATUS StrictCryptoService::Hash(const EFI_GUID* algorithm, UINTN count, const UINT8* const* addresses,
                                     const UINTN* sizes, UINT8* digest) {
  HashCall call{};
  // Request draws from the same counter, so the order values show how hash and request calls
  // interleave.
  call.order = calls_++;
  if (algorithm != nullptr) call.algorithm = *algorithm;
  // The caller's arrays are copied only once the count is known to be in range, so a bad count
  // never sets how much is read.
  bool shaped = addresses != nullptr && sizes != nullptr && count >= kCryptoMinRegions && count <= kCryptoMaxRegions;
  if (shaped) {
    call.addresses.assign(addresses, addresses + count);
    call.sizes.assign(sizes, sizes + count);
  }
  // Moves call into the log, so call must not be used after it; each use below returns straight
  // away.
  auto answer = [&](EFI_STATUS s) {
    call.status = s;
    hash_calls.push_back(std::move(call));
    return s;
  };
  // Before the push, the log's size is this call's zero-based index, so a value of 2 fails the
  // third call. Injected failures come before argument checks and leave digest unwritten.
  if (fail_hash_call && *fail_hash_call == hash_calls.size()) return answer(EFI_DEVICE_ERROR);
  if (fail_hash) return answer(*fail_hash);
  if (algorithm == nullptr || digest == nullptr || !shaped) return answer(EFI_INVALID_PARAMETER);
  const EVP_MD* md = nullptr;
  if (*algorithm == gEfiHashAlgorithmSha1Guid) md = EVP_sha1();
  if (*algorithm == gEfiHashAlgorithmSha256Guid) md = EVP_sha256();
  if (*algorithm == gEfiHashAlgorithmSha384Guid) md = EVP_sha384();
  if (*algorithm == gEfiHashAlgorithmSha512Guid) md = EVP_sha512();
  if (md == nullptr) return answer(EFI_UNSUPPORTED);
  // All regions are checked before hashing starts. A null address is accepted with size zero, and
  // the update loop then skips that region.
  for (UINTN i = 0; i < count; ++i)
    if (addresses[i] == nullptr && sizes[i] != 0) return answer(EFI_INVALID_PARAMETER);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return answer(EFI_OUT_OF_RESOURCES);
  for (UINTN i = 0; i < count; ++i)
    if (sizes[i] != 0 && EVP_DigestUpdate(ctx.get(), addresses[i], sizes[i]) != 1) return answer(EFI_DEVICE_ERROR);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The length is checked before the copy, so digest is never written beyond
  // kCryptoDigestBufferSize and stays untouched on failure.
  if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1 || n > kCryptoDigestBufferSize) return answer(EFI_DEVICE_ERROR);
  memcpy(digest, out, n);
  call.digest.assign(out, out + n);
  return answer(EFI_SUCCESS);
}

EFI_STATUS StrictCryptoService::Request(const uint8_t* signed_data, size_t signed_data_size, const uint8_t* certificate,
                                        size_t certificate_size, void** data, UINTN* data_size, uint8_t code,
                                        uint32_t cls) {
  // This is also the position the record will have in requests, since the record is pushed before
  // returning. The injection settings below are compared with it.
  size_t index = requests.size();
  RequestCall call{code, cls, signed_data_size, certificate_size, EFI_SUCCESS, signed_data};
  call.order = calls_++;
  // Certificates above 16 MiB are not copied into the log, though their size is still recorded.
  // The offset shows where in its pool block the pointer lay, so an entry inside a larger buffer
  // can be told from a separate copy.
  if (certificate != nullptr && certificate_size <= (1u << 24)) {
    call.certificate.assign(certificate, certificate + certificate_size);
    if (const Allocation* block = bed_.Pool().Containing(certificate))
      call.certificate_offset = static_cast<uint64_t>(certificate - static_cast<const uint8_t*>(block->ptr));
  }
  EFI_STATUS status = EFI_DEVICE_ERROR;
  // An injected failure skips Decide altogether, so no output is written and nothing in kept
  // changes.
  if (!fail_request_call || *fail_request_call != index)
    status = Decide(signed_data, signed_data_size, certificate, certificate_size, data, data_size, code, cls, call);
  call.status = status;
  if (data_size != nullptr && code != CRYPTO_REQ_RELEASE) call.data_size = *data_size;
  requests.push_back(std::move(call));
  // The record keeps the status that was really reached, while the caller gets the substitute.
  // Outputs from Decide stay as written, so the two can disagree on purpose.
  if (misreport_request_call && misreport_request_call->first == index) return misreport_request_call->second;
  return status;
}

EFI_STATUS StrictCryptoService::Decide(const uint8_t* signed_data, size_t signed_data_size, const uint8_t* certificate,
                                       size_t certificate_size, void** data, UINTN* data_size, uint8_t code,
                                       uint32_t cls, RequestCall& record) {
  static constexpr EFI_STATUS kNo = EFI_NOT_FOUND;
  switch (code) {
    case CRYPTO_REQ_RELEASE:
      if (cls != CRYPTO_CLASS_RELEASE) return EFI_INVALID_PARAMETER;
      // Frees the certificate encodings that earlier lists point to, so their records must not be
      // followed after a release. The list blocks came from the pool and are not freed here.
      kept.clear();
      ++releases;
      return EFI_SUCCESS;
    case CRYPTO_REQ_DIGEST_ALGORITHM: {
      // For this request *data must already point to a byte supplied by the caller, which receives
      // the index. The list requests instead treat *data as an output and overwrite it.
      if (cls != CRYPTO_CLASS_QUERY || data == nullptr || *data == nullptr) return EFI_INVALID_PARAMETER;
      std::optional<Authenticode> a = ReadAuthenticode(signed_data, signed_data_size);
      if (!a) return EFI_UNSUPPORTED;
      // The position in this array is the answer: a SHA-256 image digest gives 1. The digest's
      // length must also fit the algorithm, so 20 bytes labelled SHA-256 are unsupported.
      static constexpr int kOrder[] = {NID_sha1, NID_sha256, NID_sha384, NID_sha512};
      for (uint8_t i = 0; i < 4; ++i) {
        if (a->image_md != kOrder[i]) continue;
        if (a->image_digest.size() != static_cast<size_t>(EVP_MD_get_size(DigestOfNid(kOrder[i]))))
          return EFI_UNSUPPORTED;
        *static_cast<uint8_t*>(*data) = i;
        record.digest_index = i;
        return EFI_SUCCESS;
      }
      return EFI_UNSUPPORTED;
    }
    case CRYPTO_REQ_VERDICT_CERTS:
    case CRYPTO_REQ_FAILED_CERTS:
      if (cls != CRYPTO_CLASS_MATCH || data == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
      return List(signed_data, signed_data_size, data, data_size, code);
    case CRYPTO_REQ_MATCH_DB:
    case CRYPTO_REQ_MATCH_DBX:
    case CRYPTO_REQ_MATCH_DBT:
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  if (cls != CRYPTO_CLASS_MATCH || data == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
  std::optional<Authenticode> a = ReadAuthenticode(signed_data, signed_data_size);
  std::optional<Entry> entry = ReadEntry(certificate, certificate_size);
  // Unreadable input and a missing signer certificate are answered as no match, not as a distinct
  // error.
  if (!a || !entry || a->signer == nullptr) return kNo;
  Certs carried;
  for (int i = 0; i < sk_X509_num(a->Carried()); ++i) carried.Add(sk_X509_value(a->Carried(), i));

  if (code == CRYPTO_REQ_MATCH_DB) {
    // Here *data and *data_size are inputs: the image digest the caller computed. It must equal
    // the digest in the signed content before the signature and then the chain are tried.
    const EVP_MD* md = DigestOfNid(OBJ_obj2nid(a->si->digest_alg->algorithm));
    const auto* digest = static_cast<const uint8_t*>(*data);
    if (md == nullptr || digest == nullptr || *data_size != a->image_digest.size() ||
        memcmp(digest, a->image_digest.data(), *data_size) != 0 || !SignatureHolds(*a))
      return kNo;
    return EntryAnchors(*entry, a->signer, carried) ? EFI_SUCCESS : kNo;
  }
  if (code == CRYPTO_REQ_MATCH_DBX) {
    // A match here means that the entry anchors the signer; neither the image digest nor the
    // signature is checked for this request.
    if (EntryAnchors(*entry, a->signer, carried)) return EFI_SUCCESS;
    // The chain may run through "db" certificates the signature leaves out.
    UINT32 attributes = 0;
    UINTN size = 0;
    EFI_GUID vendor = gEfiImageSecurityDatabaseGuid;
    Der db;
    EFI_STATUS s =
        bed_.RuntimeServices()->GetVariable(const_cast<CHAR16*>(u"db"), &vendor, &attributes, &size, nullptr);
    // The first call passes no buffer and learns the size, the second reads the data, and the
    // resize after it trims the vector to the size reported.
    if (s == EFI_BUFFER_TOO_SMALL) {
      db.resize(size);
      s = bed_.RuntimeServices()->GetVariable(const_cast<CHAR16*>(u"db"), &vendor, &attributes, &size, db.data());
      db.resize(size);
    }
    if (s == EFI_NOT_FOUND) return kNo;
    if (EFI_ERROR(s)) return EFI_DEVICE_ERROR;  // cannot tell without it
    // Adding "db" certificates offers more links; it does not make them anchors for a certificate
    // entry. For a hash entry they can also be the certificate whose hash matches. carried still
    // holds its own references.
    Certs pool;
    for (int i = 0; i < carried.Size(); ++i) pool.Add(carried.At(i));
    DatabaseCertificates(db, pool);
    return EntryAnchors(*entry, a->signer, pool) ? EFI_SUCCESS : kNo;
  }
  // "dbt": a certificate entry anchors this signature's own time stamp.
  std::optional<TimeStamp> stamp = ReadTimeStamp(*a);
  // Hash entries cannot answer this request, because the stamp has to be checked against an actual
  // certificate.
  if (!entry->cert || !stamp || !StampHolds(*a, *stamp, entry->cert.get())) return kNo;
  // The time goes back through *data_size as seconds since 1970, and *data is not written.
  std::optional<uint64_t> when = StampTime(*stamp);
  if (!when) return kNo;
  *data_size = static_cast<UINTN>(*when);
  return EFI_SUCCESS;
}

EFI_STATUS StrictCryptoService::List(const uint8_t* signed_data, size_t signed_data_size, void** data, UINTN* data_size,
                                     uint8_t code) {
  *data = nullptr;
  *data_size = 0;
  // Both outputs are cleared before this point, so a failure leaves the caller with a null list
  // and size zero.
  std::optional<Authenticode> a = ReadAuthenticode(signed_data, signed_data_size);
  if (!a) return EFI_NOT_FOUND;
  std::vector<X509*> chain, rest;
  SplitCarried(*a, chain, rest);
  std::vector<X509*>& which = code == CRYPTO_REQ_VERDICT_CERTS ? chain : rest;
  // The count is stored in a single byte, so longer selections are cut to the first 255. For the
  // chain that keeps the signer's end.
  if (which.size() > 255) which.resize(255);
  if (which.empty()) return EFI_NOT_FOUND;
  UINTN size = CertPointerListSize(which.size());
  void* list = nullptr;
  if (EFI_ERROR(bed_.BootServices()->AllocatePool(EfiBootServicesData, size, &list)) || list == nullptr)
    return EFI_OUT_OF_RESOURCES;
  auto* out = static_cast<uint8_t*>(list);
  out[0] = static_cast<uint8_t>(which.size());
  for (size_t i = 0; i < which.size(); ++i) {
    // The records hold raw addresses, so kept owns the encodings after this call returns. Each is
    // a separate heap object, so growing kept does not move those already listed, and they last
    // until a release request.
    kept.push_back(std::make_unique<Der>(Encode(which[i])));
    CERT_POINTER_RECORD r{static_cast<UINT32>(kept.back()->size()), reinterpret_cast<UINT64>(kept.back()->data())};
    // Records follow the one-byte count directly and are therefore unaligned, so each is copied in
    // as bytes.
    memcpy(out + 1 + i * sizeof r, &r, sizeof r);
  }
  *data = list;
  *data_size = size;
  return EFI_SUCCESS;
}

std::unique_ptr<StrictCryptoService> InstallStrictCryptoService(TestBed& bed) {
  // Heap allocation keeps the address behind the installed protocol fixed while ownership passes
  // to the caller. The caller must hold the result for as long as the protocol can still be
  // called.
  auto s = std::make_unique<StrictCryptoService>(bed);
  bed.Install(gCryptoServiceProtocolGuid, s->Protocol());
  return s;
}

}  // namespace tb
