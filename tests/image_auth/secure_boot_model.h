// An independent model of the UEFI Secure Boot decision, written from the
// rules themselves, and a generated, bounded matrix of images, databases and
// settings to hold the driver to it:
//   - Secure Boot off ("SecureBoot" is exactly the one byte 0) allows; audit
//     mode ("AuditMode" is exactly the one byte 1) allows (and records);
//   - a "dbx" that cannot be read, or whose lists do not parse exactly to its
//     end, refuses every image; a malformed "db" only loses allowances;
//   - an image whose hash regions (joined where they follow each other in
//     the file) number more than 27 has no digest and is refused;
//   - dbx beats db: an image digest in dbx, or a dbx certificate or
//     certificate hash on a signature's chain, refuses;
//   - a timed certificate-hash revocation yields only to a time stamp that a
//     dbt certificate verifies, made before the revocation time;
//   - a db X.509 certificate or certificate hash anchors a chain verified by
//     signature; an image digest (SHA-256/384/512) in db allows the image;
//   - nothing else allows.
// The model knows the chains as they were made (who really issued whom), not
// what any certificate claims. It reads signature lists and PE files with its
// own parsers (Decode, HashRegionsOf), written from the same rules.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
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
  // Its own digests by algorithm; null: those of the signed images' unsigned
  // file, which every signature of them covers.
  const std::map<Alg, Bytes>* digests = nullptr;
  bool hashable = true;  // its hash regions number 27 or fewer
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

// A setting's value: its bytes, or unreadable. A setting decides only as
// exactly one byte.
struct Setting {
  std::optional<Bytes> bytes;
  Setting(int v) : bytes(Bytes{static_cast<uint8_t>(v)}) {}  // one byte
  Setting(std::nullopt_t) {}
  Setting(Bytes b) : bytes(std::move(b)) {}
  bool Is(uint8_t v) const { return bytes && *bytes == Bytes{v}; }
  bool operator<(const Setting& o) const { return bytes < o.bytes; }
  bool operator==(const Setting& o) const { return bytes == o.bytes; }
  std::string Text() const {
    if (!bytes) return "unreadable";
    std::string t;
    for (uint8_t b : *bytes) t += (t.empty() ? "" : " ") + std::to_string(b);
    return bytes->size() == 1 ? t : "[" + t + "]";
  }
};

// A list put into "db" or "dbx" beside the case's own entry (ahead of it, or
// behind the lists for Trailing). All but UnknownType make a "dbx" malformed;
// in "db", ShortList and PastEnd end the walk and hide what follows.
enum Fault {
  Clean,
  ShortList,    // SignatureListSize 20
  ShortHeader,  // SignatureListSize below 28 + SignatureHeaderSize
  PastEnd,      // SignatureListSize past the data
  Trailing,     // 12 bytes behind the last list
  WrongSize,    // an EFI_CERT_SHA256 list with SignatureSize 49
  Ragged,       // an EFI_CERT_SHA256 list 5 bytes longer than its one entry
  UnknownType,  // a list of another type, of odd sizes: stepped over
  // An EFI_CERT_X509_SHA384 list of SignatureSize 64 holding the signer's
  // SHA-256 TBS hash and a time: the size of a SHA-256 entry under the
  // SHA-384 type, which a service telling the kind by size would match.
  HashTypeSize,
};
inline const char* FaultName(Fault f) {
  static const char* kNames[] = {"clean",      "short list", "short header", "past end",      "trailing",
                                 "wrong size", "ragged",     "unknown type", "hash type size"};
  return kNames[f];
}
inline bool MakesDbxMalformed(Fault f) { return f != Clean && f != UnknownType; }
inline bool EndsDbWalk(Fault f) { return f == ShortList || f == PastEnd; }

