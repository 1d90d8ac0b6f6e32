// Time-based authenticated variable payloads: EFI_VARIABLE_AUTHENTICATION_2
// (an EFI_TIME, then WIN_CERTIFICATE_UEFI_GUID holding a detached PKCS#7
// SignedData), then the variable's data. The signature covers the variable
// name (UCS-2, no terminator), vendor GUID, attributes, the time stamp and
// the data, in that order.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "tools/common/cli.h"
#include "tools/common/siglist_file.h"
#include "tools/siglist/auth_payload.h"
#include "tools/siglist/siglist_parts.h"
#include "uefi/guids.h"
#include "uefi/image_security.h"
#include "uefi/signature_list.h"

namespace tools::siglist {

namespace {

// EFI_VARIABLE_NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS |
// TIME_BASED_AUTHENTICATED_WRITE_ACCESS, and APPEND_WRITE.
constexpr uint32_t kAttributes = 0x27;
constexpr uint32_t kAppend = 0x40;
constexpr uint16_t kWinCertRevision = 0x0200;
constexpr uint16_t kWinCertTypeEfiGuid = 0x0EF1;
// The WIN_CERTIFICATE_UEFI_GUID fields before the signature take 4 + 2 + 2 + 16 = 24 bytes, so
// with the 16-byte time stamp the signature starts at offset 40.
constexpr size_t kTimeSize = 16, kWinCertHeader = 24;  // dwLength, wRevision, wCertificateType, CertType

struct Variable {
  const char* name;
  const EFI_GUID* vendor;
};
// Auth accepts these names and CheckAuthPayload tries them in turn. db, dbx and dbt share a vendor
// GUID, so only the name in the signed bytes tells them apart.
const Variable kVariables[] = {{"PK", &gEfiGlobalVariableGuid},
                               {"KEK", &gEfiGlobalVariableGuid},
                               {"db", &gEfiImageSecurityDatabaseGuid},
                               {"dbx", &gEfiImageSecurityDatabaseGuid},
                               {"dbt", &gEfiImageSecurityDatabaseGuid}};

// Turns an OpenSSL free function into a unique_ptr deleter, so the early throws and returns below
// release what was made so far.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Builds the exact bytes the signature covers. Auth signs them and CheckAuthPayload rebuilds them,
// so a change here makes existing payloads fail to verify. For "db" the data is preceded by 4 + 16
// + 4 + 16 = 40 bytes.
std::vector<uint8_t> SignedBytes(const Variable& v, uint32_t attributes, const uint8_t* time, const uint8_t* data,
                                 size_t size) {
  std::vector<uint8_t> out;
  // Each ASCII character becomes one little-endian UCS-2 unit: "db" gives 64 00 62 00.
  for (const char* c = v.name; *c != 0; ++c) {
    out.push_back(static_cast<uint8_t>(*c));
    out.push_back(0);
  }
  const auto* g = reinterpret_cast<const uint8_t*>(v.vendor);
  out.insert(out.end(), g, g + sizeof(EFI_GUID));
  // Little-endian whatever the host: an append's 0x67 gives 67 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(attributes >> (8 * i)));
  out.insert(out.end(), time, time + kTimeSize);
  out.insert(out.end(), data, data + size);
  return out;
}

// The match is case-sensitive, so "DB" is refused. The reference points into the static table and
// stays valid.
const Variable& VariableNamed(const std::string& name) {
  for (const Variable& v : kVariables)
    if (name == v.name) return v;
  throw Usage("--var takes db, dbx, dbt, KEK or PK, not '" + name + "'");
}

// The BIO reads from Keep without copying it, so Keep must outlive the BIO and stay unchanged
// while it is read.
BioPtr FileBio(const std::string& path, std::vector<uint8_t>* keep) {
  try {
    *keep = ReadFileBytes(path);
  } catch (const std::runtime_error& e) {
    throw BadInput(e.what());
  }
  return BioPtr(BIO_new_mem_buf(keep->data(), static_cast<int>(keep->size())));
}

// Null when the bytes do not decode. d2i_X509 advances the pointer it is given, hence the local
// copy.
X509Ptr DecodeCert(const std::vector<uint8_t>& der) {
  const uint8_t* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The PKCS#7 of a payload: the bare SignedData UEFI stores, or (as some
// signing tools write it) the same inside a ContentInfo.
Pkcs7Ptr ParsePkcs7(const uint8_t* p, size_t n) {
  const uint8_t* q = p;
  Pkcs7Ptr whole(d2i_PKCS7(nullptr, &q, static_cast<long>(n)));
  // A bare SignedData starts with a version number where a ContentInfo has its content type, so it
  // fails this first parse and goes on to be wrapped below.
  if (whole && PKCS7_type_is_signed(whole.get())) return whole;
  // ContentInfo ::= SEQUENCE { contentType OID signedData, [0] EXPLICIT SignedData }
  static const uint8_t kOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  // DER length bytes: below 0x80 the length itself, otherwise a count byte and the length
  // big-endian. 300 gives 82 01 2C.
  auto length = [](size_t len) {
    std::vector<uint8_t> l;
    if (len < 0x80) return std::vector<uint8_t>{static_cast<uint8_t>(len)};
    for (size_t v = len; v != 0; v >>= 8) l.insert(l.begin(), static_cast<uint8_t>(v));
    l.insert(l.begin(), static_cast<uint8_t>(0x80 | l.size()));
    return l;
  };
  // Built from the inside out, as each length must count what it encloses: the [0] element around
  // the SignedData, then the OID before it, then the SEQUENCE around both.
  std::vector<uint8_t> inner = {0xA0};
  std::vector<uint8_t> l = length(n);
  inner.insert(inner.end(), l.begin(), l.end());
  inner.insert(inner.end(), p, p + n);
  std::vector<uint8_t> body(kOid, kOid + sizeof kOid);
  body.insert(body.end(), inner.begin(), inner.end());
  std::vector<uint8_t> info = {0x30};
  l = length(body.size());
  info.insert(info.end(), l.begin(), l.end());
  info.insert(info.end(), body.begin(), body.end());
  q = info.data();
  Pkcs7Ptr wrapped(d2i_PKCS7(nullptr, &q, static_cast<long>(info.size())));
  // The parse must also end exactly at the end of the wrapped bytes.
  if (wrapped && PKCS7_type_is_signed(wrapped.get()) && q == info.data() + info.size()) return wrapped;
  return nullptr;
}

// Whether the signer's chain, as the signature carries it, verifies to Anchor
// in the UEFI manner: the anchor may be the signer or any issuer above it,
// validity times are not checked, any purpose.
bool ChainsTo(PKCS7* p7, X509* signer, X509* anchor) {
  // The store holds this one anchor, so a success tells the caller which list entry verified the
  // signer.
  StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), anchor);
  // Without the partial chain flag OpenSSL would want the chain to end in a self-signed root, and
  // an intermediate or signer certificate enrolled as the anchor would be refused.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  // The carried certificates only help to build the path; they are handed over as untrusted, and
  // the chain still has to reach the anchor.
  STACK_OF(X509)* carried = p7->d.sign->cert;
  if (!X509_STORE_CTX_init(ctx.get(), store.get(), signer, carried)) return false;
  return X509_verify_cert(ctx.get()) == 1;
}

// Every digest algorithm the SignedData lists is one OpenSSL computes: the
// verification would otherwise fail inside OpenSSL without freeing what it
// had set up for the others.
bool DigestsKnown(PKCS7* p7) {
  STACK_OF(X509_ALGOR)* algs = p7->d.sign->md_algs;
  for (int i = 0; i < sk_X509_ALGOR_num(algs); ++i)
    if (EVP_get_digestbyobj(sk_X509_ALGOR_value(algs, i)->algorithm) == nullptr) return false;
  // A signer names its own digest algorithm apart from the list above, so both places are looked
  // at.
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i)
    if (EVP_get_digestbyobj(sk_PKCS7_SIGNER_INFO_value(infos, i)->digest_alg->algorithm) == nullptr) return false;
  return true;
}

}  // namespace

