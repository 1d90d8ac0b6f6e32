// An independent model of the UEFI Secure Boot decision, written from the
// rules themselves, and a generated, bounded matrix of images, databases and
// settings to hold the driver to it:
//   - Secure Boot off ("SecureBoot" reads 0) allows; audit mode ("AuditMode"
//     reads 1) allows (and records);
//   - dbx beats db: an image digest in dbx, or a dbx certificate or
//     certificate hash on a signature's chain, refuses;
//   - a timed certificate-hash revocation yields only to a time stamp that a
//     dbt certificate verifies, made before the revocation time;
//   - a db X.509 certificate or certificate hash anchors a chain verified by
//     signature; an image digest (SHA-256/384/512) in db allows the image;
//   - a dbx that does not parse to its end refuses everything;
//   - nothing else allows.
// The model knows the chains as they were made (who really issued whom), not
// what any certificate claims.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "image_auth/image_auth.h"
#include "image_auth/image_hash.h"
#include "lib/service/service.h"
#include "platform/image_verify_ready.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/core/testbed.h"
#include "testbed/protocols/block_io.h"
#include "testbed/protocols/crypto_peer.h"
#include "tests/support/image_tools.h"
#include "tests/support/module_state.h"
#include "tests/support/sig_list_builder.h"
#include "tests/support/signed_images.h"
#include "tests/support/tbs_hash.h"
#include "uefi/guids.h"

