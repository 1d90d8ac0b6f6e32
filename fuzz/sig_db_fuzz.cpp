// Arbitrary "db"/"dbx"/"dbt" contents through the signature-list walk and
// both database look-ups. The first input byte picks the digest kind; the
// rest is split in three variables. The scripted service below matches an
// entry whose first byte is odd and reports a signing time from its second.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image_auth/image_hash.h"
#include "image_auth/sig_db.h"
#include "lib/service/service.h"
#include "testbed/core/testbed.h"
#include "tests/support/module_state.h"
#include "uefi/image_security.h"

namespace {

// The call under test; the scripted service checks it is handed its digest.
IMAGE_VERIFY_CALL gCall;

EFI_STATUS EFIAPI Request(CRYPTO_SERVICE_PROTOCOL*, const UINT8*, UINTN, const UINT8* cert, UINTN size, VOID** data,
                          UINTN* dataSize, UINT8 code, UINT32) {
  if (data == nullptr || dataSize == nullptr || *data != gCall.Digest) __builtin_trap();
  if (size == 0 || (cert[0] & 1) == 0) return EFI_SECURITY_VIOLATION;
  if (code == CRYPTO_REQ_MATCH_DBT) *dataSize = size > 1 ? static_cast<UINTN>(cert[1]) << 24 : 0;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  tb::TestBed bed;
  support::ResetModuleStates();
  ServiceCapture(bed.SystemTable());
  CRYPTO_SERVICE_PROTOCOL crypto{0, Request, nullptr};
  gImageVerify.CryptoService = &crypto;
  static const EFI_GUID* const kTypes[] = {&gEfiCertSha1Guid, &gEfiCertSha256Guid, &gEfiCertSha384Guid,
                                           &gEfiCertSha512Guid};
  static const UINTN kLengths[] = {20, 32, 48, 64};
  UINT8 pick = data[0] & 3;
  BeginVerifyCall(&gCall, nullptr, 0);
  gCall.DigestLength = kLengths[pick];
  gCall.DigestSignatureType = *kTypes[pick];
  for (UINTN i = 0; i < gCall.DigestLength; ++i) gCall.Digest[i] = data[1];

  const uint8_t* rest = data + 2;
  size_t n = size - 2;
  size_t a = n / 3, b = 2 * n / 3;
  bed.SetVariable(u"db", gEfiImageSecurityDatabaseGuid, std::vector<uint8_t>(rest, rest + a));
  bed.SetVariable(u"dbx", gEfiImageSecurityDatabaseGuid, std::vector<uint8_t>(rest + a, rest + b));
  bed.SetVariable(u"dbt", gEfiImageSecurityDatabaseGuid, std::vector<uint8_t>(rest + b, rest + n));

  SIGNATURE_LIST_VIEW view;
  UINTN offset = 0;
  while (NextSignatureList(rest, n, &offset, &view)) {
    if (view.Handle && view.Entries + view.EntryCount * view.SignatureSize > view.List + view.ListSize) {
      __builtin_trap();
    }
  }
  static const UINT8 kSigned[] = {0x30, 0};
  IsDigestInDatabase(&gCall, u"db");
  IsDigestInDatabase(&gCall, u"dbx");
  IsSignedDataInDatabase(&gCall, kSigned, sizeof kSigned, u"db", CRYPTO_REQ_MATCH_DB);
  IsSignedDataInDatabase(&gCall, kSigned, sizeof kSigned, u"dbx", CRYPTO_REQ_MATCH_DBX);
  if (!bed.Pool().Live().empty()) __builtin_trap();
  support::ResetModuleStates();
  return 0;
}
