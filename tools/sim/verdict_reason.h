// The reason behind an image verdict, built from what the driver did as the
// test bed saw it during the call: the block policy's answers, the variables
// it read, the crypto service's calls and answers, the execution information
// records it made, and, where a refusal came before any of those, the header
// check of the file that fails. It follows the documented Secure Boot rules to
// tell what those observations mean, and then holds that meaning to the
// driver's status: where the two disagree the status stands and the reason
// says "unexplained". Both dxe-sim and efi-imagecheck report these reasons.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testbed/protocols/crypto_match.h"
#include "testbed/protocols/crypto_service.h"
#include "testbed/protocols/image_policy.h"
#include "uefi/base.h"

namespace sim {

// One record of the image execution information table.
struct ExecRecord {
  uint32_t action;
  std::string name;
  std::vector<uint8_t> path;
  std::vector<uint8_t> signature;  // the EFI_SIGNATURE_LIST bytes, if any
};

// A variable as the platform answers a read of it.
struct VariableAnswer {
  EFI_STATUS status = EFI_NOT_FOUND;
  std::vector<uint8_t> data;
  // A setting as firmware takes it: the one byte of a read that gave exactly one.
  std::optional<uint8_t> First() const;
};

// An entry of a Secure Boot database, named by its place in the variable's
// lists ("db list 1 entry 0": the first entry of its second list).
struct DatabaseEntry {
  std::string label;
  EFI_GUID type;
  uint64_t offset;            // of its EFI_SIGNATURE_DATA in the variable's data
  std::vector<uint8_t> data;  // its SignatureData
};
std::vector<DatabaseEntry> DatabaseEntries(const std::string& variable, const std::vector<uint8_t>& lists);
// The entry a crypto request carried: by where it lay in the driver's copy
// of the variable, else by its bytes; null when neither finds it.
const DatabaseEntry* RequestedEntry(const std::vector<DatabaseEntry>& entries,
                                    const tb::CryptoService::RequestCall& call);
// "db list 0 entry 0 (/CN=Signer)"; a certificate hash is named by the one of
// Known whose TBSCertificate it hashes ("... (certificate hash of /CN=Root)").
std::string EntryText(const DatabaseEntry& entry, const std::vector<tb::Der>& known);
// The subject of a DER certificate, in OpenSSL's one-line form.
std::string Subject(const tb::Der& der);
std::string Subject(X509* x);
// The crypto service's decoding of a signed data, from the records of the
// requests on it, else a decoding of its own: the signed data is parsed once.
std::shared_ptr<tb::DecodedSignedData> DecodingOf(const std::vector<tb::CryptoService::RequestCall>& requests,
                                                  const uint8_t* data, size_t size);

// What the test bed saw of one FileAuthentication call, and the platform's
// state the call met.
struct CallTrace {
  EFI_STATUS status = EFI_SUCCESS;  // the driver's answer
  std::string error;                // the run broke off (a fault, a halt)
  bool firmware_origin = false;     // the image lies in the platform's trusted volume
  bool verification_on = false;     // the driver's start routine had read "SecureBoot"
  bool end_of_dxe = false;          // the driver's end-of-DXE notification had run
  VariableAnswer secure_boot, audit_mode, db, dbx, dbt;
  bool audit_read = false;  // the driver read "AuditMode" during the call
  std::vector<tb::BlockPolicy::Answer> block;
  std::vector<tb::CryptoService::RequestCall> requests;
  std::vector<tb::CryptoService::HashCall> hashes;
  std::vector<ExecRecord> records;  // those the call added
  std::span<const uint8_t> image;   // the buffer the driver was given
};

struct Explanation {
  std::string reason;
  bool explained = true;  // false: the reason says "unexplained"
  // A non-firmware image presented after the end of DXE (allowed or
  // refused): the driver's late image, which halts the platform at
  // ready-to-lock.
  bool late = false;
};
Explanation ExplainVerdict(const CallTrace& trace);

// What a verdict's reason gains when the platform halted at ready-to-lock
// and the image was a late one.
std::string LateImageHalt();

}  // namespace sim