namespace model {

using Bytes = std::vector<uint8_t>;

// The certificates of pki::Workshop and who truly signed each.
enum Cert { Ca, Int, Signer, Direct, Tsa, Other, Stranger, Forged };
inline const char* Name(Cert c) {
  static const char* kNames[] = {"ca", "int", "signer", "direct", "tsa", "other", "stranger", "forged"};
  return kNames[c];
}
// The forged leaf names the intermediate as issuer, but no certificate here signed it.
inline std::optional<Cert> TrueIssuer(Cert c) {
  switch (c) {
    case Int:
    case Direct:
    case Tsa:
      return Ca;
    case Signer:
      return Int;
    case Stranger:
      return Other;
    default:
      return std::nullopt;
  }
}

enum Alg { Sha1, Sha256, Sha384, Sha512 };
inline const char* AlgName(Alg a) {
  static const char* kNames[] = {"sha1", "sha256", "sha384", "sha512"};
  return kNames[a];
}

struct Signature {
  Cert leaf;
  std::set<Cert> carried;
  bool stamped = false;  // an RFC 3161 time stamp by "tsa" at pki::kTsaTime
};
struct Image {
  std::string name;
  const Bytes* bytes;
  std::vector<Signature> signatures;
};

// Revocation times of a certificate-hash entry, around the time stamp.
// NoTime is a time of all zeros, which no calendar holds; HalfTime cuts the
// entry short of its time, so its list has the wrong entry size.
enum When { NoTime, HalfTime, Epoch, BeforeStamp, AfterStamp };
struct Entry {
  enum Kind { None, X509, CertHash, Digest } kind = None;
  Cert cert = Ca;
  Alg alg = Sha256;
  When when = NoTime;
  bool own = true;  // a digest entry: the image's own digest, else another
  std::string Text() const {
    switch (kind) {
      case None:
        return "empty";
      case X509:
        return std::string("x509 ") + Name(cert);
      case CertHash:
        return std::string("hash ") + AlgName(alg) + " " + Name(cert) + " t" + std::to_string(when);
      case Digest:
        return std::string("digest ") + AlgName(alg) + (own ? "" : " other");
    }
    return "";
  }
};

// A setting's value: a byte, or unreadable.
using Setting = std::optional<uint8_t>;

struct Case {
  const Image* image;
  Entry db, dbx, dbt;
  Setting secure_boot, audit_mode;
  std::string Text() const {
    auto s = [](Setting v) { return v ? std::to_string(*v) : std::string("unreadable"); };
    return image->name + " | db " + db.Text() + " | dbx " + dbx.Text() + " | dbt " + dbt.Text() + " | SecureBoot " +
           s(secure_boot) + " | AuditMode " + s(audit_mode);
  }
};

// Position of `c` on the true chain of `leaf` (0 for the leaf), or nothing.
inline std::optional<size_t> Level(Cert leaf, Cert c) {
  std::optional<Cert> x = leaf;
  for (size_t level = 0; x; ++level, x = TrueIssuer(*x))
    if (*x == c) return level;
  return std::nullopt;
}
// Every certificate below `level` on the chain is at hand, the leaf aside.
inline bool Reachable(Cert leaf, size_t level, const std::set<Cert>& known) {
  std::optional<Cert> x = TrueIssuer(leaf);
  for (size_t l = 1; l < level; ++l, x = TrueIssuer(*x))
    if (!x || !known.count(*x)) return false;
  return true;
}

inline bool Allowed(const Case& c) {
  if (c.audit_mode && *c.audit_mode == 1) return true;
  if (c.secure_boot && *c.secure_boot == 0) return true;
  const Entry &db = c.db, &dbx = c.dbx, &dbt = c.dbt;
  if (dbx.kind == Entry::Digest && dbx.own) return false;
  // A dbx list of the wrong entry size: a dbx that does not parse revokes everything.
  if (dbx.kind == Entry::CertHash && dbx.when == HalfTime) return false;
  for (const Signature& s : c.image->signatures) {
    std::set<Cert> known = s.carried;
    if (db.kind == Entry::X509) known.insert(db.cert);
    if (dbx.kind == Entry::X509 || dbx.kind == Entry::CertHash) {
      std::optional<size_t> level = Level(s.leaf, dbx.cert);
      // An X.509 entry brings its own certificate; a hash names one at hand.
      bool on_chain = level && Reachable(s.leaf, *level, known) &&
                      (dbx.kind == Entry::X509 || *level == 0 || known.count(dbx.cert));
      if (on_chain) {
        if (dbx.kind == Entry::X509) return false;
        bool timed = dbx.when == BeforeStamp || dbx.when == AfterStamp;
        bool stamp_verified = s.stamped && dbt.kind == Entry::X509 && (dbt.cert == Tsa || dbt.cert == Ca);
        if (!timed || !stamp_verified || dbx.when == BeforeStamp) return false;
      }
    }
  }
  if (db.kind == Entry::Digest && db.own && db.alg != Sha1) return true;
  for (const Signature& s : c.image->signatures) {
    if (db.kind != Entry::X509 && db.kind != Entry::CertHash) break;
    if (db.kind == Entry::CertHash && db.when == HalfTime) break;  // never compared
    std::optional<size_t> level = Level(s.leaf, db.cert);
    if (!level || !Reachable(s.leaf, *level, s.carried)) continue;
    if (db.kind == Entry::X509 || s.carried.count(db.cert) || *level == 0) return true;
  }
  return false;
}

// The images, signed in the test by osslsigncode under chains openssl made.
inline std::vector<Image> Images(pki::SignedImages& img) {
  std::set<Cert> viaInt = {Signer, Int};
  return {
      {"unsigned", &img.unsigned_image, {}},
      {"direct sha256", &img.direct, {{Direct, {Direct}}}},
      {"via int sha1", &img.sha1, {{Signer, viaInt}}},
      {"via int sha256", &img.sha256, {{Signer, viaInt}}},
      {"via int sha384", &img.sha384, {{Signer, viaInt}}},
      {"via int sha512", &img.sha512, {{Signer, viaInt}}},
      {"two signatures", &img.two, {{Stranger, {Stranger}}, {Signer, viaInt}}},
      {"time-stamped", &img.stamped, {{Signer, viaInt, true}}},
      {"forged issuer", &img.forged, {{Forged, {Forged, Int}}}},
  };
}

inline std::vector<Entry> DbEntries() {
  return {{},
          {Entry::X509, Ca},
          {Entry::X509, Int},
          {Entry::X509, Signer},
          {Entry::X509, Other},
          {Entry::CertHash, Int, Sha256, AfterStamp},
          {Entry::CertHash, Ca, Sha384, AfterStamp},
          {Entry::CertHash, Signer, Sha512, NoTime},
          {Entry::Digest, Ca, Sha256},
          {Entry::Digest, Ca, Sha384},
          {Entry::Digest, Ca, Sha512, NoTime, false},
          {Entry::Digest, Ca, Sha1}};
}
inline std::vector<Entry> DbxEntries() {
  return {{},
          {Entry::X509, Ca},
          {Entry::X509, Int},
          {Entry::X509, Signer},
          {Entry::X509, Other},
          {Entry::CertHash, Signer, Sha256, NoTime},
          {Entry::CertHash, Signer, Sha256, HalfTime},
          {Entry::CertHash, Int, Sha384, BeforeStamp},
          {Entry::CertHash, Signer, Sha256, AfterStamp},
          {Entry::CertHash, Ca, Sha512, AfterStamp},
          {Entry::CertHash, Ca, Sha256, Epoch},
          {Entry::Digest, Ca, Sha1},
          {Entry::Digest, Ca, Sha256},
          {Entry::Digest, Ca, Sha384},
          {Entry::Digest, Ca, Sha512},
          {Entry::Digest, Ca, Sha256, NoTime, false}};
}
inline std::vector<Entry> DbtEntries() {
  return {{Entry::X509, Tsa}, {}, {Entry::X509, Ca}, {Entry::X509, Other}, {Entry::Digest, Ca, Sha256}};
}

// The matrix: every image with every db and dbx entry, enforcing, the dbt
// entry cycling; then every setting pair over a slice of it. `stride` thins
// the first part for slow runs (1: all of it).
inline std::vector<Case> Matrix(const std::vector<Image>& images, size_t stride = 1) {
  std::vector<Case> out;
  std::vector<Entry> db = DbEntries(), dbx = DbxEntries(), dbt = DbtEntries();
  size_t n = 0;
  for (const Image& im : images)
    for (const Entry& a : db)
      for (const Entry& x : dbx) {
        if (n++ % stride == 0) out.push_back({&im, a, x, dbt[n % dbt.size()], 1, 0});
      }
  std::vector<Setting> settings = {0, 1, 2, std::nullopt};
  for (Setting sb : settings)
    for (Setting am : settings)
      for (size_t i = 0; i < images.size(); i += 3)
        for (size_t k : {0, 1, 3}) out.push_back({&images[i], db[k], dbx[(k * 5) % dbx.size()], dbt[0], sb, am});
  return out;
}

// The signature-list bytes a platform owner would enrol for an entry.
class Lists {
 public:
  explicit Lists(pki::SignedImages& img) : img_(img) {}
  Bytes Of(const Entry& e) {
    using sigdb::SignatureList;
    switch (e.kind) {
      case Entry::None:
        return {};
      case Entry::X509:
        return SignatureList(gEfiCertX509Guid, {Der(e.cert)});
      case Entry::Digest: {
        static const EFI_GUID* kTypes[] = {&gEfiCertSha1Guid, &gEfiCertSha256Guid, &gEfiCertSha384Guid,
                                           &gEfiCertSha512Guid};
        Bytes d = OwnDigest(e.alg);
        if (!e.own) d[0] ^= 0xFF;
        return SignatureList(*kTypes[e.alg], {d});
      }
      case Entry::CertHash: {
        static const EFI_GUID* kTypes[] = {nullptr, &gEfiCertX509Sha256Guid, &gEfiCertX509Sha384Guid,
                                           &gEfiCertX509Sha512Guid};
        Bytes h = TbsHash(e.cert, e.alg);
        Bytes t;
        switch (e.when) {
          case NoTime:
            t = Bytes(16, 0);
            break;
          case HalfTime:
            t = Bytes(8, 0x07);
            break;
          case Epoch:
            t = sigdb::EfiTime(1970, 1, 1);
            break;
          case BeforeStamp:
            t = sigdb::EfiTime(2029, 12, 31);
            break;
          case AfterStamp:
            t = sigdb::EfiTime(2030, 1, 2);
            break;
        }
        return SignatureList(*kTypes[e.alg], {sigdb::Cat({h, t})});
      }
    }
    return {};
  }

