// Test images and outside witnesses for the image tests: small PE images
// built on the spot with clang and lld-link, certificates made with openssl
// on the build tree's test keys, signatures made with osslsigncode, and the
// Authenticode digests osslsigncode computes. Every tool is optional: the
// helpers give nothing when one is missing, and callers skip first
// (tests/support/tools.h).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/pe_builder.h"
#include "tests/support/test_keys.h"
#include "tests/support/tools.h"

namespace imgtest {

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a shell command; stdout and stderr go to *out when given.
inline int Run(const std::string& cmd, std::string* out = nullptr) {
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  int rc = pclose(f);
  if (out != nullptr) *out = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

using support::Installed;

// One scratch folder per test process, removed at exit.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    char templ[] = "/tmp/image_auth_test.XXXXXX";
    const char* d = mkdtemp(templ);
    std::string s = d != nullptr ? d : "/tmp";
    if (d != nullptr) {
      static std::string keep;
      keep = s;
      atexit([] { Run("rm -rf " + Quote(keep)); });
    }
    return s;
  }();
  return dir;
}
inline std::string Scratch(const std::string& name) { return ScratchDir() + "/" + name; }

using support::FileExists;
using support::ReadFile;
using support::WriteFile;

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = d[p[i] >> 4];
    s[2 * i + 1] = d[p[i] & 15];
  }
  return s;
}
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

// ---- Building images -------------------------------------------------------

// C source of a small driver: code, initialised data (sized by the caller),
// zero-initialised data, a relocation and an optional CodeView record.
inline std::string DriverSource(unsigned data_bytes) {
  std::ostringstream s;
  s << "static char bss_area[8192];\n"
    << "static const char table[" << data_bytes << "] = {1, 2, 3, 4, 5};\n"
    << "const char* volatile table_ref = table;\n"
    << "__attribute__((ms_abi)) unsigned long long entry(void* h, void* st) {\n"
    << "  bss_area[1] = table_ref[3];\n"
    << "  return (unsigned long long)bss_area[1];\n"
    << "}\n";
  return s.str();
}

struct BuildOptions {
  bool pe32 = false;   // i686 PE32 instead of x86-64 PE32+
  bool debug = false;  // /debug: a CodeView record and its debug directory
  unsigned data_bytes = 4000;
  std::string link_flags;  // extra lld-link flags
};

// Compiles and links a PE image under the scratch folder; nothing when the
// compiler or linker is missing or fails (the log then goes to stderr).
inline std::optional<std::string> BuildImage(const std::string& name, const BuildOptions& o = {}) {
  if (!support::Missing({"clang", "lld-link"}).empty()) return std::nullopt;
  std::string src = Scratch(name + ".c"), obj = Scratch(name + ".obj"), out = Scratch(name + ".efi");
  std::ofstream(src) << DriverSource(o.data_bytes);
  std::string target = o.pe32 ? "i686-unknown-windows" : "x86_64-unknown-windows";
  std::string log;
  if (Run("clang --target=" + target + " -ffreestanding -fno-stack-protector -O1 -c " + Quote(src) + " -o " +
              Quote(obj),
          &log) != 0) {
    fprintf(stderr, "%s", log.c_str());
    return std::nullopt;
  }
  std::string link =
      "lld-link /nologo /subsystem:efi_boot_service_driver /nodefaultlib /dll /entry:" + std::string("entry") +
      (o.pe32 ? " /machine:x86" : " /machine:x64") +
      (o.debug ? " /debug:full /pdb:" + Quote(Scratch(name + ".pdb")) : " /debug:none") + " " + o.link_flags + " " +
      Quote(obj) + " /out:" + Quote(out);
  if (Run(link, &log) != 0) {
    fprintf(stderr, "%s", log.c_str());
    return std::nullopt;
  }
  return out;
}

// ---- Keys and signatures ---------------------------------------------------

