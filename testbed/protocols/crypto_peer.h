// What tests see of a crypto service of the test bed, whichever one answers:
// its protocol interface, a record of every call it took, and the failures
// a test can make it give. Two services implement it (crypto_service.h and
// strict_crypto_service.h); they decide alike but answer "no" differently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto_service.h"
#include "testbed/core/testbed.h"

namespace tb {

class DecodedSignedData;  // crypto_match.h

class CryptoPeer {
 public:
  CryptoPeer() = default;
  CryptoPeer(const CryptoPeer&) = delete;
  CryptoPeer& operator=(const CryptoPeer&) = delete;
  virtual ~CryptoPeer() = default;

  virtual CRYPTO_SERVICE_PROTOCOL* Protocol() = 0;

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
    // (null where it made none); it holds its own copy of the bytes.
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
};

// The two services: the bed's first one, and the strict one written to the
// published header alone.
enum class CryptoKind { First, Strict };
const char* CryptoKindName(CryptoKind k);
inline constexpr CryptoKind kCryptoKinds[] = {CryptoKind::First, CryptoKind::Strict};

// Makes a service of that kind and installs it under gCryptoServiceProtocolGuid
// on a new handle of the bed. The caller keeps it alive as long as the bed runs.
std::unique_ptr<CryptoPeer> InstallCrypto(TestBed& bed, CryptoKind kind);

}  // namespace tb
