// The choice between the bed's two crypto services.
#include "testbed/protocols/crypto_peer.h"

#include "testbed/protocols/crypto_service.h"
#include "testbed/protocols/strict_crypto_service.h"

namespace tb {

const char* CryptoKindName(CryptoKind k) { return k == CryptoKind::Strict ? "strict" : "first"; }

std::unique_ptr<CryptoPeer> InstallCrypto(TestBed& bed, CryptoKind kind) {
  if (kind == CryptoKind::Strict) return InstallStrictCryptoService(bed);
  return InstallCryptoService(bed);
}

}  // namespace tb
