// One chain and one image with its signed variants, made once per test
// process with openssl, clang/lld-link and osslsigncode.
#pragma once

#include <optional>
#include <string>

#include "tests/image_auth/image_tools.h"
#include "tests/image_auth/pki.h"

namespace pki {

// 2030-01-01 00:00:00: inside every certificate's validity period.
inline constexpr long long kTsaTime = 1893456000;

struct SignedImages {
  Workshop w;
  bool ok = false;
  std::string why;  // what was missing when !ok
  // Whole files: unsigned, signed with SHA-256 / SHA-384, SHA-256 with a
  // time stamp at kTsaTime, SHA-256 carrying an extra unrelated certificate.
  Bytes unsigned_image, sha256, sha384, stamped, extra;
  Bytes Der(const std::string& name) { return w.Der(name); }
  std::string File(const std::string& name) const { return w.Path(name); }

  static SignedImages& Get() {
    static SignedImages* images = Make();
    return *images;
  }

 private:
  static SignedImages* Make() {
    auto* m = new SignedImages;
    for (const char* tool : {"openssl", "osslsigncode", "clang", "lld-link"}) {
      if (!HaveTool(tool)) {
        m->why = std::string(tool) + " is not installed";
        return m;
      }
    }
    std::optional<std::string> image = imgtest::BuildImage("signed_images");
    if (!image || !m->w.MakeChain() || !m->w.Run("cp " + *image + " a.efi")) {
      m->why = "could not make the chain or the image: " + m->w.Log();
      return m;
    }
    if (!m->w.Sign("a.efi", "sha256.efi", "sha256") || !m->w.Sign("a.efi", "stamped.efi", "sha256", kTsaTime) ||
        !m->w.Sign("a.efi", "sha384.efi", "sha384") ||
        !m->w.Run("osslsigncode sign -certs chain.pem -ac other.pem -key signer.key -h sha256 -in a.efi "
                  "-out extra.efi")) {
      m->why = "osslsigncode failed: " + m->w.Log();
      return m;
    }
    m->unsigned_image = ReadFile(m->w.Path("a.efi"));
    m->sha256 = ReadFile(m->w.Path("sha256.efi"));
    m->sha384 = ReadFile(m->w.Path("sha384.efi"));
    m->stamped = ReadFile(m->w.Path("stamped.efi"));
    m->extra = ReadFile(m->w.Path("extra.efi"));
    m->ok = !m->sha256.empty() && !m->sha384.empty() && !m->stamped.empty() && !m->extra.empty();
    if (!m->ok) m->why = "could not read the signed images back";
    return m;
  }
};

}  // namespace pki