// Makes a signed payload from a signature list. The arguments and inputs are checked first, then
// the output is opened, and the payload is committed only once it is complete. Failures found here
// are thrown as Usage or BadInput; the only value returned is success.
int Auth(const std::vector<std::string>& args, std::ostream& out) {
  std::string var, key_file, cert_file, output, list_file, time_text = "now";
  bool append = false;
  // An option given twice keeps its last value. Options are told apart before the positional
  // argument, so a mistyped one is not taken for the list's file name.
  for (tools::ArgWalk w(args); w.Next();) {
    const std::string& a = w.Arg();
    if (a == "--var") {
      var = w.Value();
    } else if (a == "--key") {
      key_file = w.Value();
    } else if (a == "--cert") {
      cert_file = w.Value();
    } else if (a == "--append") {
      append = true;
    } else if (a == "--time") {
      time_text = w.Value();
    } else if (a == "-o") {
      output = w.Value();
    } else if (w.IsOption()) {
      w.Unknown();
    } else if (list_file.empty()) {
      list_file = a;
    } else {
      throw Usage("auth takes one list");
    }
  }
  if (var.empty() || key_file.empty() || cert_file.empty() || output.empty() || list_file.empty())
    throw Usage("auth needs --var, --key, --cert, -o and the list");
  const Variable& v = VariableNamed(var);
  std::vector<uint8_t> time = ParseEfiTime(time_text, "--time");
  std::vector<uint8_t> data = ReadLists(list_file);
  // ReadCertificate returns only bytes that decoded as a certificate or were encoded from one.
  X509Ptr cert = DecodeCert(ReadCertificate(cert_file));
  std::vector<uint8_t> key_bytes;
  BioPtr key_bio = FileBio(key_file, &key_bytes);
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // The key's bytes are not kept past this point, and never printed.
  OPENSSL_cleanse(key_bytes.data(), key_bytes.size());
  if (!key) throw BadInput(key_file + ": not a private key in PEM form (an encrypted key is not read)");
  // The payload carries this certificate, and a signature by another key would not verify with it.
  if (X509_check_private_key(cert.get(), key.get()) != 1) throw BadInput(key_file + ": not the key of " + cert_file);
  AtomicFile file;
  std::string why;
  // Opened before signing, so an output that cannot be opened is reported before any signature is
  // made.
  if (!file.Open(output, &why)) throw BadInput(why);

  // 0x27 for a replace, 0x67 for an append. The attributes are signed but not stored in the
  // payload, so the write must use the same ones for the signature to hold.
  uint32_t attributes = kAttributes | (append ? kAppend : 0);
  std::vector<uint8_t> signed_bytes = SignedBytes(v, attributes, time.data(), data.data(), data.size());
  BioPtr content(BIO_new_mem_buf(signed_bytes.data(), static_cast<int>(signed_bytes.size())));
  // Detached, no signed attributes, the signer's certificate carried: the
  // form firmware and efitools' sign-efi-sig-list use.
  Pkcs7Ptr p7(PKCS7_sign(cert.get(), key.get(), nullptr, content.get(), PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOATTR));
  if (!p7) throw BadInput("the signature could not be made with " + key_file);
  unsigned char* der = nullptr;
  // Encodes the inner SignedData, not the PKCS7 around it, which gives the bare form ParsePkcs7
  // has to wrap. With der null OpenSSL allocates the buffer, freed below once copied.
  int n = i2d_PKCS7_SIGNED(p7->d.sign, &der);
  if (n <= 0) throw BadInput("the signature could not be encoded");
  std::vector<uint8_t> payload = time;
  // dwLength counts its own header but neither the time stamp nor the data. A 1000-byte signature
  // gives 1024, stored as 00 04 00 00.
  uint32_t length = static_cast<uint32_t>(kWinCertHeader + n);
  for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(length >> (8 * i)));
  payload.push_back(kWinCertRevision & 0xFF);
  payload.push_back(kWinCertRevision >> 8);
  payload.push_back(kWinCertTypeEfiGuid & 0xFF);
  payload.push_back(kWinCertTypeEfiGuid >> 8);
  const auto* g = reinterpret_cast<const uint8_t*>(&gEfiCertTypePkcs7Guid);
  payload.insert(payload.end(), g, g + sizeof(EFI_GUID));
  payload.insert(payload.end(), der, der + n);
  OPENSSL_free(der);
  payload.insert(payload.end(), data.begin(), data.end());
  if (!file.Commit(payload, &why)) throw BadInput(why);
  out << output << ": " << v.name << (append ? " append" : " replace") << " at " << EfiTimeText(time.data()) << ", "
      << data.size() << " bytes of lists, signed by " << CertName(ReadCertificate(cert_file), false) << "\n";
  return kExitSuccess;
}