 private:
  const Bytes& Der(Cert c) {
    auto it = der_.find(c);
    if (it == der_.end()) it = der_.emplace(c, img_.Der(Name(c))).first;
    return it->second;
  }
  const Bytes& OwnDigest(Alg a) {
    auto it = digest_.find(a);
    if (it == digest_.end())
      it = digest_.emplace(a, imgtest::WitnessDigest(img_.File("a.efi"), AlgName(a)).value_or(Bytes(64, 0))).first;
    return it->second;
  }
  Bytes TbsHash(Cert c, Alg a) {
    return pki::TbsHash(Der(c), a == Sha384 ? EVP_sha384() : a == Sha512 ? EVP_sha512() : EVP_sha256());
  }
  pki::SignedImages& img_;
  std::map<Cert, Bytes> der_;
  std::map<Alg, Bytes> digest_;
};

// How a test starts the driver and enters it: the host build directly, or
// the shipped image under the runner.
struct Driver {
  virtual ~Driver() = default;
  std::function<std::optional<EFI_STATUS>(tb::TestBed&)> start;
  std::function<void(const std::function<void()>&)> step;
};

// A platform with the driver started and ready to decide: the settings
// given (unreadable when empty), the crypto service of that kind installed,
// and the path of a file on an NVMe disk. Every module state is reset around it.
struct Platform {
  support::ModuleStateScope fresh;
  tb::TestBed bed;
  std::unique_ptr<Driver> driver;
  tb::BlockDevices disks;
  std::unique_ptr<tb::CryptoPeer> crypto;
  EFI_SECURITY2_ARCH_PROTOCOL* sec2 = nullptr;
  Bytes path;
  bool started = false;  // false when the driver could not be started (a skip)

