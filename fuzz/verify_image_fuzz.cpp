// An arbitrary image against arbitrary "db" and "dbx" contents through the
// whole Secure Boot decision, with the test bed's OpenSSL crypto service.
//
// Input: flags (1 byte; bit 0 audit mode), db size (2 bytes, LE), dbx size
// (2 bytes, LE), the db bytes, the dbx bytes, then the image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image_auth/image_auth.h"
#include "image_auth/image_hash.h"
#include "lib/service/service.h"
#include "platform/verified_db_entry.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/core/testbed.h"
#include "testbed/protocols/crypto_service.h"
#include "tests/support/module_state.h"
#include "uefi/guids.h"
#include "uefi/image_security.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  size_t dbSize = data[1] | data[2] << 8, dbxSize = data[3] | data[4] << 8;
  if (5 + dbSize + dbxSize > size) return 0;
  const uint8_t* db = data + 5;
  const uint8_t* dbx = db + dbSize;
  std::vector<uint8_t> image(dbx + dbxSize, data + size);  // its own buffer, so reads past it are caught

  tb::TestBed bed;
  support::ResetModuleStates();
  ServiceCapture(bed.SystemTable());
  std::unique_ptr<tb::CryptoService> crypto = tb::InstallCryptoService(bed);
  bed.SetVariable(u"db", gEfiImageSecurityDatabaseGuid, std::vector<uint8_t>(db, db + dbSize));
  bed.SetVariable(u"dbx", gEfiImageSecurityDatabaseGuid, std::vector<uint8_t>(dbx, dbx + dbxSize));
  if (data[0] & 1) bed.SetVariable(u"AuditMode", gEfiGlobalVariableGuid, {1});
  StartSecureBootVerification(nullptr, nullptr);

  std::vector<uint8_t> path = tb::DevicePath().PciRoot(0).Pci(0x1F, 6).Mac({2, 0, 0, 0, 0, 1}).Bytes();
  (void)VerifySecureBootImage(0, tb::AsPath(path), image.empty() ? nullptr : image.data(), image.size(), FALSE);

  // What stays is what the decision publishes, and the registry.
  const void* keep[] = {bed.ConfigTable(gEfiImageSecurityDatabaseGuid), bed.ConfigTable(gVerifiedDbEntryTableGuid),
                        gImageAuth.Handlers};
  for (const tb::Allocation& a : bed.Pool().Live()) {
    if (a.ptr != keep[0] && a.ptr != keep[1] && a.ptr != keep[2]) __builtin_trap();
  }
  if (!bed.Pool().errors.empty()) __builtin_trap();
  support::ResetModuleStates();
  return 0;
}
