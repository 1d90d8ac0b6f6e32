/*
 * Backs the firmware crypto protocol with OpenSSL. Two C entry points recover the service object
 * from the protocol struct and hand over to Request, which dispatches on the request code, and
 * Hash, which digests the caller's regions. Request's handlers share one small cache of parsed
 * signatures through Decode, and certificates handed out stay in kept until a release request.
 * Both paths append to a call record and number calls from one counter, so hashes and requests can
 * be put in order. Within a span opened by BeginReadOnlySpan, a SHA-256 call may also start the
 * SHA-512 digest on a second thread for a later call to collect.
 */
#include "testbed/protocols/crypto_service.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>

#include "lib/base/mem.h"
#include "testbed/protocols/crypto_match.h"
#include "uefi/image_security.h"
#include "uefi/signature_list.h"

namespace tb {
namespace {

// 1.3.6.1.4.1.311.2.1.4: the signed content type of Authenticode.
constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";

// The protocol holds plain function pointers with the EFIAPI calling convention, so this free
// function stands between the caller and the member function. A call that yields no service is
// refused here and leaves no record.
EFI_STATUS EFIAPI SignedDataRequestEntry(CRYPTO_SERVICE_PROTOCOL* This, const UINT8* SignedData, UINTN SignedDataSize,
                                         const UINT8* Certificate, UINTN CertificateSize, VOID** Data, UINTN* DataSize,
                                         UINT8 Code, UINT32 Class) {
  CryptoService* s = CryptoService::FromProtocol(This);
  if (s == nullptr) return EFI_INVALID_PARAMETER;
  return s->Request(SignedData, SignedDataSize, Certificate, CertificateSize, Data, DataSize, Code, Class);
}

EFI_STATUS EFIAPI HashRegionsEntry(CRYPTO_SERVICE_PROTOCOL* This, const EFI_GUID* HashAlgorithm, UINTN RegionCount,
                                   const UINT8* const* RegionAddresses, const UINTN* RegionSizes, UINT8* Digest) {
  CryptoService* s = CryptoService::FromProtocol(This);
  if (s == nullptr) return EFI_INVALID_PARAMETER;
  return s->Hash(HashAlgorithm, RegionCount, RegionAddresses, RegionSizes, Digest);
}

// Reads one DER element at p (within end): its header length and content length.
bool DerElement(const uint8_t* p, const uint8_t* end, int* tag, long* content_len, size_t* header_len) {
  const unsigned char* q = p;
  int cls = 0;
  // ASN1_get_object moves its pointer past the header, so a copy goes in and the distance moved is
  // the header length. Bit 0x80 of the result marks an error, such as running out of bytes.
  int r = ASN1_get_object(&q, content_len, tag, &cls, end - p);
  if (r & 0x80) return false;
  if (r & 0x01) return false;  // indefinite length does not occur in DER
  *header_len = static_cast<size_t>(q - p);
  // The whole element must fit, not just its header: an octet string 04 20 has header 2 and
  // content 32, so at least 34 bytes must remain. Callers rely on this to step by header plus
  // content without leaving the buffer.
  return *header_len + static_cast<size_t>(*content_len) <= static_cast<size_t>(end - p);
}

// The certificates of the platform's "db", read as the firmware reads it:
// a "dbx" certificate hash may name the "db" anchor that a signature does not
// carry. Nothing when "db" cannot be read; then nothing can be allowed through
// it either.
std::vector<Der> DbCertificates() {
  EFI_RUNTIME_SERVICES* rt = TestBed::Current().RuntimeServices();
  UINTN size = 0;
  UINT32 attributes = 0;
  std::vector<Der> out;
  auto* name = const_cast<CHAR16*>(u"db");
  auto* guid = const_cast<EFI_GUID*>(&gEfiImageSecurityDatabaseGuid);
  // The first call offers no buffer and only asks for the size. Success or any error other than
  // EFI_BUFFER_TOO_SMALL means there is nothing to read, and the list stays empty.
  if (rt->GetVariable(name, guid, &attributes, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return out;
  std::vector<uint8_t> data(size);
  if (EFI_ERROR(rt->GetVariable(name, guid, &attributes, &size, data.data()))) return out;
  // The second call may report fewer bytes than the first; trimming keeps the walk below off the
  // unused tail.
  data.resize(size);
  // EFI_SIGNATURE_LIST: type, list size, header size, entry size; entries of
  // an owner GUID and the certificate.
  for (size_t at = 0; data.size() - at >= 28;) {
    uint32_t list = ReadLe32(&data[at + 16]), header = ReadLe32(&data[at + 20]), entry = ReadLe32(&data[at + 24]);
    // A list size below its own 28-byte header would stall the walk or misalign it, and one beyond
    // the remaining data would read past the end. Certificates gathered before such a list are
    // kept. The check also keeps at within data.size(), so the loop's subtraction cannot wrap.
    if (list < 28 || list > data.size() - at) break;
    // An entry size of 16 or less would hold no certificate after the owner GUID, and a size of
    // zero would keep the inner loop from advancing.
    if (std::memcmp(&data[at], &gEfiCertX509Guid, sizeof(EFI_GUID)) == 0 && entry > 16 &&
        uint64_t{28} + header <= list) {
      // With list 828, header 0 and entry 800 in the first list, e starts at 28 and 28 + 800
      // reaches 828 exactly, giving one certificate of 784 bytes from offset 44. The 64-bit sums
      // keep large 32-bit fields from wrapping.
      for (uint64_t e = at + 28 + uint64_t{header}; e + entry <= at + uint64_t{list}; e += entry)
        out.emplace_back(data.begin() + static_cast<long>(e + 16), data.begin() + static_cast<long>(e + entry));
    }
    at += list;
  }
  return out;
}

}  // namespace

Pkcs7Ptr ParseSignedData(const uint8_t* data, size_t size) {
  // The size is bounded before the cast to long. d2i_PKCS7 stops at the end of the outer element,
  // and what follows is not checked, which is how trailing padding gets through.
  if (data == nullptr || size == 0 || size > 0x7FFFFFFF) return nullptr;
  const unsigned char* p = data;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return nullptr;
  return p7;
}

// Walks the signed content by hand, one DER element at a time, and gives nothing at the first
// element with the wrong tag or a length that does not fit. The digest comes back as signed; it is
// not compared with an image here.
std::optional<AuthenticodeContent> ReadAuthenticodeContent(PKCS7* p7) {
  if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) return std::nullopt;
  PKCS7* inner = p7->d.sign->contents;
  if (inner == nullptr || inner->type == nullptr) return std::nullopt;
  char oid[64] = {};
  // The last argument asks for the dotted number even when OpenSSL knows a name for the OID, so
  // the comparison does not depend on its name table.
  OBJ_obj2txt(oid, sizeof(oid), inner->type, 1);
  if (std::strcmp(oid, kSpcIndirectDataOid) != 0) return std::nullopt;
  // An unknown content type is kept as an ASN1_TYPE holding the SEQUENCE.
  ASN1_TYPE* any = inner->d.other;
  if (any == nullptr || any->type != V_ASN1_SEQUENCE || any->value.sequence == nullptr) return std::nullopt;
  // For a SEQUENCE, ASN1_TYPE keeps the complete encoding, header included, so the first element
  // read is the outer SEQUENCE itself.
  const uint8_t* p = any->value.sequence->data;
  const uint8_t* end = p + any->value.sequence->length;

  // SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }
  int tag = 0;
  long len = 0;
  size_t hdr = 0;
  if (!DerElement(p, end, &tag, &len, &hdr) || tag != V_ASN1_SEQUENCE) return std::nullopt;
  // From here on the bound is the end of the outer SEQUENCE, so inner elements cannot reach into
  // bytes behind it. It must be computed before p moves past the header.
  end = p + hdr + len;
  p += hdr;
  if (!DerElement(p, end, &tag, &len, &hdr) || tag != V_ASN1_SEQUENCE) return std::nullopt;
  p += hdr + len;  // skip SpcAttributeTypeAndOptionalValue
  // DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier, digest OCTET STRING }
  if (!DerElement(p, end, &tag, &len, &hdr) || tag != V_ASN1_SEQUENCE) return std::nullopt;
  // For SHA-256 with NULL parameters, DigestInfo has header 2 and content 49: the algorithm takes
  // 2 + 13 = 15 bytes and the octet string 2 + 32 = 34, which ends at info_end.
  const uint8_t* info_end = p + hdr + len;
  p += hdr;
  if (!DerElement(p, info_end, &tag, &len, &hdr) || tag != V_ASN1_SEQUENCE) return std::nullopt;
  const uint8_t* alg = p;
  size_t alg_len = hdr + len;
  p += hdr + len;
  const unsigned char* q = alg;
  X509_ALGOR* algor = d2i_X509_ALGOR(nullptr, &q, static_cast<long>(alg_len));
  if (algor == nullptr) return std::nullopt;
  const ASN1_OBJECT* alg_oid = nullptr;
  // alg_oid points into algor, so the NID must be taken before algor is freed. An OID that OpenSSL
  // does not know becomes NID_undef and still counts as content; DigestIndexOfNid turns it away
  // later.
  X509_ALGOR_get0(&alg_oid, nullptr, nullptr, algor);
  AuthenticodeContent out;
  out.digest_nid = OBJ_obj2nid(alg_oid);
  X509_ALGOR_free(algor);
  if (!DerElement(p, info_end, &tag, &len, &hdr) || tag != V_ASN1_OCTET_STRING) return std::nullopt;
  out.digest.assign(p + hdr, p + hdr + len);
  return out;
}

std::optional<uint8_t> DigestIndexOfNid(int nid) {
  switch (nid) {
    case NID_sha1:
      return CRYPTO_DIGEST_SHA1;
    case NID_sha256:
      return CRYPTO_DIGEST_SHA256;
    case NID_sha384:
      return CRYPTO_DIGEST_SHA384;
    case NID_sha512:
      return CRYPTO_DIGEST_SHA512;
    default:
      return std::nullopt;
  }
}

// The digests returned are OpenSSL's own static objects and are not freed. Null makes Hash answer
// EFI_UNSUPPORTED.
const EVP_MD* DigestOfAlgorithmGuid(const EFI_GUID& guid) {
  if (guid == gEfiHashAlgorithmSha1Guid) return EVP_sha1();
  if (guid == gEfiHashAlgorithmSha256Guid) return EVP_sha256();
  if (guid == gEfiHashAlgorithmSha384Guid) return EVP_sha384();
  if (guid == gEfiHashAlgorithmSha512Guid) return EVP_sha512();
  return nullptr;
}

// The protocol carries this object's address, so the object must stay where it was built; the base
// class forbids copying for the same effect.
CryptoService::CryptoService() {
  // The leading field is the producer's own: it leads back to this object.
  protocol_.Reserved = reinterpret_cast<UINT64>(this);
  protocol_.SignedDataRequest = SignedDataRequestEntry;
  protocol_.HashRegions = HashRegionsEntry;
}

// A SHA-512 digest made on a second thread while the caller's thread makes
// the SHA-256 one; stopped and joined when it goes.
struct CryptoService::Speculation {
  // Copies of the caller's lists, filled in before Start and then left alone, as the worker reads
  // them without a lock. Hash compares them with a later request; the bytes they point at are not
  // copied.
  std::vector<const uint8_t*> addresses;
  std::vector<size_t> sizes;
  std::atomic<bool> stop{false};
  // The worker writes ok and digest with no lock. Read them only after Join, which makes its
  // writes visible.
  bool ok = false;
  std::vector<uint8_t> digest;
  pthread_t worker{};
  bool started = false;

