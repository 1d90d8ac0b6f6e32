// What the efi-siglist commands share: command-line errors, EFI_TIME text,
// certificates read from files, and an entry described for a report.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/common/cli.h"
#include "tools/common/report.h"
#include "tools/common/siglist.h"
#include "uefi/base.h"

namespace tools::siglist {

using Usage = tools::UsageError;
struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "YYYY-MM-DD HH:MM:SS" (efitools' form), "YYYY-MM-DDTHH:MM:SSZ" or
// "YYYY-MM-DD", as the 16 bytes of an EFI_TIME (UTC: time zone, daylight,
// nanoseconds and pads zero); "now" is the current UTC time. Throws Usage.
std::vector<uint8_t> ParseEfiTime(const std::string& text, const std::string& option);
// The EFI_TIME at P as "YYYY-MM-DD HH:MM:SS"; fields outside their ranges,
// or set where UTC leaves them zero, are named.
std::string EfiTimeText(const uint8_t* p);

// An X.509 certificate file, DER or PEM, as DER. Throws BadInput naming it.
std::vector<uint8_t> ReadCertificate(const std::string& path);
// The TBSCertificate of a DER certificate, as it is encoded there.
std::optional<std::vector<uint8_t>> TbsCertificate(const std::vector<uint8_t>& der);
// OpenSSL's one-line form of a DER certificate's subject or issuer.
std::string CertName(const std::vector<uint8_t>& der, bool issuer);

// The UEFI name of a signature type ("EFI_CERT_SHA256_GUID"), else its GUID.
std::string TypeName(const EFI_GUID& type);
std::string GuidString(const EFI_GUID& g);
EFI_GUID ParseGuid(const std::string& text, const std::string& option);

// One entry as the reports give it: owner, size and what its data is.
ReportDoc EntryReport(const EFI_GUID& type, const SigEntry& e);
// The same on one line, for diff and merge.
std::string EntryLine(const EFI_GUID& type, const SigEntry& e);

// The variable's signature lists of a database file (raw, efivarfs or
// authenticated), as the firmware parses them; BadInput naming the file and
// the fault otherwise.
std::vector<uint8_t> ReadLists(const std::string& path);

// The auth and verify-auth commands (siglist_auth.cpp): Args after the
// command's name; they throw Usage or BadInput and return the exit status.
int Auth(const std::vector<std::string>& args, std::ostream& out);
int VerifyAuth(const std::vector<std::string>& args, std::ostream& out);

}  // namespace tools::siglist
