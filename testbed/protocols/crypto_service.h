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

class CryptoService {
 public:
  CryptoService();
  ~CryptoService();
  CryptoService(const CryptoService&) = delete;
  CryptoService& operator=(const CryptoService&) = delete;

  CRYPTO_SERVICE_PROTOCOL* Protocol() { return &protocol_; }
  static CryptoService* FromProtocol(CRYPTO_SERVICE_PROTOCOL* p);

  // One signed-data request: what the caller passed and what it got. The
  // signed data is the caller's pointer (into the image under decision); the
  // entry it was matched against is copied, as the caller frees its own.
  struct RequestCall {
    uint8_t code;
    uint32_t cls;
    size_t signed_data_size;
    size_t certificate_size;
    EFI_STATUS status;
    const uint8_t* signed_data = nullptr;
    std::vector<uint8_t> certificate;
    // Where the entry lay inside the caller's pool block (its copy of the
    // database), when it lay in one: which entry of the variable it was.
    std::optional<uint64_t> certificate_offset;
    // What the caller got back: *DataSize after the call (a dbt match's
    // signing time) and the digest index a digest-algorithm request gave.
    std::optional<uint64_t> data_size;
    std::optional<uint8_t> digest_index;
    uint64_t order = 0;  // place among all calls, hashes included
    // The service's decoding of the signed data, for readers of the record
    // (null where none was made); it holds its own copy of the bytes.
    std::shared_ptr<DecodedSignedData> decoded;
  };
  // One HashRegions call; the region pointers are the caller's own.
  struct HashCall {
    EFI_GUID algorithm;
    std::vector<const uint8_t*> addresses;
    std::vector<size_t> sizes;
    EFI_STATUS status;
    std::vector<uint8_t> digest;  // what the caller got, on success
    uint64_t order = 0;
  };
  std::vector<RequestCall> requests;
  std::vector<HashCall> hash_calls;

  // When set, HashRegions returns this status without hashing.
  std::optional<EFI_STATUS> fail_hash;
  // When set, the HashRegions or SignedDataRequest call of that index
  // (counted from 0, as hash_calls and requests record them) fails alone
  // with EFI_DEVICE_ERROR and does nothing, as a failing device would.
  std::optional<size_t> fail_hash_call, fail_request_call;
  // When set, the SignedDataRequest call of that index answers the caller
  // with this status while the record keeps the service's own answer: a
  // service whose answers and record disagree, for those who read the record.
  std::optional<std::pair<size_t, EFI_STATUS>> misreport_request_call;

  // Certificates handed out in CERT_POINTER_LISTs, kept until the release
  // request on the signed data; and how many releases came.
  std::vector<std::unique_ptr<std::vector<uint8_t>>> kept;
  uint64_t releases = 0;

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