  Platform(Setting secure_boot, Setting audit_mode, const std::function<std::unique_ptr<Driver>()>& make,
           tb::CryptoKind kind = tb::CryptoKind::First) {
    driver = make();
    tb::DevicePath disk = tb::DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1);
    disks.Add({.path = disk.Bytes()});
    path = tb::DevicePath(disk)
               .Hd(1, 34, 2048, {7, 0x30DE, 0x4A11, {0x9F, 1, 2, 3, 4, 5, 6, 7}})
               .File(u"\\EFI\\m.efi")
               .Bytes();
    auto set = [&](const std::u16string& name, Setting v) {
      if (v)
        bed.SetVariable(name, gEfiGlobalVariableGuid, {*v});
      else
        bed.FailVariableRead(name, EFI_DEVICE_ERROR);
    };
    set(u"SecureBoot", secure_boot);
    set(u"AuditMode", audit_mode);
    if (!driver->start(bed)) return;
    started = true;
    crypto = tb::InstallCrypto(bed, kind);
    static uint64_t ready = 0;
    driver->step([&] { bed.Install(gImageVerifyReadyProtocolGuid, &ready); });
    driver->step([&] { bed.SignalGroup(gEfiEndOfDxeEventGroupGuid); });
    sec2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(bed.Locate(gEfiSecurity2ArchProtocolGuid));
  }
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The driver started and installed its protocol.
  bool Ready() const { return sec2 != nullptr; }
  // FileAuthentication on a copy of the image (a buffer the core owns).
  EFI_STATUS Decide(const Bytes& image) {
    Bytes buffer = image;
    EFI_STATUS s = EFI_ABORTED;
    driver->step([&] { s = sec2->FileAuthentication(sec2, tb::AsPath(path), buffer.data(), buffer.size(), FALSE); });
    return s;
  }
};