// The exit status tells a payload that is well formed but not signed by the lists (kExitNegative)
// from one that cannot be read as a payload, which is thrown as BadInput.
int VerifyAuth(const std::vector<std::string>& args, std::ostream& out) {
  std::string payload_file, kek_file;
  bool json = false;
  for (tools::ArgWalk w(args); w.Next();) {
    if (w.Arg() == "--kek") {
      kek_file = w.Value();
    } else if (w.Arg() == "--json") {
      json = true;
    } else if (w.IsOption()) {
      w.Unknown();
    } else if (payload_file.empty()) {
      payload_file = w.Arg();
    } else {
      throw Usage("verify-auth takes one payload");
    }
  }
  if (payload_file.empty() || kek_file.empty()) throw Usage("verify-auth needs the payload and --kek LIST");
  std::vector<uint8_t> b;
  try {
    b = ReadFileBytes(payload_file);
  } catch (const std::runtime_error& e) {
    throw BadInput(e.what());
  }
  ReportDoc r = CheckAuthPayload(payload_file, b, ReadLists(kek_file), kek_file);
  if (json) {
    // A certificate's subject can hold bytes that are not UTF-8; the replace handler substitutes
    // them where dump would otherwise throw.
    out << r.dump(2, ' ', false, ReportDoc::error_handler_t::replace) << "\n";
  } else {
    PrintReportText(ReportDoc::object({{"payload", r}}), out);
  }
  return r["signed"].get<bool>() ? kExitSuccess : kExitNegative;
}

