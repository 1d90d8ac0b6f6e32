// A second crypto service for the test bed, written from the published
// interface (include/platform/crypto_service.h) and the UEFI rules alone, so
// that the verifier is tested against more than one partner. Where the
// interface leaves a choice open it takes another than the first service:
//   - "no match" is EFI_NOT_FOUND;
//   - HashRegions takes 2 to 27 regions and nothing else;
//   - an entry is one DER X.509 certificate, exactly, or a certificate hash
//     with its revocation time (48, 64 or 80 bytes); anything else matches
//     nothing.
// Decisions, for an Authenticode PKCS#7 signed data with one signer:
//   "db"  the signer's signature verifies over the signed attributes, whose
//         messageDigest covers the SpcIndirectDataContent contents octets;
//         the signed image digest is the caller's; the signer's digest is
//         SHA-1/256/384/512; and the entry anchors the signer's chain, verified
//         by signature (the X.509 entry, or the carried certificate whose
//         TBSCertificate hash the entry is, as the only trust anchor; partial
//         chains, no validity times, any purpose).
//   "dbx" the entry anchors the signer's chain built from the carried
//         certificates and the "db" certificates (read from the bed's
//         variables), or is the hash of a certificate of such a chain.
//   "dbt" the signer's RFC 3161 time stamp token verifies with the X.509
//         entry as anchor, and its message imprint is the digest of this
//         signer's signature value; *DataSize gets its time (seconds since
//         1970).
#pragma once

#include <memory>

#include "testbed/core/testbed.h"
#include "testbed/protocols/crypto_peer.h"

namespace tb {

class StrictCryptoService : public CryptoPeer {
 public:
  explicit StrictCryptoService(TestBed& bed);
  CRYPTO_SERVICE_PROTOCOL* Protocol() override { return &protocol_.proto; }

  EFI_STATUS Request(const uint8_t* signed_data, size_t signed_data_size, const uint8_t* certificate,
                     size_t certificate_size, void** data, UINTN* data_size, uint8_t code, uint32_t cls);
  EFI_STATUS Hash(const EFI_GUID* algorithm, UINTN count, const UINT8* const* addresses, const UINTN* sizes,
                  UINT8* digest);

 private:
  EFI_STATUS Decide(const uint8_t* signed_data, size_t signed_data_size, const uint8_t* certificate,
                    size_t certificate_size, void** data, UINTN* data_size, uint8_t code, uint32_t cls,
                    RequestCall& record);
  EFI_STATUS List(const uint8_t* signed_data, size_t signed_data_size, void** data, UINTN* data_size, uint8_t code);
  // The interface with this service behind it: the protocol's own first field
  // stays the producer's, so the owner is found from the protocol's address.
  struct Bound {
    CRYPTO_SERVICE_PROTOCOL proto;
    StrictCryptoService* owner;
  } protocol_{};
  TestBed& bed_;
  uint64_t calls_ = 0;
  friend struct StrictCryptoTrampolines;
};

std::unique_ptr<StrictCryptoService> InstallStrictCryptoService(TestBed& bed);

}  // namespace tb
