// A scripted crypto service for unit tests of the database look-ups: an entry
// matches when its bytes were declared matching for that request code.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "platform/crypto_service.h"

namespace sigdb {

class FakeCrypto {
 public:
  FakeCrypto() {
    iface_.SignedDataRequest = &Request;
    iface_.HashRegions = nullptr;
  }
  CRYPTO_SERVICE_PROTOCOL* Interface() {
    current_ = this;
    return &iface_;
  }
  // Entry data (SignatureData) that matches under Code; for "dbt" with the
  // signing time it reports.
  void Match(const std::vector<uint8_t>& entry, UINT8 code, UINTN signingTime = 0) {
    matches_[{entry, code}] = signingTime;
  }
  // Entry data whose request under Code fails with Status (a service that
  // could not decide).
  void Fail(const std::vector<uint8_t>& entry, UINT8 code, EFI_STATUS status) { failures_[{entry, code}] = status; }
  struct Call {
    std::vector<uint8_t> entry;
    UINT8 code;
    UINT32 cls;
    UINTN digestSize;
  };
  std::vector<Call> calls;

 private:
  static EFI_STATUS EFIAPI Request(CRYPTO_SERVICE_PROTOCOL*, const UINT8*, UINTN, const UINT8* cert, UINTN certSize,
                                   VOID** data, UINTN* dataSize, UINT8 code, UINT32 cls) {
    FakeCrypto* f = current_;
    std::vector<uint8_t> entry(cert, cert + certSize);
    f->calls.push_back({entry, code, cls, dataSize ? *dataSize : 0});
    auto failed = f->failures_.find({entry, code});
    if (failed != f->failures_.end()) return failed->second;
    auto it = f->matches_.find({entry, code});
    if (it == f->matches_.end()) return EFI_SECURITY_VIOLATION;
    if (code == CRYPTO_REQ_MATCH_DBT) *dataSize = it->second;
    return EFI_SUCCESS;
  }
  CRYPTO_SERVICE_PROTOCOL iface_{};
  std::map<std::pair<std::vector<uint8_t>, UINT8>, UINTN> matches_;
  std::map<std::pair<std::vector<uint8_t>, UINT8>, EFI_STATUS> failures_;
  static inline FakeCrypto* current_ = nullptr;
};

}  // namespace sigdb