// Works in two stages: first it finds which variable and write the signature covers, then whether
// the signer chains to a certificate in the lists. Bytes of the wrong form throw BadInput; a
// well-formed payload that fails a test gets a report with signed false and the reason.
ReportDoc CheckAuthPayload(const std::string& payload_file, const std::vector<uint8_t>& b,
                           const std::vector<uint8_t>& kek, const std::string& kek_file) {
  // At least 16 + 24 = 40 bytes, which makes the fixed offsets read below valid and keeps the
  // subtraction of kTimeSize from wrapping.
  if (b.size() < kTimeSize + kWinCertHeader) throw BadInput(payload_file + ": shorter than an authentication header");
  // The top byte is widened to unsigned before the shift, as it could otherwise reach the sign bit
  // of an int.
  uint32_t length = b[16] | b[17] << 8 | b[18] << 16 | static_cast<uint32_t>(b[19]) << 24;
  uint16_t revision = static_cast<uint16_t>(b[20] | b[21] << 8), type = static_cast<uint16_t>(b[22] | b[23] << 8);
  if (revision != kWinCertRevision || type != kWinCertTypeEfiGuid ||
      memcmp(&b[24], &gEfiCertTypePkcs7Guid, sizeof(EFI_GUID)) != 0)
    throw BadInput(payload_file +
                   ": not an EFI_VARIABLE_AUTHENTICATION_2 payload (WIN_CERTIFICATE_UEFI_GUID with "
                   "EFI_CERT_TYPE_PKCS7_GUID after the time stamp)");
  // The lower bound keeps sig_size from wrapping, the upper one keeps the data's start within the
  // file. With 1100 bytes and dwLength 1024, the signature has 1000 bytes and the data is the last
  // 60, from offset 1040.
  if (length < kWinCertHeader || length > b.size() - kTimeSize)
    throw BadInput(payload_file + ": dwLength " + std::to_string(length) + " runs past the file");
  const uint8_t* sig = &b[kTimeSize + kWinCertHeader];
  size_t sig_size = length - kWinCertHeader;
  const uint8_t* data = &b[kTimeSize + length];
  size_t data_size = b.size() - kTimeSize - length;
  Pkcs7Ptr p7 = ParsePkcs7(sig, sig_size);
  if (!p7) throw BadInput(payload_file + ": the certificate data is not a PKCS#7 SignedData");

  ReportDoc r = ReportDoc::object();
  r["file"] = payload_file;
  r["time_stamp"] = EfiTimeText(b.data());
  r["list_bytes"] = data_size;
  // The stack returned is the caller's to free, but its certificates belong to p7, so signer is
  // valid only while p7 lives.
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  X509* signer = signers != nullptr && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  r["signer"] = nullptr;
  if (signer != nullptr) {
    // X509_NAME_oneline cuts a longer name to fit the buffer, terminator included.
    char buf[512];
    X509_NAME_oneline(X509_get_subject_name(signer), buf, sizeof buf);
    r["signer"] = buf;
  }
  // Set to null first, so that a report that ends early still has these keys.
  r["variable"] = nullptr;
  r["append"] = nullptr;
  r["verified_by"] = nullptr;
  std::string reason;
  bool ok = false;
  bool zero_rest = true;
  // Bytes 7 to 15 follow the seconds. They are tested apart from the signature, which could be
  // good even with them set.
  for (size_t i = 7; i < kTimeSize; ++i) zero_rest = zero_rest && b[i] == 0;
  if (signer == nullptr) {
    reason = "the signature names no single signer whose certificate it carries";
  } else if (!zero_rest) {
    reason = "the time stamp's nanosecond, time zone, daylight or pad bytes are set, which firmware refuses";
  } else if (!DigestsKnown(p7.get())) {
    reason = "the signature names a digest algorithm that is none OpenSSL knows";
  } else {
    // The signature says which variable and write it is for: the signed
    // bytes of exactly one name and attribute set verify.
    for (const Variable& v : kVariables) {
      // Up to ten attempts, five names with two attribute sets each; the data and time stamp stay
      // the same throughout.
      for (uint32_t attributes : {kAttributes, kAttributes | kAppend}) {
        std::vector<uint8_t> content = SignedBytes(v, attributes, b.data(), data, data_size);
        BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        // PKCS7_NOVERIFY leaves out only the certificate chain; the signature over the content is
        // still checked. The chain is tested against the lists afterwards.
        if (PKCS7_verify(p7.get(), nullptr, nullptr, bio.get(), nullptr, PKCS7_BINARY | PKCS7_NOVERIFY) != 1) {
          // A failed attempt is expected here, so its errors are dropped from OpenSSL's queue.
          ERR_clear_error();
          continue;
        }
        r["variable"] = v.name;
        r["append"] = (attributes & kAppend) != 0;
      }
    }
    if (r["variable"].is_null()) {
      reason = "the signature covers this data for none of PK, KEK, db, dbx and dbt (append or replace)";
    } else {
      // Both counters start at 0 and count entries of every type, so the position reported is the
      // one in the file: after a list of hashes, the first certificate is "list 1 entry 0".
      int n = 0;
      for (const SigList& l : WalkSignatureLists(kek.data(), kek.size()).lists) {
        int e = 0;
        for (const SigEntry& entry : l.entries) {
          X509Ptr anchor = memcmp(&l.type, &gEfiCertX509Guid, sizeof(EFI_GUID)) == 0 ? DecodeCert(entry.data) : nullptr;
          // The first entry that verifies is the one reported; later ones are counted but not
          // tried.
          if (!ok && anchor && ChainsTo(p7.get(), signer, anchor.get())) {
            ok = true;
            r["verified_by"] =
                "list " + std::to_string(n) + " entry " + std::to_string(e) + " (" + CertName(entry.data, false) + ")";
          }
          ++e;
        }
        ++n;
      }
      ERR_clear_error();
      reason =
          ok ? "signed for " + r["variable"].get<std::string>() +
                   (r["append"].get<bool>() ? " (append)" : " (replace)") + " by a certificate of " + kek_file
             : "the signer " + r["signer"].get<std::string>() + " does not chain to any certificate of " + kek_file;
    }
  }
  // Frees the stack alone; freeing its certificates too would release them twice when p7 goes.
  sk_X509_free(signers);
  r["signed"] = ok;
  r["reason"] = reason;
  return r;
}

}  // namespace tools::siglist
