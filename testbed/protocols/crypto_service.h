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
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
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

  CRYPTO_SERVICE_PROTOCOL* Protocol() override { return &protocol_; }
  static CryptoService* FromProtocol(CRYPTO_SERVICE_PROTOCOL* p);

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
  CRYPTO_SERVICE_PROTOCOL protocol_{};
  uint64_t calls_ = 0;
};

// Makes a crypto service and installs it under gCryptoServiceProtocolGuid on
// a new handle of the bed. The caller keeps it alive as long as the bed runs.
std::unique_ptr<CryptoService> InstallCryptoService(TestBed& bed);

}  // namespace tb
