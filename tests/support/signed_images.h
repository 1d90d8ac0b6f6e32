// One chain and one image with its signed variants, made once per test
// process with openssl, clang/lld-link and osslsigncode.
#pragma once

#include <optional>
#include <string>

#include "tests/support/image_tools.h"
#include "tests/support/pki.h"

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
  // Signed through the intermediate with SHA-1 and SHA-512; by "direct"
  // under the root; by the forged look-alike of the signer; by the unrelated
  // "stranger"; and two WIN_CERTIFICATEs, the stranger's then the signer's.
  Bytes sha1, sha512, direct, forged, stranger, two;
  Bytes Der(const std::string& name) { return w.Der(name); }
  std::string File(const std::string& name) const { return w.Path(name); }

  static SignedImages& Get() {
    static SignedImages* images = Make();
    return *images;
  }

 private:
  static SignedImages* Make() {
    auto* m = new SignedImages;
    if (std::string tool = support::Missing({"openssl", "osslsigncode", "clang", "lld-link"}); !tool.empty()) {
      m->why = tool + " is not installed (scripts/setup installs it)";
      return m;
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
    if (!m->w.MakeForgery() || !m->w.Sign("a.efi", "sha1.efi", "sha1") || !m->w.Sign("a.efi", "sha512.efi", "sha512") ||
        !m->w.Sign("a.efi", "direct.efi", "sha256", 0, "direct.pem", "direct.key") ||
        !m->w.Sign("a.efi", "forged.efi", "sha256", 0, "forged-chain.pem", "forged.key") ||
        !m->w.Sign("a.efi", "stranger.efi", "sha256", 0, "stranger.pem", "stranger.key")) {
      m->why = "openssl or osslsigncode failed: " + m->w.Log();
      return m;
    }
    m->unsigned_image = ReadFile(m->w.Path("a.efi"));
    for (auto [bytes, name] : {std::pair{&m->sha1, "sha1.efi"},
                               {&m->sha512, "sha512.efi"},
                               {&m->direct, "direct.efi"},
                               {&m->forged, "forged.efi"},
                               {&m->stranger, "stranger.efi"}}) {
      *bytes = ReadFile(m->w.Path(name));
      if (bytes->empty()) {
        m->why = std::string("could not read ") + name;
        return m;
      }
    }
    m->sha256 = ReadFile(m->w.Path("sha256.efi"));
    m->sha384 = ReadFile(m->w.Path("sha384.efi"));
    m->stamped = ReadFile(m->w.Path("stamped.efi"));
    m->extra = ReadFile(m->w.Path("extra.efi"));
    m->two = TwoSignatures(m->stranger, m->sha256);
    WriteFile(m->w.Path("two.efi"), m->two);
    m->ok = !m->sha256.empty() && !m->sha384.empty() && !m->stamped.empty() && !m->extra.empty() && !m->two.empty();
    if (!m->ok) m->why = "could not read the signed images back";
    return m;
  }

  // The first file with the second's certificate table appended to its own:
  // both signed the same unsigned file, so each signature fits the result.
  static Bytes TwoSignatures(const Bytes& first, const Bytes& second) {
    auto table = [](const Bytes& f, size_t* at, size_t* size) {
      uint32_t pe = imgtest::Get32(f, 60);
      size_t dir = pe + 24 + 112 + 4 * 8;  // PE32+ certificate-table entry
      *at = imgtest::Get32(f, dir);
      *size = imgtest::Get32(f, dir + 4);
      return dir;
    };
    size_t at1 = 0, size1 = 0, at2 = 0, size2 = 0;
    size_t dir = table(first, &at1, &size1);
    table(second, &at2, &size2);
    if (at1 + size1 != first.size() || at2 + size2 != second.size() || at1 != at2 || size1 % 8 != 0) return {};
    Bytes out = first;
    out.insert(out.end(), second.begin() + static_cast<long>(at2), second.end());
    imgtest::Put32(out, dir + 4, static_cast<uint32_t>(size1 + size2));
    return out;
  }
};

// The first WIN_CERTIFICATE's signed data of each signed variant, and the
// unsigned file's SHA-256 Authenticode digest as osslsigncode gives it.
struct Signatures {
  SignedImages& images = SignedImages::Get();
  Bytes plain, stamped, extra, sha384, forged, digest256;
  bool ok = false;
  Signatures() {
    if (!images.ok) return;
    auto first = [](const Bytes& f) { return imgtest::FirstSignature(f).value_or(Bytes{}); };
    plain = first(images.sha256);
    stamped = first(images.stamped);
    sha384 = first(images.sha384);
    extra = first(images.extra);
    forged = first(images.forged);
    digest256 = imgtest::WitnessDigest(images.File("a.efi"), "sha256").value_or(Bytes{});
    ok = !plain.empty() && !stamped.empty() && !extra.empty() && !sha384.empty() && !forged.empty() &&
         digest256.size() == 32;
  }
  Bytes Der(const std::string& name) { return images.Der(name); }
  std::string Why() const { return images.ok ? "could not read the signatures back" : images.why; }
};

}  // namespace pki
