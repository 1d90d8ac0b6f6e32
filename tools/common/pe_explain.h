// Names what is wrong with a PE file where the Secure Boot verifier could not
// use it, for the tools' reasons. It explains a refusal the driver made and
// never decides one: the checks follow the rules the verifier applies (PE/COFF
// headers read through a bounded reader, the Authenticode regions, the
// certificate table's 8-byte aligned entries), written apart from the driver.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tools {

// The first header check that fails ("truncated headers: ...", "section 2
// (.data) beyond the file: ...", "certificate table outside the file: ..."),
// or nothing when the headers pass them all.
std::optional<std::string> PeHeaderFault(std::span<const uint8_t> image);

// Why no Authenticode digest can be made over a file whose headers pass: a
// header region of no length, sections past the end of the file or adding up
// to more than it, a certificate table that does not close the file, or more
// than 27 regions to hash once regions that follow each other in the file
// are joined.
std::optional<std::string> PeDigestFault(std::span<const uint8_t> image);

// Where the walk of the certificate table stops before the table's end (a
// malformed table voids what its signatures gave), or nothing when it ends
// there exactly or the image is unsigned.
std::optional<std::string> CertificateTableFault(std::span<const uint8_t> image);

// The image's certificate-table directory entry names a table (it is signed
// or claims to be).
bool HasCertificateTable(std::span<const uint8_t> image);

}  // namespace tools
