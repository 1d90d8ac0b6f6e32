// Certificates and signed images made in the test by outside tools: openssl
// for a root, an intermediate, a signer and a time-stamping authority, each
// on its role's key from the build tree's pool (tests/support/test_keys.h);
// osslsigncode for Authenticode signatures; efitools for lists.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/test_keys.h"

namespace pki {

using Bytes = std::vector<uint8_t>;

using support::ReadFile;
using support::WriteFile;

// A scratch folder with the certificates; each command's output is kept in
// log.txt so a failing test can say what the tool printed.
class Workshop {
 public:
  Workshop() {
    char tmpl[] = "/tmp/imageauth-pki-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Workshop() { std::filesystem::remove_all(dir_); }
  Workshop(const Workshop&) = delete;
  Workshop& operator=(const Workshop&) = delete;

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The tools trust only the files a test names: openssl's x509 and cms
  // commands would otherwise load the machine's whole CA bundle at every
  // start, three times the work of making or converting one certificate.
  bool Run(const std::string& command) const {
    std::string cmd = "export SSL_CERT_FILE=/dev/null; cd '" + dir_ + "' && (" + command + ") >>log.txt 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  // Copies the pool's key for `role` in as `file` (default "<role>.key"), so
  // the commands name it as a file of their own; false, said in the log, when
  // the pool has no such key.
  bool TakeKey(const std::string& role, std::string file = "") const {
    if (file.empty()) file = role + ".key";
    std::string key = support::TestKey(role);
    std::error_code ec;
    if (!key.empty())
      std::filesystem::copy_file(key, Path(file), std::filesystem::copy_options::overwrite_existing, ec);
    if (key.empty() || ec) {
      Run("echo 'no test key \"" + role + "\" in the build tree (the test_keys target makes them)'; false");
      return false;
    }
    return true;
  }
  std::string Log() const {
    Bytes b = ReadFile(Path("log.txt"));
    return std::string(b.begin(), b.end());
  }

  // Root "ca", intermediate "int" (under ca), signer "signer" (under int),
  // time-stamping authority "tsa" (under ca), and an unrelated root "other".
  bool MakeChain() {
    const char* ext =
        "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
        "[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
        "[tsa]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
    WriteFile(Path("ext.cnf"), Bytes(ext, ext + std::char_traits<char>::length(ext)));
    return Root("ca", "Test Root") && Root("other", "Unrelated Root") &&
           Issue("int", "Test Intermediate", "ca", "ca") && Issue("signer", "Test Signer", "int", "leaf") &&
           Issue("tsa", "Test Time Stamps", "ca", "tsa") && Issue("direct", "Test Direct Signer", "ca", "leaf") &&
           Issue("stranger", "Unrelated Signer", "other", "leaf") &&
           Run("cat signer.pem int.pem > chain.pem && cat tsa.pem ca.pem > tsa-chain.pem");
  }

  // An attacker's leaf "forged" whose issuer name and authority key
  // identifier copy the intermediate's, signed with the attacker's own key
  // (through a look-alike "fakeint" with the intermediate's name and subject
  // key identifier); forged-chain.pem carries it with the real intermediate.
  bool MakeForgery() {
    std::string ski;
    if (!Run("openssl x509 -in int.pem -noout -ext subjectKeyIdentifier | tail -n 1 | tr -d ' ' > int.ski")) {
      return false;
    }
    Bytes b = ReadFile(Path("int.ski"));
    ski.assign(b.begin(), b.end());
    while (!ski.empty() && (ski.back() == '\n' || ski.back() == '\r')) ski.pop_back();
    if (ski.empty()) return false;
    return TakeKey("fakeint") &&
           Run("openssl req -x509 -new -key fakeint.key -out fakeint.pem -days 3650"
               " -subj '/CN=Test Intermediate' -addext basicConstraints=critical,CA:TRUE"
               " -addext keyUsage=critical,keyCertSign,cRLSign -addext subjectKeyIdentifier=" +
               ski) &&
           Issue("forged", "Test Signer", "fakeint", "leaf") && Run("cat forged.pem int.pem > forged-chain.pem");
  }

  // The DER form of name.pem, byte for byte what openssl wrote: the base64
  // body of its PEM block, decoded here rather than by one more openssl
  // process. Empty when the file holds no certificate block.
  Bytes Der(const std::string& name) const {
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
    Bytes b = ReadFile(Path(name + ".pem"));
    std::string_view pem(reinterpret_cast<const char*>(b.data()), b.size());
    size_t begin = pem.find(kBegin), end = pem.find(kEnd);
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return {};
    Bytes der;
    uint32_t bits = 0;
    int count = 0;
    for (char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
      int v = c >= 'A' && c <= 'Z'   ? c - 'A'
              : c >= 'a' && c <= 'z' ? c - 'a' + 26
              : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '+'             ? 62
              : c == '/'             ? 63
                                     : -1;
      if (v < 0) continue;  // line breaks and the closing '=' padding
      bits = (bits << 6) | static_cast<uint32_t>(v);
      count += 6;
      if (count >= 8) {
        count -= 8;
        der.push_back(static_cast<uint8_t>(bits >> count));
        bits &= (1u << count) - 1;
      }
    }
    return der;
  }

  // Signs `in` into `out` with the signer chain; tsaTime > 0 adds an RFC 3161
  // time stamp from the built-in authority at that time.
  bool Sign(const std::string& in, const std::string& out, const std::string& hash, long long tsaTime = 0,
            const std::string& chain = "chain.pem", const std::string& key = "signer.key") {
    std::error_code ec;
    std::filesystem::remove(Path(out), ec);  // osslsigncode refuses to write over a file
    std::string cmd =
        "osslsigncode sign -certs " + chain + " -key " + key + " -h " + hash + " -in " + in + " -out " + out;
    if (tsaTime > 0) cmd += " -TSA-certs tsa-chain.pem -TSA-key tsa.key -TSA-time " + std::to_string(tsaTime);
    return Run(cmd);
  }

 private:
  bool Root(const std::string& name, const std::string& cn) {
    return TakeKey(name) && Run("openssl req -x509 -new -key " + name + ".key -out " + name +
                                ".pem -days 3650 -subj '/CN=" + cn + "' -addext basicConstraints=critical,CA:TRUE" +
                                " -addext keyUsage=critical,keyCertSign,cRLSign -addext subjectKeyIdentifier=hash");
  }
  bool Issue(const std::string& name, const std::string& cn, const std::string& issuer, const std::string& ext) {
    return TakeKey(name) && Run("openssl req -new -key " + name + ".key -out " + name + ".csr -subj '/CN=" + cn +
                                "' && openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
                                ".key -set_serial " + std::to_string(++serial_) +
                                " -days 3000 -extfile ext.cnf -extensions " + ext + " -out " + name + ".pem");
  }
  std::string dir_;
  int serial_ = 100;
};

}  // namespace pki
