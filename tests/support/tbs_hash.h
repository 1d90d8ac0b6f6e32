// The digest of a certificate's TBSCertificate, as a certificate-hash entry
// of a signature database holds it: the tests' own, made by OpenSSL from the
// DER, apart from the test bed's and the tools' code.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

namespace pki {

// Empty when Der is not a certificate.
inline std::vector<uint8_t> TbsHash(const std::vector<uint8_t>& der, const EVP_MD* md) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return {};
  unsigned char* tbs = nullptr;
  int n = i2d_re_X509_tbs(x, &tbs);
  X509_free(x);
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int hl = 0;
  bool ok = n > 0 && EVP_Digest(tbs, static_cast<size_t>(n), h, &hl, md, nullptr) == 1;
  OPENSSL_free(tbs);
  return ok ? std::vector<uint8_t>(h, h + hl) : std::vector<uint8_t>();
}

}  // namespace pki