// Runs the cases, one platform per setting pair, and holds each verdict to
// the model; every `failure_stride`-th case is run again once for each pool
// allocation, HashRegions call and SignedDataRequest call it made, that one
// failing alone, and a refused image must stay refused. With a transcript,
// each case adds its verdict and the execution information records its
// decision made (the table emptied before it), for holding one crypto
// service to another.
inline void Check(const std::vector<Case>& cases, const std::function<std::unique_ptr<Driver>()>& make, Lists& lists,
                  size_t failure_stride, tb::CryptoKind kind = tb::CryptoKind::First,
                  std::vector<std::string>* transcript = nullptr) {
  std::map<std::pair<Setting, Setting>, std::vector<const Case*>> groups;
  for (const Case& c : cases) groups[{c.secure_boot, c.audit_mode}].push_back(&c);
  size_t index = 0;
  for (auto& [settings, group] : groups) {
    Platform p(settings.first, settings.second, make, kind);
    if (!p.started) return;
    ASSERT_TRUE(p.Ready());
    tb::TestBed& bed = p.bed;
    tb::CryptoPeer* crypto = p.crypto.get();
    for (const Case* c : group) {
      bed.SetVariable(u"db", gEfiImageSecurityDatabaseGuid, lists.Of(c->db));
      bed.SetVariable(u"dbx", gEfiImageSecurityDatabaseGuid, lists.Of(c->dbx));
      bed.SetVariable(u"dbt", gEfiImageSecurityDatabaseGuid, lists.Of(c->dbt));
      auto decide = [&] { return p.Decide(*c->image->bytes); };
      bool allowed = Allowed(*c);
      size_t hashes = crypto->hash_calls.size(), requests = crypto->requests.size();
      uint64_t allocations = bed.Pool().Attempts();
      // The driver looks the table up each time: with it gone, it starts a new one.
      if (transcript)
        bed.BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(&gEfiImageSecurityDatabaseGuid), nullptr);
      EFI_STATUS verdict = decide();
      EXPECT_EQ(allowed ? EFI_SUCCESS : EFI_ACCESS_DENIED, verdict) << c->Text();
      if (transcript) {
        std::string t = c->Text() + ": " + std::to_string(verdict);
        if (const auto* table = static_cast<const uint8_t*>(bed.ConfigTable(gEfiImageSecurityDatabaseGuid))) {
          size_t size = 8;
          for (uint64_t i = 0, count = sigdb::Rd32(table); i < count; ++i) size += sigdb::Rd32(table + size + 4);
          t += " " + imgtest::Hex(table, size);
        }
        transcript->push_back(t);
      }
      if (index++ % failure_stride != 0 || allowed) continue;
      hashes = crypto->hash_calls.size() - hashes;
      requests = crypto->requests.size() - requests;
      allocations = bed.Pool().Attempts() - allocations;
      for (uint64_t k = 1; k <= allocations; ++k) {
        bed.Pool().FailAt(bed.Pool().Attempts() + k);
        EXPECT_NE(EFI_SUCCESS, decide()) << c->Text() << ": allocation " << k << " fails";
        bed.Pool().NoFailures();
      }
      for (size_t k = 0; k < hashes; ++k) {
        crypto->fail_hash_call = crypto->hash_calls.size() + k;
        EXPECT_NE(EFI_SUCCESS, decide()) << c->Text() << ": HashRegions call " << k << " fails";
        crypto->fail_hash_call.reset();
      }
      for (size_t k = 0; k < requests; ++k) {
        crypto->fail_request_call = crypto->requests.size() + k;
        EXPECT_NE(EFI_SUCCESS, decide()) << c->Text() << ": SignedDataRequest call " << k << " fails";
        crypto->fail_request_call.reset();
      }
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_THAT(bed.Pool().errors, ::testing::IsEmpty());
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace model