struct SigningKey {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key
};

// A self-signed RSA signer, its certificate made once per process on the
// pool's "self-signer" key.
inline std::optional<SigningKey> TestSigner() {
  static const std::optional<SigningKey> key = []() -> std::optional<SigningKey> {
    if (!Installed("openssl")) return std::nullopt;
    SigningKey k{Scratch("signer.pem"), support::TestKey("self-signer")};
    std::string log;
    if (k.key.empty()) {
      fprintf(stderr, "no test key \"self-signer\" in the build tree (the test_keys target makes them)\n");
      return std::nullopt;
    }
    if (Run("openssl req -x509 -new -key " + Quote(k.key) + " -out " + Quote(k.cert) +
                " -subj /CN=ImageTestSigner -days 3650",
            &log) != 0) {
      return std::nullopt;
    }
    return k;
  }();
  return key;
}

// Signs `in` with osslsigncode using digest `alg` (sha1, sha256, sha384, sha512).
inline std::optional<std::string> SignImage(const std::string& in, const std::string& alg, const std::string& out) {
  std::optional<SigningKey> k = TestSigner();
  if (!k || !Installed("osslsigncode")) return std::nullopt;
  std::string log;
  std::error_code ec;
  std::filesystem::remove(out, ec);  // osslsigncode refuses to write over a file
  if (Run("osslsigncode sign -certs " + Quote(k->cert) + " -key " + Quote(k->key) + " -h " + alg + " -in " + Quote(in) +
              " -out " + Quote(out),
          &log) != 0) {
    return std::nullopt;
  }
  return out;
}

// The Authenticode digest osslsigncode computes for `path` with `alg`, read
// with openssl asn1parse from the signed-data content of `extract-data`.
inline std::optional<Bytes> WitnessDigest(const std::string& path, const std::string& alg) {
  if (!Installed("osslsigncode") || !Installed("openssl")) return std::nullopt;
  static int serial = 0;
  std::string der = Scratch("extract" + std::to_string(++serial) + ".der");
  std::string log;
  if (Run("osslsigncode extract-data -h " + alg + " -in " + Quote(path) + " -out " + Quote(der), &log) != 0) {
    return std::nullopt;
  }
  if (Run("openssl asn1parse -inform der -in " + Quote(der), &log) != 0) return std::nullopt;
  // The DigestInfo is the last OCTET STRING of the content.
  size_t at = log.rfind("OCTET STRING");
  if (at == std::string::npos) return std::nullopt;
  size_t colon = log.find("[HEX DUMP]:", at);
  if (colon == std::string::npos) return std::nullopt;
  Bytes out;
  for (size_t i = colon + 11; i + 1 < log.size() && isxdigit(log[i]) && isxdigit(log[i + 1]); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(log.substr(i, 2), nullptr, 16)));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The first WIN_CERTIFICATE's bCertificate of a signed PE32+ or PE32 file.
inline std::optional<Bytes> FirstSignature(const Bytes& file) {
  if (file.size() < 64) return std::nullopt;
  uint32_t pe = Get16(file, 0) == 0x5A4D ? Get32(file, 60) : 0;
  if (pe + 24 + 2 > file.size()) return std::nullopt;
  uint16_t magic = Get16(file, pe + 24);
  size_t dir = pe + 24 + (magic == 0x20B ? 112 : 96) + 4 * 8;
  if (dir + 8 > file.size()) return std::nullopt;
  uint32_t off = Get32(file, dir), size = Get32(file, dir + 4);
  if (size < 8 || off + static_cast<uint64_t>(size) > file.size()) return std::nullopt;
  uint32_t len = Get32(file, off);
  if (len < 8 || len > size) return std::nullopt;
  return Bytes(file.begin() + off + 8, file.begin() + off + len);
}

inline const char* const kAlgorithms[] = {"sha1", "sha256", "sha384", "sha512"};

}  // namespace imgtest
