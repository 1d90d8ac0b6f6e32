// Database matching of Authenticode signatures for the test bed's crypto
// service, in the UEFI manner: database certificates are trust anchors
// (partial chains allowed, no validity-time check, any purpose), certificate
// hashes are over a chain certificate's TBSCertificate.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "uefi/base.h"

namespace tb {

using Der = std::vector<uint8_t>;

struct AuthenticodeContent;
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A database entry's certificate: exactly one DER certificate, nothing after
// it; null when it is none. The latest few decodings are kept, keyed by the
// bytes, and shared (each caller holds a reference): OpenSSL 3.0 sets up its
// key decoders anew for every certificate, about 70 us each, and the same
// "db" certificates come up in every match request and in the reports.
X509Ptr DecodeCertificate(const uint8_t* der, size_t size);

// One signed data decoded: its own copy of the bytes and what they give, each
// part made on first use. Only the bytes decide any of it, so one decoding
// answers every request on equal bytes, wherever they lie.
class DecodedSignedData {
 public:
  DecodedSignedData(const uint8_t* data, size_t size);
  ~DecodedSignedData();
  DecodedSignedData(const DecodedSignedData&) = delete;
  DecodedSignedData& operator=(const DecodedSignedData&) = delete;

  // The same bytes as these.
  bool Holds(const uint8_t* data, size_t size) const;
  // Null when the bytes are not signed data.
  PKCS7* P7() const { return p7_.get(); }
  const std::optional<AuthenticodeContent>& Content();
  // The signature over the signed attributes holds (see SignatureHolds).
  bool SignatureHolds();
  X509* Signer();
  // Signer first, then each issuer carried (see SignerChainCertificates).
  const std::vector<X509*>& Chain();
  // The RFC 3161 token of the first signer, or null.
  PKCS7* TimeStampToken();

 private:
  Der bytes_;
  Pkcs7Ptr p7_;
  std::unique_ptr<std::optional<AuthenticodeContent>> content_;
  std::optional<bool> holds_;
  std::optional<X509*> signer_;
  std::optional<std::vector<X509*>> chain_;
  std::optional<Pkcs7Ptr> token_;
};

// Entries are an X.509 certificate (DER) or a certificate hash: the hash of
// a TBSCertificate followed by its 16-byte revocation time, 48, 64 or 80
// bytes for SHA-256, SHA-384 or SHA-512. Every chain link is checked by signature (X509_verify_cert with
// the matched certificate as the only anchor, partial chains allowed,
// validity times not checked, any purpose). EFI_SECURITY_VIOLATION means no
// match; any other error that the match could not be decided.
//
// "db": the signature holds, its signer's digest algorithm is SHA-1/256/384/512,
// the signed digest equals the image digest, and the entry is a certificate
// of the signer's verified chain or anchors it.
EFI_STATUS MatchDbEntry(const uint8_t* signedData, size_t signedDataSize, const uint8_t* entry, size_t entrySize,
                        const uint8_t* digest, size_t digestSize);
// "dbx": the entry names a certificate of the signer's verified chain, which
// may run through `anchors` (the "db" certificates) beyond what the
// signature carries.
EFI_STATUS MatchDbxEntry(const uint8_t* signedData, size_t signedDataSize, const uint8_t* entry, size_t entrySize,
                         const std::vector<Der>& anchors);
// "dbt": the signature's RFC 3161 time stamp verifies with the X.509 entry as
// anchor and covers this signature; gives its signing time (seconds since 1970).
EFI_STATUS MatchDbtEntry(const uint8_t* signedData, size_t signedDataSize, const uint8_t* entry, size_t entrySize,
                         uint64_t* signingTime);

// The digest of a DER certificate's TBSCertificate, as a certificate-hash
// entry holds it; empty when Certificate does not parse.
Der TbsHash(const Der& certificate, const EVP_MD* md);

// The signer's chain as the signed data carries it (signer first), and the
// carried certificates that are not part of it. Empty for unparsable data.
std::vector<Der> SignerChainCertificates(const uint8_t* signedData, size_t signedDataSize);
// The same of signed data parsed already.
std::vector<Der> SignerChainCertificates(PKCS7* p7);
std::vector<Der> UnchainedCertificates(const uint8_t* signedData, size_t signedDataSize);

// The same on a decoded signed data.
EFI_STATUS MatchDbEntry(DecodedSignedData& signedData, const uint8_t* entry, size_t entrySize, const uint8_t* digest,
                        size_t digestSize);
EFI_STATUS MatchDbxEntry(DecodedSignedData& signedData, const uint8_t* entry, size_t entrySize,
                         const std::vector<Der>& anchors);
EFI_STATUS MatchDbtEntry(DecodedSignedData& signedData, const uint8_t* entry, size_t entrySize, uint64_t* signingTime);
std::vector<Der> SignerChainCertificates(DecodedSignedData& signedData);
std::vector<Der> UnchainedCertificates(DecodedSignedData& signedData);

}  // namespace tb
