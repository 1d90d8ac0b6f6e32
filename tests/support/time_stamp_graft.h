// A time-stamp token moved from one Authenticode signature into another, as
// an attacker holding a token of a trusted authority would try it.
#pragma once

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "tests/support/image_tools.h"

namespace pki {

// The signed data `to` with the RFC 3161 token (1.3.6.1.4.1.311.3.3.1) of
// `from` added to its signer's unsigned attributes, re-encoded; empty when
// either does not parse or `from` has no token. The token stays valid as a
// token: only what it stamps differs, when the two signature values differ
// (RSA signatures of the same content by the same key are the same bytes).
inline imgtest::Bytes GraftTimeStamp(const imgtest::Bytes& to, const imgtest::Bytes& from) {
  const unsigned char* p = to.data();
  PKCS7* victim = d2i_PKCS7(nullptr, &p, static_cast<long>(to.size()));
  p = from.data();
  PKCS7* donor = d2i_PKCS7(nullptr, &p, static_cast<long>(from.size()));
  imgtest::Bytes out;
  if (victim != nullptr && donor != nullptr && PKCS7_type_is_signed(victim) && PKCS7_type_is_signed(donor)) {
    PKCS7_SIGNER_INFO* vs = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(victim), 0);
    PKCS7_SIGNER_INFO* ds = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(donor), 0);
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.311.3.3.1", 1);
    int at = vs && ds ? X509at_get_attr_by_OBJ(ds->unauth_attr, oid, -1) : -1;
    if (at >= 0 && X509at_add1_attr(&vs->unauth_attr, X509at_get_attr(ds->unauth_attr, at)) != nullptr) {
      unsigned char* der = nullptr;
      int n = i2d_PKCS7(victim, &der);
      if (n > 0) out.assign(der, der + n);
      OPENSSL_free(der);
    }
    ASN1_OBJECT_free(oid);
  }
  PKCS7_free(victim);
  PKCS7_free(donor);
  return out;
}

// A signed PE32+ file whose certificate table (at the end of the file) is
// replaced by one WIN_CERTIFICATE holding `signed_data`; empty when the file's
// table is not where that needs it.
inline imgtest::Bytes WithSignature(const imgtest::Bytes& file, const imgtest::Bytes& signed_data) {
  if (file.size() < 64) return {};
  uint32_t pe = imgtest::Get32(file, 60);
  size_t dir = pe + 24 + 112 + 4 * 8;
  if (dir + 8 > file.size() || imgtest::Get16(file, pe + 24) != 0x20B) return {};
  uint32_t at = imgtest::Get32(file, dir), size = imgtest::Get32(file, dir + 4);
  if (at == 0 || at + static_cast<uint64_t>(size) != file.size() || at % 8 != 0) return {};
  imgtest::Bytes out(file.begin(), file.begin() + at);
  uint32_t length = static_cast<uint32_t>(8 + signed_data.size());
  imgtest::Bytes header(8, 0);
  imgtest::Put32(header, 0, length);
  header[4] = 0x00;
  header[5] = 0x02;  // WIN_CERT_REVISION_2_0
  header[6] = 0x02;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), signed_data.begin(), signed_data.end());
  out.resize((out.size() + 7) & ~size_t{7}, 0);
  imgtest::Put32(out, dir + 4, static_cast<uint32_t>(out.size() - at));
  return out;
}

}  // namespace pki