  void Run() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool good = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1;
    constexpr size_t kChunk = size_t{1} << 20;  // how far it runs after a stop
    for (size_t i = 0; good && i < addresses.size(); ++i) {
      for (size_t at = 0; good && at < sizes[i]; at += kChunk) {
        // Checked once per chunk, so a stop takes effect after at most one more megabyte. Relaxed
        // order is enough because the flag carries no other data. A stopped run leaves ok false
        // and digest empty.
        if (stop.load(std::memory_order_relaxed)) good = false;
        good = good && EVP_DigestUpdate(ctx, addresses[i] + at, std::min(kChunk, sizes[i] - at)) == 1;
      }
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    good = good && EVP_DigestFinal_ex(ctx, out, &n) == 1;
    EVP_MD_CTX_free(ctx);
    if (good) digest.assign(out, out + n);
    ok = good;
  }
  // Started on any core the process may use but the caller's own: Linux
  // otherwise places a new thread on its parent's core, where it can wait
  // behind the caller for the whole digest, and moving it later lands it on
  // an arbitrary core rather than an idle one.
  bool Start() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    cpu_set_t cpus;
    int here = sched_getcpu();
    if (here >= 0 && here < CPU_SETSIZE && sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
      CPU_CLR(here, &cpus);
      // With only the caller's core available the mask would be empty and could not host a thread,
      // so the attributes then stay at their defaults.
      if (CPU_COUNT(&cpus) > 0) pthread_attr_setaffinity_np(&attr, sizeof cpus, &cpus);
    }
    auto run = [](void* self) -> void* {
      static_cast<Speculation*>(self)->Run();
      return nullptr;
    };
    // The thread holds a raw pointer to this object, which therefore must not move or die while
    // the worker runs. Owning it through a unique_ptr and joining in the destructor ensure that.
    started = pthread_create(&worker, &attr, run, this) == 0;
    pthread_attr_destroy(&attr);
    return started;
  }
  void Join() {
    if (started) pthread_join(worker, nullptr);
    // Clearing the flag lets Hash join first and the destructor call Join again; joining the same
    // thread twice is undefined.
    started = false;
  }
  ~Speculation() {
    stop = true;
    Join();
  }
};

// Defined here, where Speculation is a complete type, because destroying the unique_ptr needs it.
// That destruction also stops and joins a running worker.
CryptoService::~CryptoService() = default;

void CryptoService::BeginReadOnlySpan(const uint8_t* base, size_t size) {
  // Ends an earlier span first, so that no worker still reads the old one once the fields change.
  EndReadOnlySpan();
  span_base_ = base;
  span_size_ = size;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  span_cores_ = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2;
}

void CryptoService::EndReadOnlySpan() {
  // Destroying the speculation waits for its thread. After this returns no worker reads the span,
  // and the caller may unmap or change it.
  speculation_.reset();
  span_base_ = nullptr;
  span_size_ = 0;
}

CryptoService* CryptoService::FromProtocol(CRYPTO_SERVICE_PROTOCOL* p) {
  return p == nullptr ? nullptr : reinterpret_cast<CryptoService*>(p->Reserved);
}

EFI_STATUS CryptoService::Request(const uint8_t* signed_data, size_t signed_data_size, const uint8_t* certificate,
                                  size_t certificate_size, void** data, UINTN* data_size, uint8_t code, uint32_t cls) {
  EFI_STATUS status = EFI_UNSUPPORTED;
  // Every path out of Request ends here, after the handler has run, so data_size and the digest
  // index show what the caller received. Adding a return that bypasses it would shift the indexes
  // the injected failures count by.
  auto record = [&](EFI_STATUS s) {
    RequestCall call{code, cls, signed_data_size, certificate_size, s, signed_data, {}};
    call.order = calls_++;
    call.decoded = std::move(last_decoded_);
    if (certificate != nullptr) {
      call.certificate.assign(certificate, certificate + certificate_size);
      // When the entry lies in a pool block, its distance from the block's start tells entries
      // apart: a block at 0x5000 and a certificate at 0x502C give 44, the first entry of a first
      // list without header data (28 + 16).
      const Allocation* a = TestBed::Active() ? TestBed::Current().Pool().Containing(certificate) : nullptr;
      if (a != nullptr)
        call.certificate_offset = static_cast<uint64_t>(certificate - static_cast<const uint8_t*>(a->ptr));
    }
    if (data_size != nullptr) call.data_size = *data_size;
    if (code == CRYPTO_REQ_DIGEST_ALGORITHM && !EFI_ERROR(s) && data != nullptr && *data != nullptr)
      call.digest_index = *static_cast<const uint8_t*>(*data);
    size_t index = requests.size();
    requests.push_back(std::move(call));
    // Only the returned status changes; the record pushed above keeps s.
    if (misreport_request_call && misreport_request_call->first == index) return misreport_request_call->second;
    return s;
  };
  last_decoded_.reset();
  // The number of recorded requests is the index of this one. Failing before the switch leaves the
  // caller's outputs and the cache untouched.
  if (fail_request_call && *fail_request_call == requests.size()) return record(EFI_DEVICE_ERROR);
  switch (code) {
    case CRYPTO_REQ_DIGEST_ALGORITHM:
      status =
          cls == CRYPTO_CLASS_QUERY ? DigestAlgorithm(signed_data, signed_data_size, data, data_size) : EFI_UNSUPPORTED;
      break;
    case CRYPTO_REQ_MATCH_DB:
    case CRYPTO_REQ_MATCH_DBX:
    case CRYPTO_REQ_MATCH_DBT:
      status = cls == CRYPTO_CLASS_MATCH
                   ? Match(signed_data, signed_data_size, certificate, certificate_size, data, data_size, code)
                   : EFI_UNSUPPORTED;
      break;
    case CRYPTO_REQ_VERDICT_CERTS:
    case CRYPTO_REQ_FAILED_CERTS:
      status = cls == CRYPTO_CLASS_MATCH ? CertificateList(signed_data, signed_data_size, data, data_size, code)
                                         : EFI_UNSUPPORTED;
      break;
    case CRYPTO_REQ_RELEASE:
      // This ends the life of every certificate copy handed out so far, so pointers in earlier
      // lists must not be read afterwards. Cached decodings go only if they hold these same bytes,
      // and call records keep theirs alive through the shared pointer.
      kept.clear();
      std::erase_if(decoded_, [&](const auto& d) { return d->Holds(signed_data, signed_data_size); });
      ++releases;
      status = EFI_SUCCESS;
      break;
    default:
      status = EFI_UNSUPPORTED;
      break;
  }
  return record(status);
}

// The caller supplies the buffer: *data must already point at room for one byte. Content that
// cannot be read gives EFI_SECURITY_VIOLATION, while readable content with a digest outside the
// four known ones gives EFI_UNSUPPORTED.
EFI_STATUS CryptoService::DigestAlgorithm(const uint8_t* signed_data, size_t signed_data_size, void** data,
                                          UINTN* data_size) {
  if (signed_data == nullptr || signed_data_size == 0 || data == nullptr || *data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DecodedSignedData& sd = Decode(signed_data, signed_data_size);
  if (sd.P7() == nullptr) return EFI_SECURITY_VIOLATION;
  const std::optional<AuthenticodeContent>& content = sd.Content();
  if (!content) return EFI_SECURITY_VIOLATION;
  std::optional<uint8_t> index = DigestIndexOfNid(content->digest_nid);
  if (!index) return EFI_UNSUPPORTED;
  *static_cast<uint8_t*>(*data) = *index;
  if (data_size != nullptr) *data_size = 1;
  return EFI_SUCCESS;
}

EFI_STATUS CryptoService::Match(const uint8_t* signed_data, size_t signed_data_size, const uint8_t* certificate,
                                size_t certificate_size, void** data, UINTN* data_size, uint8_t code) {
  // An empty entry matches nothing; it is no reason to leave a match undecided.
  if (signed_data == nullptr) return EFI_INVALID_PARAMETER;
  if (certificate == nullptr || certificate_size == 0) return EFI_SECURITY_VIOLATION;
  switch (code) {
    case CRYPTO_REQ_MATCH_DB: {
      if (data == nullptr || data_size == nullptr || *data == nullptr) return EFI_INVALID_PARAMETER;
      // For this code *data and *data_size are input, handed to the matcher as read-only bytes and
      // their length.
      return MatchDbEntry(Decode(signed_data, signed_data_size), certificate, certificate_size,
                          static_cast<const uint8_t*>(*data), *data_size);
    }
    case CRYPTO_REQ_MATCH_DBX:
      // "db" is read anew for each of these requests, so a change to the variable shows in the
      // next one.
      return MatchDbxEntry(Decode(signed_data, signed_data_size), certificate, certificate_size, DbCertificates());
    default: {
      if (data_size == nullptr) return EFI_INVALID_PARAMETER;
      uint64_t when = 0;
      EFI_STATUS s = MatchDbtEntry(Decode(signed_data, signed_data_size), certificate, certificate_size, &when);
      // The size field carries the signing time here. A failed match leaves the caller's value in
      // place, and the record then shows that value.
      if (!EFI_ERROR(s)) *data_size = when;
      return s;
    }
  }
}

// A pool buffer the caller frees, pointing at DER copies this service keeps
// until the release request.
EFI_STATUS CryptoService::CertificateList(const uint8_t* signed_data, size_t signed_data_size, void** data,
                                          UINTN* data_size, uint8_t code) {
  if (data == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
  *data = nullptr;
  *data_size = 0;
  DecodedSignedData& sd = Decode(signed_data, signed_data_size);
  std::vector<Der> certs = code == CRYPTO_REQ_VERDICT_CERTS ? SignerChainCertificates(sd) : UnchainedCertificates(sd);
  if (certs.empty()) return EFI_NOT_FOUND;
  // The count is stored in a single byte: 300 certificates would be written as 44. Cutting before
  // the size is computed keeps count, buffer size and records in agreement.
  if (certs.size() > 255) certs.resize(255);
  UINTN size = CertPointerListSize(certs.size());
  void* list = nullptr;
  if (EFI_ERROR(TestBed::Current().Pool().AllocatePool(EfiBootServicesData, size, &list))) return EFI_OUT_OF_RESOURCES;
  auto* p = static_cast<uint8_t*>(list);
  p[0] = static_cast<uint8_t>(certs.size());
  for (size_t i = 0; i < certs.size(); ++i) {
    // Each copy sits in its own heap vector, so growth of kept moves only the owning pointers and
    // the addresses already written into the list stay valid.
    kept.push_back(std::make_unique<std::vector<uint8_t>>(std::move(certs[i])));
    // Records start right after the count byte and so are not aligned; the 4-byte size and 8-byte
    // address are written through byte-wise helpers at offsets 0 and 4.
    uint8_t* record = p + 1 + i * sizeof(CERT_POINTER_RECORD);
    WriteLe32(record, static_cast<UINT32>(kept.back()->size()));
    WriteLe64(record + 4, reinterpret_cast<UINT64>(kept.back()->data()));
  }
  *data = list;
  *data_size = size;
  return EFI_SUCCESS;
}

// The returned reference belongs to the cache and may go with a later Decode or a release, so use
// it only within the current request. A hit does not renew an entry: the ninth distinct signature
// pushes out the one decoded first.
DecodedSignedData& CryptoService::Decode(const uint8_t* data, size_t size) {
  for (const auto& d : decoded_) {
    if (d->Holds(data, size)) {
      last_decoded_ = d;
      return *d;
    }
  }
  // A caller that never releases keeps only the latest few.
  constexpr size_t kKeep = 8;
  if (decoded_.size() >= kKeep) decoded_.erase(decoded_.begin());
  decoded_.push_back(std::make_shared<DecodedSignedData>(data, size));
  last_decoded_ = decoded_.back();
  return *decoded_.back();
}

EFI_STATUS CryptoService::Hash(const EFI_GUID* algorithm, UINTN count, const UINT8* const* addresses,
                               const UINTN* sizes, UINT8* digest) {
  HashCall call{};
  if (algorithm != nullptr) call.algorithm = *algorithm;
  // Each exit goes through here, so refused calls are recorded too and count towards the index
  // that fail_hash_call names.
  auto done = [&](EFI_STATUS s) {
    call.status = s;
    call.order = calls_++;
    hash_calls.push_back(std::move(call));
    return s;
  };
  if (algorithm == nullptr || addresses == nullptr || sizes == nullptr || digest == nullptr) {
    return done(EFI_INVALID_PARAMETER);
  }
  if (count < kCryptoMinRegions) return done(EFI_INVALID_PARAMETER);
  for (UINTN i = 0; i < count; ++i) {
    // A null address is accepted for an empty region. On a refusal, the record holds the regions
    // that came before the bad one.
    if (addresses[i] == nullptr && sizes[i] != 0) return done(EFI_INVALID_PARAMETER);
    call.addresses.push_back(addresses[i]);
    call.sizes.push_back(sizes[i]);
  }
  if (fail_hash) return done(*fail_hash);
  if (fail_hash_call && *fail_hash_call == hash_calls.size()) return done(EFI_DEVICE_ERROR);
  const EVP_MD* md = DigestOfAlgorithmGuid(*algorithm);
  if (md == nullptr) return done(EFI_UNSUPPORTED);
  // Pointers and sizes must be the same in the same order. Join waits for the worker to finish;
  // the result is used once and then dropped. If the worker failed, control falls through to the
  // ordinary digest below.
  if (speculation_ && *algorithm == gEfiHashAlgorithmSha512Guid && speculation_->addresses == call.addresses &&
      speculation_->sizes == call.sizes) {
    speculation_->Join();
    std::unique_ptr<Speculation> made = std::move(speculation_);
    if (made->ok) {
      ++speculated;
      std::memcpy(digest, made->digest.data(), made->digest.size());
      call.digest = std::move(made->digest);
      return done(EFI_SUCCESS);
    }
  }
  if (*algorithm == gEfiHashAlgorithmSha256Guid && span_base_ != nullptr && span_cores_ && !speculation_) {
    // Every byte read lies inside the span the caller keeps unchanged.
    bool inside = true;
    size_t total = 0;
    for (UINTN i = 0; i < count && inside; ++i) {
      uintptr_t a = reinterpret_cast<uintptr_t>(addresses[i]), b = reinterpret_cast<uintptr_t>(span_base_);
      // Testing the size first keeps the subtraction from wrapping. With a span of 0x1000 bytes, a
      // region at offset 0xF00 passes at size 0x100 (0xF00 <= 0xF00) and fails at 0x101 (0xF00 >
      // 0xEFF).
      inside = sizes[i] == 0 || (a >= b && sizes[i] <= span_size_ && a - b <= span_size_ - sizes[i]);
      total += sizes[i];
    }
    if (inside && total >= speculate_min_bytes) {
      speculation_ = std::make_unique<Speculation>();
      speculation_->addresses = call.addresses;
      speculation_->sizes = call.sizes;
      if (!speculation_->Start()) speculation_.reset();  // no second thread: one digest after the other
    }
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  // Runs on the caller's thread, alongside the worker if one was just started. The SHA-256 answer
  // does not wait for it.
  for (UINTN i = 0; ok && i < count; ++i) ok = EVP_DigestUpdate(ctx, addresses[i], sizes[i]) == 1;
  unsigned int n = 0;
  unsigned char out[EVP_MAX_MD_SIZE];
  // The length is checked before the copy, so a digest longer than the protocol's buffer size is
  // not written to the caller.
  ok = ok && EVP_DigestFinal_ex(ctx, out, &n) == 1 && n <= kCryptoDigestBufferSize;
  EVP_MD_CTX_free(ctx);
  if (!ok) return done(EFI_DEVICE_ERROR);
  std::memcpy(digest, out, n);
  call.digest.assign(out, out + n);
  return done(EFI_SUCCESS);
}

std::unique_ptr<CryptoService> InstallCryptoService(TestBed& bed) {
  auto service = std::make_unique<CryptoService>();
  // The bed is given a pointer into the service object. Returning the unique_ptr moves only
  // ownership, so that pointer stays valid.
  bed.Install(gCryptoServiceProtocolGuid, service->Protocol());
  return service;
}

}  // namespace tb