struct Case {
  const Image* image;
  Entry db, dbx, dbt;
  Setting secure_boot, audit_mode;
  Fault fault = Clean;
  bool fault_in_db = false;  // else in "dbx"
  std::string Text() const {
    std::string t = image->name + " | db " + db.Text() + " | dbx " + dbx.Text() + " | dbt " + dbt.Text() +
                    " | SecureBoot " + secure_boot.Text() + " | AuditMode " + audit_mode.Text();
    if (fault != Clean) t += std::string(" | ") + FaultName(fault) + (fault_in_db ? " in db" : " in dbx");
    return t;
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

// What the decision depends on, as the model reads it: the entries each
// database yields (entries of unknown data are None), and the image.
struct Db {
  std::vector<Entry> entries;
  bool unreadable = false;  // a read failure, or a malformed "dbx"
};
struct Facts {
  Db db, dbx, dbt;
  Setting secure_boot = 1, audit_mode = 0;
  std::vector<Signature> signatures;
  std::set<size_t> broken;  // signatures whose signature value does not verify
  bool table_whole = true;  // the certificate table's entries fill it exactly
  bool hashable = true;
};

// A certificate-hash entry with half of its 16-byte revocation time has the
// wrong SignatureSize for its type.
inline bool WellSized(const Entry& e) { return e.kind != Entry::CertHash || e.when != HalfTime; }

inline bool Decide(const Facts& f) {
  if (f.audit_mode.Is(1)) return true;
  if (f.secure_boot.Is(0)) return true;
  if (f.dbx.unreadable || !f.hashable) return false;
  for (const Entry& x : f.dbx.entries)
    if (x.kind == Entry::Digest && x.own) return false;
  std::set<Cert> dbCerts;
  bool stampAnchor = false;
  for (const Entry& e : f.db.entries)
    if (e.kind == Entry::X509) dbCerts.insert(e.cert);
  for (const Entry& e : f.dbt.entries) stampAnchor |= e.kind == Entry::X509 && (e.cert == Tsa || e.cert == Ca);
  for (size_t i = 0; i < f.signatures.size(); ++i) {
    if (f.broken.count(i)) continue;
    const Signature& s = f.signatures[i];
    std::set<Cert> known = s.carried;
    known.insert(dbCerts.begin(), dbCerts.end());
    for (const Entry& x : f.dbx.entries) {
      if (x.kind != Entry::X509 && x.kind != Entry::CertHash) continue;
      std::optional<size_t> level = Level(s.leaf, x.cert);
      // An X.509 entry brings its own certificate; a hash names one at hand.
      bool on_chain =
          level && Reachable(s.leaf, *level, known) && (x.kind == Entry::X509 || *level == 0 || known.count(x.cert));
      if (!on_chain) continue;
      if (x.kind == Entry::X509) return false;
      bool timed = x.when == BeforeStamp || x.when == AfterStamp;
      if (!timed || !(s.stamped && stampAnchor) || x.when == BeforeStamp) return false;
    }
  }
  for (const Entry& e : f.db.entries)
    if (e.kind == Entry::Digest && e.own && e.alg != Sha1) return true;
  if (!f.table_whole) return false;
  for (size_t i = 0; i < f.signatures.size(); ++i) {
    if (f.broken.count(i)) continue;
    const Signature& s = f.signatures[i];
    for (const Entry& e : f.db.entries) {
      if (e.kind != Entry::X509 && e.kind != Entry::CertHash) continue;
      std::optional<size_t> level = Level(s.leaf, e.cert);
      if (!level || !Reachable(s.leaf, *level, s.carried)) continue;
      if (e.kind == Entry::X509 || s.carried.count(e.cert) || *level == 0) return true;
    }
  }
  return false;
}

// The facts of a matrix case, from its entries and fault.
inline Facts FactsOf(const Case& c) {
  Facts f;
  f.secure_boot = c.secure_boot;
  f.audit_mode = c.audit_mode;
  f.signatures = c.image->signatures;
  f.hashable = c.image->hashable;
  auto add = [](Db& d, const Entry& e) {
    if (e.kind != Entry::None) d.entries.push_back(e);
  };
  if (WellSized(c.db) && !(c.fault_in_db && EndsDbWalk(c.fault))) add(f.db, c.db);
  if (WellSized(c.dbx)) {
    add(f.dbx, c.dbx);
  } else {
    f.dbx.unreadable = true;
  }
  if (!c.fault_in_db && MakesDbxMalformed(c.fault)) f.dbx.unreadable = true;
  add(f.dbt, c.dbt);
  return f;
}

inline bool Allowed(const Case& c) { return Decide(FactsOf(c)); }

// Little-endian fields, read apart from the driver's helpers.
inline uint32_t U16(const Bytes& b, size_t o) { return o + 2 <= b.size() ? b[o] | b[o + 1] << 8 : 0; }
inline uint32_t U32(const Bytes& b, size_t o) { return o + 4 <= b.size() ? U16(b, o) | U16(b, o + 2) << 16 : 0; }

// The Authenticode hash regions of a PE file, as (offset, length), those
// that follow each other in the file joined; nothing when the file's tables
// do not allow a digest.
inline std::optional<std::vector<std::pair<size_t, size_t>>> HashRegionsOf(const Bytes& f) {
  if (f.size() < 64) return std::nullopt;
  size_t pe = U16(f, 0) == 0x5A4D ? U32(f, 60) : 0;
  size_t opt = pe + 24;
  if (opt + 2 > f.size()) return std::nullopt;
  uint32_t magic = U16(f, opt);
  if (magic != 0x10B && magic != 0x20B) return std::nullopt;
  bool pe32 = magic == 0x10B;
  size_t rvaCount = U32(f, opt + (pe32 ? 92 : 108)), headers = U32(f, opt + 60);
  size_t certDir = opt + (pe32 ? 128 : 144);
  std::vector<std::pair<size_t, size_t>> raw;  // before joining
  auto add = [&](size_t from, size_t to) {
    if (to <= from) return false;
    raw.emplace_back(from, to - from);
    return true;
  };
  if (!add(0, pe + 88)) return std::nullopt;  // up to CheckSum
  if (rvaCount <= 4) {
    if (!add(pe + 92, headers)) return std::nullopt;
  } else if (!add(pe + 92, certDir) || !add(certDir + 8, headers)) {
    return std::nullopt;
  }
  size_t count = U16(f, pe + 6), table = opt + U16(f, pe + 20);
  if (table + 40 * count > f.size()) return std::nullopt;
  struct Sec {
    size_t at, size;
  };
  std::vector<Sec> secs;
  for (size_t i = 0; i < count; ++i) {
    size_t h = table + 40 * i;
    if (U32(f, h + 16) != 0) secs.push_back({U32(f, h + 20), U32(f, h + 16)});
  }
  std::stable_sort(secs.begin(), secs.end(), [](const Sec& a, const Sec& b) { return a.at < b.at; });
  size_t hashed = headers;
  for (const Sec& s : secs) {
    if (s.at + s.size > f.size()) return std::nullopt;
    raw.emplace_back(s.at, s.size);
    hashed += s.size;
    if (hashed > f.size()) return std::nullopt;
  }
  size_t cert = rvaCount > 4 ? U32(f, certDir + 4) : 0;
  if (f.size() > hashed) {
    if (f.size() < hashed + cert) return std::nullopt;
    if (f.size() > hashed + cert) raw.emplace_back(hashed, f.size() - cert - hashed);
  }
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& r : raw) {
    if (!out.empty() && out.back().first + out.back().second == r.first) {
      out.back().second += r.second;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// The model's Authenticode digest of a file, nothing when it has none.
inline std::optional<Bytes> ModelDigest(const Bytes& f, Alg a, size_t limit = 27) {
  auto regions = HashRegionsOf(f);
  if (!regions || regions->size() > limit) return std::nullopt;
  const EVP_MD* md = a == Sha1 ? EVP_sha1() : a == Sha256 ? EVP_sha256() : a == Sha384 ? EVP_sha384() : EVP_sha512();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (const auto& [at, size] : *regions) ok = ok && EVP_DigestUpdate(ctx, f.data() + at, size) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, h, &n) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return Bytes(h, h + n);
}
inline std::map<Alg, Bytes> ModelDigests(const Bytes& f, size_t limit = 27) {
  std::map<Alg, Bytes> out;
  for (Alg a : {Sha1, Sha256, Sha384, Sha512})
    if (auto d = ModelDigest(f, a, limit)) out[a] = *d;
  return out;
}

// Seconds since 1970 of an EFI_TIME's 16 bytes, 0 when a field is out of
// range (the day is not held to its month's length).
inline uint64_t RevocationSeconds(const uint8_t* t) {
  int64_t y = t[0] | t[1] << 8, m = t[2], d = t[3], hh = t[4], mm = t[5], ss = t[6];
  if (y < 1970 || m < 1 || m > 12 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60) return 0;
  // Days from the civil date (proleptic Gregorian), counted from 1970-01-01.
  int64_t yy = m <= 2 ? y - 1 : y;
  int64_t era = yy / 400, yoe = yy - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468 + (d - 1);
  return static_cast<uint64_t>(days * 86400 + hh * 3600 + mm * 60 + ss);
}

// Images laid out by hand: 30 sections of contiguous raw data, with two
// sections without raw data among them, hashed in three regions (also signed
// through the intermediate); and sections each followed by a gap, 24 of them
// needing 27 regions and 25 needing 28.
struct SectionImages {
  Bytes contiguous, contiguous_signed, gaps27, gaps28;
  std::map<Alg, Bytes> contiguous_digests, signed_digests, gaps27_digests, gaps28_digests;

  static Bytes Contiguous() {
    imgtest::PeSpec s;
    s.sections.assign(32, {});
    s.sections[5].raw_size = 0;
    s.sections[5].virtual_size = 0x80;
    s.sections[17].raw_size = 0;
    s.sections[17].virtual_size = 0x80;
    return imgtest::MakePe(s);
  }
  static Bytes Gapped(uint32_t n) {
    imgtest::PeSpec s;
    s.headers_size = imgtest::AlignUp(s.e_lfanew + 24 + 112 + 8 * s.rva_count + 40 * n, s.file_alignment);
    s.sections.assign(n, {});
    for (uint32_t i = 0; i < n; ++i) s.sections[i].raw_pointer = s.headers_size + i * 0x400;
    return imgtest::MakePe(s);
  }
  static SectionImages& Get(pki::SignedImages& img) {
    static SectionImages* m = [&] {
      auto* x = new SectionImages;
      x->contiguous = Contiguous();
      x->gaps27 = Gapped(24);
      x->gaps28 = Gapped(25);
      support::WriteFile(img.File("s30.efi"), x->contiguous);
      if (img.w.Sign("s30.efi", "s30-signed.efi", "sha256"))
        x->contiguous_signed = support::ReadFile(img.File("s30-signed.efi"));
      // Digests as the regions give them, made apart from the region limit:
      // a db entry that the limit alone refuses.
      auto digests = [](const Bytes& f) { return ModelDigests(f, SIZE_MAX); };
      x->contiguous_digests = digests(x->contiguous);
      x->signed_digests = digests(x->contiguous_signed);
      x->gaps27_digests = digests(x->gaps27);
      x->gaps28_digests = digests(x->gaps28);
      return x;
    }();
    return *m;
  }
};

// The images, signed in the test by osslsigncode under chains openssl made.
inline std::vector<Image> Images(pki::SignedImages& img) {
  std::set<Cert> viaInt = {Signer, Int};
  SectionImages& sec = SectionImages::Get(img);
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
      {"30 sections", &sec.contiguous, {}, &sec.contiguous_digests},
      {"30 sections signed", &sec.contiguous_signed, {{Signer, viaInt}}, &sec.signed_digests},
      {"27 regions", &sec.gaps27, {}, &sec.gaps27_digests},
      {"28 regions", &sec.gaps28, {}, &sec.gaps28_digests, false},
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
  // Only a one-byte 0 turns Secure Boot off, only a one-byte 1 is audit mode:
  // each setting of other lengths beside the values that would decide.
  std::vector<Setting> settings = {0, 1, 2, std::nullopt};
  std::vector<Setting> lengths = {Bytes{0, 1}, Bytes{1, 0}, Bytes{0, 0}, Bytes{1, 1}};
  std::vector<std::pair<Setting, Setting>> pairs;
  for (const Setting& sb : settings)
    for (const Setting& am : settings) pairs.emplace_back(sb, am);
  for (const Setting& odd : lengths)
    for (const Setting& other : {Setting(0), Setting(1), Setting(std::nullopt)}) {
      pairs.emplace_back(odd, other);
      pairs.emplace_back(other, odd);
    }
  for (const auto& [sb, am] : pairs)
    for (size_t i = 0; i < images.size(); i += 3)
      for (size_t k : {0, 1, 3}) out.push_back({&images[i], db[k], dbx[(k * 5) % dbx.size()], dbt[0], sb, am});
  // Each fault in dbx and in db, ahead of (or behind) the case's own entry
  // (the image's digest, an anchor of its chain, or nothing), for the
  // unsigned, via-intermediate SHA-256, time-stamped and 30-section images.
  std::vector<std::pair<Entry, Entry>> around = {
      {{Entry::X509, Ca}, {}},
      {{Entry::X509, Ca}, {Entry::Digest, Ca, Sha256}},
      {{Entry::Digest, Ca, Sha256}, {}},
      {{}, {Entry::Digest, Ca, Sha512}},
      // The root no signature carries, revoked by its hash: the service must
      // find it in db past a list the walk steps over.
      {{Entry::X509, Ca}, {Entry::CertHash, Ca, Sha512, AfterStamp}},
  };
  for (Fault f : {ShortList, ShortHeader, PastEnd, Trailing, WrongSize, Ragged, UnknownType, HashTypeSize})
    for (bool inDb : {false, true})
      for (size_t i : {size_t{0}, size_t{3}, size_t{7}, size_t{9}, size_t{10}})
        for (const auto& [a, x] : around) {
          if (i >= images.size()) continue;
          out.push_back({&images[i], a, x, dbt[0], 1, 0, f, inDb});
        }
  return out;
}

// The signature-list bytes a platform owner would enrol for an entry.
class Lists {
 public:
  explicit Lists(pki::SignedImages& img) : img_(img) {}
  // The bytes of a case's databases: its entry, and its fault where it lies.
  Bytes Db(const Case& c) { return c.fault_in_db ? WithFault(c.fault, Of(c.db, c.image), c.image) : Of(c.db, c.image); }
  Bytes Dbx(const Case& c) {
    return c.fault_in_db ? Of(c.dbx, c.image) : WithFault(c.fault, Of(c.dbx, c.image), c.image);
  }
  Bytes Dbt(const Case& c) { return Of(c.dbt, c.image); }

  // A fault list ahead of `rest`, or behind it for Trailing.
  Bytes WithFault(Fault f, const Bytes& rest, const Image* im) {
    using sigdb::Cat;
    using sigdb::GuidBytes;
    using sigdb::Le32;
    const Bytes other(48, 0x5C);
    switch (f) {
      case Clean:
        return rest;
      case ShortList:
        return Cat({GuidBytes(gEfiCertSha256Guid), Le32(20), Le32(0), Le32(48), rest});
      case ShortHeader:
        return Cat({GuidBytes(gEfiCertSha256Guid), Le32(28 + 48), Le32(64), Le32(48), other, rest});
      case PastEnd:
        return Cat({GuidBytes(gEfiCertSha256Guid), Le32(static_cast<uint32_t>(28 + 48 + rest.size() + 16)), Le32(0),
                    Le32(48), other, rest});
      case Trailing:
        return Cat({rest, Bytes(12, 0xA5)});
      case WrongSize:  // the image's own digest and one byte more: never compared
        return Cat({sigdb::SignatureList(gEfiCertSha256Guid, {Cat({DigestOf(Sha256, im), Bytes{0}})}), rest});
      case Ragged:
        return Cat({GuidBytes(gEfiCertSha256Guid), Le32(28 + 48 + 5), Le32(0), Le32(48), other, Bytes(5, 0), rest});
      case HashTypeSize:
        return Cat(
            {sigdb::SignatureList(gEfiCertX509Sha384Guid, {Cat({TbsHash(Signer, Sha256), sigdb::EfiTime(2030, 1, 2)})}),
             rest});
      case UnknownType: {
        const EFI_GUID kType = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
        return Cat({GuidBytes(kType), Le32(28 + 10), Le32(0), Le32(7), Bytes(10, 0x33), rest});
      }
    }
    return rest;
  }

  // The model's own reading of a database's bytes: "dbx" (strict) counts
  // as unreadable unless its lists parse exactly to its end; "db" and "dbt"
  // step over or stop at what they cannot use. Entries are named from the
  // certificates, their TBS hashes and the image's digests.
  model::Db Decode(const Bytes& d, bool strict, const std::map<Alg, Bytes>& digests) {
    model::Db out;
    for (size_t at = 0; at < d.size();) {
      size_t rest = d.size() - at;
      uint64_t listSize = U32(d, at + 16), header = U32(d, at + 20), size = U32(d, at + 24);
      // A list below 28 bytes, or past the data, ends the walk.
      if (rest < 28 || listSize < 28 || listSize > rest) {
        out.unreadable = strict;
        break;
      }
      const ListType* t = nullptr;
      for (const ListType& k : kTypes)
        if (std::memcmp(d.data() + at, k.guid, 16) == 0) t = &k;
      bool framed = listSize >= 28 + header;
      bool fits = t != nullptr && (t->size ? size == t->size : size > 16);
      bool whole = framed && fits && (listSize - 28 - header) % size == 0;
      if (strict && (!framed || (t != nullptr && !whole))) {
        out.unreadable = true;
        break;
      }
      if (framed && fits) {
        for (uint64_t e = at + 28 + header; e + size <= at + listSize; e += size) {
          Bytes data(d.begin() + static_cast<long>(e + 16), d.begin() + static_cast<long>(e + size));
          out.entries.push_back(Classify(*t, data, digests));
        }
      }
      at += listSize;
    }
    return out;
  }
  // The model's own digests of a matrix image.
  std::map<Alg, Bytes> Digests(const Image* im) {
    std::map<Alg, Bytes> out;
    for (Alg a : {Sha1, Sha256, Sha384, Sha512}) out[a] = DigestOf(a, im);
    return out;
  }

  Bytes Of(const Entry& e, const Image* im = nullptr) {
    using sigdb::SignatureList;
    switch (e.kind) {
      case Entry::None:
        return {};
      case Entry::X509:
        return SignatureList(gEfiCertX509Guid, {Der(e.cert)});
      case Entry::Digest: {
        static const EFI_GUID* kTypes[] = {&gEfiCertSha1Guid, &gEfiCertSha256Guid, &gEfiCertSha384Guid,
                                           &gEfiCertSha512Guid};
        Bytes d = DigestOf(e.alg, im);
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

  // A certificate's DER, and the hash of its TBSCertificate.
  const Bytes& Der(Cert c) {
    auto it = der_.find(c);
    if (it == der_.end()) it = der_.emplace(c, img_.Der(Name(c))).first;
    return it->second;
  }
  const Bytes& TbsHash(Cert c, Alg a) {
    auto it = tbs_.find({c, a});
    if (it == tbs_.end()) it = tbs_.emplace(std::pair{c, a}, MakeTbsHash(c, a)).first;
    return it->second;
  }

 private:
  struct ListType {
    const EFI_GUID* guid;
    Entry::Kind kind;
    Alg alg;
    uint32_t size;  // the exact SignatureSize; 0: certificates, of more than 16
  };
  static constexpr ListType kTypes[] = {
      {&gEfiCertX509Guid, Entry::X509, Sha256, 0},
      {&gEfiCertSha1Guid, Entry::Digest, Sha1, 16 + 20},
      {&gEfiCertSha256Guid, Entry::Digest, Sha256, 16 + 32},
      {&gEfiCertSha384Guid, Entry::Digest, Sha384, 16 + 48},
      {&gEfiCertSha512Guid, Entry::Digest, Sha512, 16 + 64},
      {&gEfiCertX509Sha256Guid, Entry::CertHash, Sha256, 16 + 32 + 16},
      {&gEfiCertX509Sha384Guid, Entry::CertHash, Sha384, 16 + 48 + 16},
      {&gEfiCertX509Sha512Guid, Entry::CertHash, Sha512, 16 + 64 + 16},
  };
  Entry Classify(const ListType& t, const Bytes& data, const std::map<Alg, Bytes>& digests) {
    Entry e;
    switch (t.kind) {
      case Entry::X509:
        for (Cert c : kCerts)
          if (data == Der(c)) return {Entry::X509, c};
        return e;
      case Entry::Digest: {
        auto it = digests.find(t.alg);
        return {Entry::Digest, Ca, t.alg, NoTime, it != digests.end() && data == it->second};
      }
      case Entry::CertHash: {
        size_t h = data.size() - 16;
        for (Cert c : kCerts) {
          if (!std::equal(data.begin(), data.begin() + static_cast<long>(h), TbsHash(c, t.alg).begin())) continue;
          uint64_t when = RevocationSeconds(data.data() + h);
          return {Entry::CertHash, c, t.alg,
                  when == 0                                      ? Epoch
                  : when <= static_cast<uint64_t>(pki::kTsaTime) ? BeforeStamp
                                                                 : AfterStamp};
        }
        return e;
      }
      case Entry::None:
        break;
    }
    return e;
  }
  static constexpr Cert kCerts[] = {Ca, Int, Signer, Direct, Tsa, Other, Stranger, Forged};
  const Bytes& DigestOf(Alg a, const Image* im) {
    if (im != nullptr && im->digests != nullptr) {
      auto it = im->digests->find(a);
      static const Bytes kNone(64, 0);
      return it != im->digests->end() ? it->second : kNone;
    }
    return OwnDigest(a);
  }
  const Bytes& OwnDigest(Alg a) {
    auto it = digest_.find(a);
    if (it == digest_.end())
      it = digest_.emplace(a, imgtest::WitnessDigest(img_.File("a.efi"), AlgName(a)).value_or(Bytes(64, 0))).first;
    return it->second;
  }
  Bytes MakeTbsHash(Cert c, Alg a) {
    return pki::TbsHash(Der(c), a == Sha384 ? EVP_sha384() : a == Sha512 ? EVP_sha512() : EVP_sha256());
  }
  pki::SignedImages& img_;
  std::map<Cert, Bytes> der_;
  std::map<Alg, Bytes> digest_;
  std::map<std::pair<Cert, Alg>, Bytes> tbs_;
};

// How a test starts the driver and enters it: the host build directly, or
// the shipped image under the runner.
struct Driver {
  virtual ~Driver() = default;
  std::function<std::optional<EFI_STATUS>(tb::TestBed&)> start;
  std::function<void(const std::function<void()>&)> step;
};

// The host build, started and entered directly.
inline std::unique_ptr<Driver> HostDriver() {
  auto d = std::make_unique<Driver>();
  d->start = [](tb::TestBed& bed) -> std::optional<EFI_STATUS> {
    return ImageAuthEntryPoint(bed.ImageHandle(), bed.SystemTable());
  };
  d->step = [](const std::function<void()>& action) { action(); };
  return d;
}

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
    auto set = [&](const std::u16string& name, const Setting& v) {
      if (v.bytes)
        bed.SetVariable(name, gEfiGlobalVariableGuid, *v.bytes);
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
      bed.SetVariable(u"db", gEfiImageSecurityDatabaseGuid, lists.Db(*c));
      bed.SetVariable(u"dbx", gEfiImageSecurityDatabaseGuid, lists.Dbx(*c));
      bed.SetVariable(u"dbt", gEfiImageSecurityDatabaseGuid, lists.Dbt(*c));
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
