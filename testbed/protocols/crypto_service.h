// The test bed's crypto service: CRYPTO_SERVICE_PROTOCOL backed by OpenSSL.
// HashRegions digests the caller's regions in place; SignedDataRequest answers
// by request code (see Request()). Every call is recorded for the tests.
#pragma once

#include <openssl/pkcs7.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/crypto_service.h"
#include "testbed/core/testbed.h"
#include "testbed/protocols/crypto_match.h"
#include "testbed/protocols/crypto_peer.h"

namespace tb {

// The SpcIndirectDataContent of an Authenticode signature: the image digest
// and its algorithm, as signed.
struct AuthenticodeContent {
  int digest_nid = 0;  // OpenSSL NID of the digest algorithm
  std::vector<uint8_t> digest;
};

// Parses a DER PKCS#7 ContentInfo (trailing zero padding allowed); null when
// it is not signed data.
Pkcs7Ptr ParseSignedData(const uint8_t* data, size_t size);
// The signed content of an Authenticode signed data, or nothing when its
// content is not a well-formed SpcIndirectDataContent.
std::optional<AuthenticodeContent> ReadAuthenticodeContent(PKCS7* p7);

// Digest index of CRYPTO_REQ_DIGEST_ALGORITHM for an OpenSSL NID, or nothing.
std::optional<uint8_t> DigestIndexOfNid(int nid);
// EVP digest for a HashRegions algorithm GUID, or null.
const EVP_MD* DigestOfAlgorithmGuid(const EFI_GUID& guid);

class CryptoService : public CryptoPeer {
 public:
  CryptoService();
  ~CryptoService() override;

  CRYPTO_SERVICE_PROTOCOL* Protocol() override { return &protocol_; }
  static CryptoService* FromProtocol(CRYPTO_SERVICE_PROTOCOL* p);

  // The caller vouches that [base, base + size) stays as it is until
  // EndReadOnlySpan (a file mapped read-only, for one verification). Until
  // then a SHA-256 request on regions inside it starts the SHA-512 digest of
  // the same regions on a second thread, and a SHA-512 request on the same
  // region list (the same pointers and sizes) is answered from it: a refused
  // image needs both. Only where the process may use two cores and the
  // regions hold speculate_min_bytes or more.
  void BeginReadOnlySpan(const uint8_t* base, size_t size);
  void EndReadOnlySpan();
  size_t speculate_min_bytes = size_t{1} << 20;
  uint64_t speculated = 0;  // SHA-512 requests answered from the second thread

  // The request-code switch; extend it with a case per code.
  EFI_STATUS Request(const uint8_t* signed_data, size_t signed_data_size, const uint8_t* certificate,
                     size_t certificate_size, void** data, UINTN* data_size, uint8_t code, uint32_t cls);
  EFI_STATUS Hash(const EFI_GUID* algorithm, UINTN count, const UINT8* const* addresses, const UINTN* sizes,
                  UINT8* digest);

 private:
  EFI_STATUS DigestAlgorithm(const uint8_t* signed_data, size_t signed_data_size, void** data, UINTN* data_size);
  EFI_STATUS Match(const uint8_t* signed_data, size_t signed_data_size, const uint8_t* certificate,
                   size_t certificate_size, void** data, UINTN* data_size, uint8_t code);
  EFI_STATUS CertificateList(const uint8_t* signed_data, size_t signed_data_size, void** data, UINTN* data_size,
                             uint8_t code);
  // What requests decoded, by the signed data's bytes: one parse answers
  // every request on them until the release request on those bytes. Keyed by
  // content, not address, so a freed signed data's successor at the same
  // address is decoded afresh.
  DecodedSignedData& Decode(const uint8_t* data, size_t size);
  std::vector<std::shared_ptr<DecodedSignedData>> decoded_;
  std::shared_ptr<DecodedSignedData> last_decoded_;  // for the record of the current request
  struct Speculation;
  std::unique_ptr<Speculation> speculation_;
  const uint8_t* span_base_ = nullptr;
  size_t span_size_ = 0;
  bool span_cores_ = false;  // the process may run on two cores or more
  CRYPTO_SERVICE_PROTOCOL protocol_{};
  uint64_t calls_ = 0;
};

// Makes a crypto service and installs it under gCryptoServiceProtocolGuid on
// a new handle of the bed. The caller keeps it alive as long as the bed runs.
std::unique_ptr<CryptoService> InstallCryptoService(TestBed& bed);

}  // namespace tb
