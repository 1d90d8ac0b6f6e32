// Database matching of Authenticode signatures for the test bed's crypto
// service, in the UEFI manner: database certificates are trust anchors
// (partial chains allowed, no validity-time check, any purpose), certificate
// hashes are over a chain certificate's TBSCertificate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "uefi/base.h"

namespace tb {

using Der = std::vector<uint8_t>;

// "db": an X.509 entry anchors the signer's chain and the signed digest
// equals the image digest; a certificate-hash entry names a chain certificate
// of a signature that verifies with the signed digest equal to the image's.
EFI_STATUS MatchDbEntry(const uint8_t* signedData, size_t signedDataSize, const uint8_t* entry, size_t entrySize,
                        const uint8_t* digest, size_t digestSize);
// "dbx": the X.509 entry is in the signer's chain, or the certificate-hash
// entry is the hash of a chain certificate.
EFI_STATUS MatchDbxEntry(const uint8_t* signedData, size_t signedDataSize, const uint8_t* entry, size_t entrySize);
// "dbt": the signature's RFC 3161 time stamp verifies with the X.509 entry as
// anchor and covers this signature; gives its signing time (seconds since 1970).
EFI_STATUS MatchDbtEntry(const uint8_t* signedData, size_t signedDataSize, const uint8_t* entry, size_t entrySize,
                         uint64_t* signingTime);

// The signer's chain as the signed data carries it (signer first), and the
// carried certificates that are not part of it. Empty for unparsable data.
std::vector<Der> SignerChainCertificates(const uint8_t* signedData, size_t signedDataSize);
std::vector<Der> UnchainedCertificates(const uint8_t* signedData, size_t signedDataSize);

}  // namespace tb
