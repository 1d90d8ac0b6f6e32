/*
 * Works out why the security driver answered as it did from the trace of one call, and says so
 * when the trace does not bear the answer out. ExplainVerdict first settles the cases without a
 * Secure Boot check, then hands the crypto traffic to SecureBootReader, which replays it in order
 * against the parsed db, dbx and dbt. The reader's Finding holds the status the evidence leads to,
 * the words for it and the record action to expect. ExplainVerdict compares these with the
 * driver's status and last record.
 */
#include "tools/sim/verdict_reason.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>

#include "lib/base/mem.h"
#include "platform/crypto_service.h"
#include "testbed/core/testbed.h"
#include "tools/common/pe_explain.h"
#include "tools/common/report.h"
#include "tools/common/siglist_file.h"
#include "tools/sim/names.h"
#include "uefi/image_execution_info.h"
#include "uefi/image_security.h"
#include "uefi/signature_list.h"

namespace sim {

namespace {

using tb::CryptoService;

// The four digests by the crypto interface's index.
struct Algorithm {
  const char* name;
  size_t length;
  // The hash GUID names the algorithm in a hash call; the list GUID is the type of the db and dbx
  // lists that hold such image digests.
  const EFI_GUID* hash;
  const EFI_GUID* list;
};
// The order carries meaning: a request's digest_index, the digests array in Read and the SHA-1
// exception at index 0 all count on it.
constexpr Algorithm kAlgorithms[4] = {
    {"SHA-1", 20, &gEfiHashAlgorithmSha1Guid, &gEfiCertSha1Guid},
    {"SHA-256", 32, &gEfiHashAlgorithmSha256Guid, &gEfiCertSha256Guid},
    {"SHA-384", 48, &gEfiHashAlgorithmSha384Guid, &gEfiCertSha384Guid},
    {"SHA-512", 64, &gEfiHashAlgorithmSha512Guid, &gEfiCertSha512Guid},
};
std::optional<size_t> AlgorithmOfHash(const EFI_GUID& g) {
  for (size_t i = 0; i < 4; ++i)
    if (g == *kAlgorithms[i].hash) return i;
  return std::nullopt;
}

// Certificate-hash list types and the hash each carries ahead of its time.
const EVP_MD* CertHashDigest(const EFI_GUID& type, size_t* length) {
  // The comma operator sets *length before the digest is returned. For another type *length stays
  // untouched, so callers start it at 0.
  if (type == gEfiCertX509Sha256Guid) return *length = 32, EVP_sha256();
  if (type == gEfiCertX509Sha384Guid) return *length = 48, EVP_sha384();
  if (type == gEfiCertX509Sha512Guid) return *length = 64, EVP_sha512();
  return nullptr;
}

// The certificate of Known that a certificate-hash entry names, if any.
std::optional<tb::Der> HashedCertificate(const DatabaseEntry& e, const std::vector<tb::Der>& known) {
  size_t length = 0;
  const EVP_MD* md = CertHashDigest(e.type, &length);
  if (md == nullptr || e.data.size() < length) return std::nullopt;
  // The hash covers the certificate's to-be-signed part. An entry may go on with a revocation
  // time, so just its first length bytes are compared.
  for (const tb::Der& c : known) {
    std::vector<uint8_t> h = tb::TbsHash(c, md);
    if (h.size() == length && std::equal(h.begin(), h.end(), e.data.begin())) return c;
  }
  return std::nullopt;
}

std::string Seconds(uint64_t s) {
  time_t t = static_cast<time_t>(s);
  struct tm tm {};
  // 253402300799 is the last second of the year 9999; a later time is printed as a plain number of
  // seconds.
  if (s > 253402300799 || gmtime_r(&t, &tm) == nullptr) return std::to_string(s) + " s";
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

// A certificate-hash entry's TimeOfRevocation in seconds since 1970 (UTC),
// by the firmware's rule: 0, revoked at any time, when the entry is too
// short to hold it or a field is out of range.
uint64_t RevocationTime(const DatabaseEntry& e, size_t hash_length, std::string* text) {
  // The time takes 16 bytes after the hash, so a SHA-256 entry needs at least 48 bytes of data to
  // have one.
  if (e.data.size() < hash_length + 16) return 0;
  const uint8_t* t = e.data.data() + hash_length;
  uint32_t year = ReadLe16(t), month = t[2], day = t[3], hour = t[4], minute = t[5], second = t[6];
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return 0;
  struct tm tm {};
  tm.tm_year = static_cast<int>(year) - 1900;
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  // A second of 60 is carried over: 12:00:60 counts as 12:01:00, while the text keeps the 60.
  time_t s = timegm(&tm);
  // 1970-01-01 00:00:00 itself gives 0 and so reads as revoked at any time; the text is left unset
  // for it.
  if (s <= 0) return 0;
  char b[40];
  snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", year, month, day, hour, minute, second);
  *text = b;
  return static_cast<uint64_t>(s);
}

// The list type and the whole data must both agree, so a digest cannot match an entry of another
// algorithm. Label is set on a hit alone.
bool Contains(const std::vector<DatabaseEntry>& entries, const std::vector<uint8_t>& digest, const EFI_GUID& type,
              std::string* label) {
  for (const DatabaseEntry& e : entries) {
    if (e.type == type && e.data == digest) {
      *label = e.label;
      return true;
    }
  }
  return false;
}

// Where a database the driver read stops parsing, if it does.
std::optional<tools::SigListFault> ListFault(const VariableAnswer& v) {
  // A variable that could not be read has no bytes to parse; Read deals with a failed dbx read
  // separately.
  if (EFI_ERROR(v.status)) return std::nullopt;
  return tools::SignatureListFault(v.data);
}

// What a malformed "db" or "dbt" costs: the firmware reads no allowance, or
// no time stamp, from what does not parse; empty when both parse.
std::string LostToMalformedLists(const CallTrace& t) {
  std::string out;
  // dbx is left out because its fault refuses the image, which Read handles; a fault in these two
  // merely takes evidence away.
  const std::pair<const char*, const VariableAnswer*> lists[] = {{"db", &t.db}, {"dbt", &t.dbt}};
  for (const auto& [name, answer] : lists) {
    std::optional<tools::SigListFault> fault = ListFault(*answer);
    if (!fault) continue;
    out += std::string(out.empty() ? "" : "; ") + name + " is malformed at offset " + tools::Hex(fault->offset) + ": " +
           fault->what + " (the firmware takes no " + (name == std::string("db") ? "allowance" : "time stamp") +
           " from what does not parse)";
  }
  return out;
}

// The tool's words for a refusal or an allowing that the driver's status
// does not bear out.
std::string Unexplained(EFI_STATUS status, const std::string& why) {
  return "unexplained: the driver answered " + StatusName(status) + ", " + why;
}

// One PKCS#7 signature as its calls show it.
struct Signature {
  const uint8_t* data;
  size_t size;
  std::string where;  // "signature at 0x12E0"
  std::vector<tb::Der> chain;
  // Index into kAlgorithms; stays empty for a signature that was skipped.
  std::optional<size_t> algorithm;
  std::string note;  // why it did not count, for a refusal
  bool allowed = false;
  std::string signer;  // the subject of chain[0]
};

// What the calls of one Secure Boot check lead to.
struct Finding {
  EFI_STATUS expect = EFI_ACCESS_DENIED;  // the status the observations lead to
  std::string why;
  std::optional<uint32_t> record;  // the action a new refusal record must carry
  bool odd = false;                // the observations themselves cannot be
};

// Replays the crypto traffic of one call. Read changes the members as it goes, so an object serves
// for a single Read, and the trace it refers to must outlive it.
class SecureBootReader {
 public:
  explicit SecureBootReader(const CallTrace& t)
      : t_(t),
        db_(DatabaseEntries("db", t.db.data)),
        dbx_(DatabaseEntries("dbx", t.dbx.data)),
        dbt_(DatabaseEntries("dbt", t.dbt.data)) {
    for (const DatabaseEntry& e : db_)
      if (e.type == gEfiCertX509Guid) anchors_.push_back(e.data);
  }

  Finding Read(bool audit);

 private:
  Signature& SignatureOf(const uint8_t* data, size_t size);
  // The first cause stands. The malformed-dbx case in Read assigns revoked_ directly, because it
  // has to replace a cause found earlier.
  void Revoke(const std::string& why) {
    if (revoked_.empty()) revoked_ = why;
  }
  void CloseTimedRevocation();
  // True when the digest the driver made for the signature's algorithm is
  // not the one the signature signed: a changed image, not an unknown signer.
  bool DigestDiffers(const Signature& s, const std::optional<size_t> (&digests)[4]) const;
  void Dbx(const CryptoService::RequestCall& r, Signature& s);
  // The certificates an entry's hash could stand for: the signature's own chain first, then the
  // full certificates in db, which a signature need not carry.
  std::vector<tb::Der> Known(const Signature& s) const {
    std::vector<tb::Der> k = s.chain;
    k.insert(k.end(), anchors_.begin(), anchors_.end());
    return k;
  }

  const CallTrace& t_;
  std::vector<DatabaseEntry> db_, dbx_, dbt_;
  std::vector<tb::Der> anchors_;
  std::deque<Signature> signatures_;  // stays in place as it grows
  // Each is empty until it happens. Read ranks them in this order: a failure over a revocation, a
  // revocation over an allowance.
  std::string failed_, revoked_, allowed_;
  // A certificate-hash revocation waiting for the dbt look-up it caused.
  struct Timed {
    Signature* signature;
    std::string text;  // what it revokes, as the reason says it
    uint64_t at;
    std::string at_text;
  };
  std::optional<Timed> timed_;
  // What dbt gave during the current signature's dbx look-up.
  const Signature* dbt_for_ = nullptr;
  // Once dbt was asked for this signature, a further timed match can be closed at once with the
  // stamp already known.
  bool dbt_asked_ = false;
  std::optional<uint64_t> stamp_;
  std::string stamp_by_;
};

// Keeps one Signature per data address, so that later requests about it add to the same object.
// The first request decodes the chain and works out the place in the image.
Signature& SecureBootReader::SignatureOf(const uint8_t* data, size_t size) {
  for (Signature& s : signatures_)
    if (s.data == data) return s;
  std::shared_ptr<tb::DecodedSignedData> decoded = DecodingOf(t_.requests, data, size);
  Signature s{data, size, "signature", tb::SignerChainCertificates(*decoded), std::nullopt, "", false};
  if (!decoded->Chain().empty()) s.signer = Subject(decoded->Chain()[0]);
  const uint8_t* base = t_.image.data();
  // Data outside the image, or too near its start to have a header before it, keeps the plain name
  // "signature".
  if (data >= base + 8 && data <= base + t_.image.size()) {
    // The WIN_CERTIFICATE's header: 8 bytes, or 24 with the PKCS#7 GUID.
    uint64_t at = static_cast<uint64_t>(data - base) - 8;
    // With data at 0x12F8, at is first 0x12F0. If the header 16 bytes earlier has type 0x0EF1
    // (WIN_CERT_TYPE_EFI_GUID) and the PKCS#7 GUID fills 0x12E8 to 0x12F8, the certificate starts
    // at 0x12E0. Requiring at least 16 keeps the look back inside the image.
    if (at >= 16 && ReadLe16(base + at - 16 + 6) == 0x0EF1 &&
        std::equal(base + at - 8, base + at + 8, reinterpret_cast<const uint8_t*>(&gEfiCertTypePkcs7Guid)))
      at -= 16;
    s.where = "signature at " + tools::Hex(at);
  }
  signatures_.push_back(std::move(s));
  return signatures_.back();
}

// Settles a waiting revocation once its dbt look-ups are over; without one waiting it does
// nothing.
void SecureBootReader::CloseTimedRevocation() {
  if (!timed_) return;
  Timed t = *timed_;
  timed_.reset();
  // For a revocation at 2000, a stamp of 1999 clears the match, while a stamp of 2000, or none,
  // leaves it revoked.
  if (stamp_ && *stamp_ < t.at) return;  // time-stamped before the revocation: it does not count
  Revoke(t.text + ", revoked at " + t.at_text +
         (stamp_ ? ", time stamp " + Seconds(*stamp_) + " (" + stamp_by_ + ")" : ", no time stamp that dbt verifies"));
}

bool SecureBootReader::DigestDiffers(const Signature& s, const std::optional<size_t> (&digests)[4]) const {
  // False also when it cannot be told: no algorithm known, no digest made, or a signature that
  // does not parse. The caller then words the refusal as an unknown signer.
  if (!s.algorithm || *s.algorithm >= 4 || !digests[*s.algorithm]) return false;
  tb::Pkcs7Ptr p7 = tb::ParseSignedData(s.data, s.size);
  std::optional<tb::AuthenticodeContent> content = p7 ? tb::ReadAuthenticodeContent(p7.get()) : std::nullopt;
  return content && content->digest != t_.hashes[*digests[*s.algorithm]].digest;
}

// Turns one dbx look-up into a revocation, a waiting revocation or nothing. An undecided answer
// revokes, as the match cannot be ruled out.
void SecureBootReader::Dbx(const CryptoService::RequestCall& r, Signature& s) {
  const DatabaseEntry* e = RequestedEntry(dbx_, r);
  std::string entry = e != nullptr ? EntryText(*e, Known(s)) : "an entry dbx does not hold";
  if (EFI_ERROR(r.status) && !CryptoUndecided(r.status)) return;  // the service's "no match"
  if (EFI_ERROR(r.status)) {
    Revoke(s.where + ": the crypto service could not decide " + entry + " (" + StatusName(r.status) +
           "), which revokes");
    return;
  }
  // The service reported a match, but the certificate fits none of the entries parsed here, so
  // there is none to name.
  if (e == nullptr) {
    Revoke(s.where + ": a dbx entry matched");
    return;
  }
  // Which of its chain the entry names.
  std::optional<tb::Der> cert;
  // A hash entry must be compared with the known certificates to learn which one it means; a full
  // certificate entry is that certificate itself.
  size_t hash_length = 0;
  bool hash = CertHashDigest(e->type, &hash_length) != nullptr;
  if (hash)
    cert = HashedCertificate(*e, Known(s));
  else
    cert = e->data;
  // chain[0] is the signer. A match on another certificate, or on one that could not be
  // identified, is called a chain certificate.
  std::string who = s.chain.empty() ? "certificate" : cert && *cert == s.chain[0] ? "signer" : "chain certificate";
  std::string text = s.where + ": " + who + " in " + entry;
  // A full certificate entry holds no revocation time, so a time stamp cannot clear it.
  if (!hash) {
    Revoke(text);
    return;
  }
  std::string at_text;
  uint64_t at = RevocationTime(*e, hash_length, &at_text);
  if (at == 0) {
    Revoke(text + ", revoked at any time (no valid revocation time)");
    return;
  }
  if (dbt_for_ != &s) {  // dbt is read once per dbx look-up of a signature
    dbt_for_ = &s;
    dbt_asked_ = false;
    stamp_.reset();
  }
  // Left open because the dbt look-ups come later in the log; the next request of another kind
  // closes it. If dbt was asked earlier for this signature, it closes now.
  timed_ = Timed{&s, text, at, at_text};
  if (dbt_asked_) CloseTimedRevocation();
}

// Replays the calls to learn what failed, revoked or allowed, then adds what no request shows: the
// state of dbx, a faulty certificate table and the digest look-ups. The ranking at the end picks
// the one cause to report.
Finding SecureBootReader::Read(bool audit) {
  // Requests and hashes in the order the driver made them.
  struct Call {
    uint64_t order;
    // One of the two pointers is set; index is the hash's place in t_.hashes and means nothing for
    // a request.
    const CryptoService::RequestCall* request;
    const CryptoService::HashCall* hash;
    size_t index;
  };
  // The two logs are merged by their order numbers, because a hash that is missing between two
  // requests is itself evidence.
  std::vector<Call> calls;
  for (const auto& r : t_.requests) calls.push_back({r.order, &r, nullptr, 0});
  for (size_t i = 0; i < t_.hashes.size(); ++i) calls.push_back({t_.hashes[i].order, nullptr, &t_.hashes[i], i});
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.order < b.order; });

  // For each algorithm, the index in t_.hashes of the digest made, or empty.
  std::optional<size_t> digests[4];
  std::optional<std::pair<Signature*, size_t>> awaiting;  // a signature's digest not yet made
  // Runs when another request, or the end of the log, comes while a digest is still awaited: the
  // hash due in between was never made, and the driver refuses for that. PeDigestFault may add
  // why.
  auto digest_missing = [&]() {
    if (!awaiting || !failed_.empty()) return;
    std::optional<std::string> why = tools::PeDigestFault(t_.image);
    failed_ = "the " + std::string(kAlgorithms[awaiting->second].name) + " digest for the " + awaiting->first->where +
              " could not be computed, which refuses" + (why ? ": " + *why : "");
    awaiting.reset();
  };
  for (const Call& c : calls) {
    // A failure refuses the image, so later calls cannot change the finding.
    if (!failed_.empty()) break;
    if (c.hash != nullptr) {
      std::optional<size_t> a = AlgorithmOfHash(c.hash->algorithm);
      if (!a) continue;
      if (EFI_ERROR(c.hash->status)) {
        failed_ = "the " + std::string(kAlgorithms[*a].name) + " digest could not be computed (the crypto service " +
                  "answered " + StatusName(c.hash->status) + "), which refuses";
        break;
      }
      digests[*a] = c.index;
      if (awaiting && awaiting->second == *a) awaiting.reset();
      continue;
    }
    const CryptoService::RequestCall& r = *c.request;
    // Several dbt look-ups may follow one timed dbx match; any other request shows that they are
    // over.
    if (r.code != CRYPTO_REQ_MATCH_DBT) CloseTimedRevocation();
    // These requests judge nothing, so they must not be taken as the step after a digest that is
    // still awaited.
    if (r.code == CRYPTO_REQ_RELEASE || r.code == CRYPTO_REQ_FAILED_CERTS || r.code == CRYPTO_REQ_VERDICT_CERTS) {
      continue;
    }
    digest_missing();
    if (!failed_.empty()) break;
    Signature& s = SignatureOf(r.signed_data, r.signed_data_size);
    switch (r.code) {
      case CRYPTO_REQ_DIGEST_ALGORITHM:
        // The two kinds of error differ in effect: an unreadable signature is skipped and the
        // check goes on, while an undecided answer refuses the image.
        if (EFI_ERROR(r.status) && !CryptoUndecided(r.status)) {
          s.note = s.where + ": not an Authenticode signature the service can read, skipped";
        } else if (EFI_ERROR(r.status)) {
          failed_ = s.where + ": the crypto service could not tell its digest algorithm (" + StatusName(r.status) +
                    "), which refuses";
        } else if (!r.digest_index || *r.digest_index > 3) {
          s.note = s.where + ": its digest algorithm is not one of SHA-1/256/384/512, skipped";
        } else {
          s.algorithm = *r.digest_index;
          // The driver makes each digest once per image; a later signature
          // of the same algorithm uses the one made.
          if (!digests[*r.digest_index]) awaiting = std::pair{&s, *r.digest_index};
        }
        break;
      case CRYPTO_REQ_MATCH_DBX:
        Dbx(r, s);
        break;
      case CRYPTO_REQ_MATCH_DBT:
        if (!timed_ || timed_->signature != &s) {
          // A dbt look-up nothing in dbx called for.
          return {t_.status, "a dbt look-up came without a timed dbx match", std::nullopt, true};
        }
        dbt_asked_ = true;
        // The first stamp that verifies is kept. The request's data_size serves as its time, in
        // the same seconds as the revocation time.
        if (!EFI_ERROR(r.status) && !stamp_) {
          stamp_ = r.data_size.value_or(0);
          const DatabaseEntry* e = RequestedEntry(dbt_, r);
          stamp_by_ = "verified by " + (e != nullptr ? EntryText(*e, Known(s)) : std::string("dbt"));
        }
        break;
      case CRYPTO_REQ_MATCH_DB:
        if (!EFI_ERROR(r.status) && allowed_.empty()) {
          const DatabaseEntry* e = RequestedEntry(db_, r);
          allowed_ = s.where + " verified by " + (e != nullptr ? EntryText(*e, Known(s)) : std::string("db"));
          s.allowed = true;
        }
        break;
      default:
        break;
    }
  }
  // The log can end with a revocation or a digest still pending, and no later request would settle
  // them.
  CloseTimedRevocation();
  digest_missing();

  // No digest made at all, of an image whose digest cannot be made: the
  // driver refused without asking the service (and records nothing).
  bool made = false;
  for (const std::optional<size_t>& d : digests) made = made || d.has_value();
  if (failed_.empty() && !made && EFI_ERROR(t_.status)) {
    if (std::optional<std::string> why = tools::PeDigestFault(t_.image))
      failed_ = "a digest could not be computed, which refuses: " + *why;
  }

  // A dbx that does not exist revokes nothing; a read that fails in another way refuses the image.
  bool dbx_unreadable = EFI_ERROR(t_.dbx.status) && t_.dbx.status != EFI_NOT_FOUND;
  // A dbx that does not parse may hide any revocation behind its fault: it
  // counts as one that cannot be read, whatever else matched. Such a
  // refusal names no entry, so its record may carry either action.
  std::optional<tools::SigListFault> dbx_fault = ListFault(t_.dbx);
  bool dbx_void = failed_.empty() && (dbx_unreadable || dbx_fault);
  if (failed_.empty() && dbx_unreadable)
    Revoke("dbx cannot be read (" + StatusName(t_.dbx.status) + "), which forbids every image");
  if (failed_.empty() && dbx_fault)
    revoked_ = "dbx is malformed at offset " + tools::Hex(dbx_fault->offset) + ": " + dbx_fault->what +
               "; the firmware refuses every image while its dbx does not parse";

  // The digest look-ups run unless a signature already decided: dbx first
  // for every digest made, then db while nothing allowed the image. SHA-1
  // digests only ever revoke.
  // A malformed table voids what its signatures gave.
  std::string table_fault = tools::CertificateTableFault(t_.image).value_or("");
  // An allowance alone is voided: a revocation from the same signatures stands, and a digest in db
  // can still allow the image below.
  bool voided = !allowed_.empty() && !table_fault.empty();
  if (voided) allowed_.clear();
  std::string by_digest;
  if (failed_.empty() && (revoked_.empty() || audit)) {
    for (size_t a = 0; a < 4; ++a) {
      if (!digests[a]) continue;
      const std::vector<uint8_t>& d = t_.hashes[*digests[a]].digest;
      std::string label;
      // dbx is tested before db, so a SHA-256 digest found in both is revoked; revoked_ also
      // outranks by_digest in the ranking below.
      if (Contains(dbx_, d, *kAlgorithms[a].list, &label)) {
        Revoke(std::string(kAlgorithms[a].name) + " digest in " + label);
        if (!audit) break;
      } else if (a != 0 && allowed_.empty() && by_digest.empty() && Contains(db_, d, *kAlgorithms[a].list, &label)) {
        by_digest = std::string(kAlgorithms[a].name) + " digest in " + label;
      }
    }
  }

  // Failure, revocation, signature, digest, and otherwise a refusal: the first that applies
  // decides. An allowed image carries no record action, as there is no refusal record to check.
  Finding f;
  if (!failed_.empty()) {
    f = {EFI_ACCESS_DENIED, failed_, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED};
  } else if (!revoked_.empty()) {
    f = {EFI_ACCESS_DENIED, revoked_,
         dbx_void ? std::nullopt : std::optional<uint32_t>(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND)};
  } else if (!allowed_.empty()) {
    f = {EFI_SUCCESS, allowed_, std::nullopt};
  } else if (!by_digest.empty()) {
    f = {EFI_SUCCESS, by_digest, std::nullopt};
  } else {
    std::string detail;
    if (voided) {
      detail = table_fault + ", which voids what its signatures gave";
    } else {
      for (const Signature& s : signatures_) {
        // A note from the replay goes first, then a digest mismatch; an unknown signer is what
        // remains.
        std::string note = s.note;
        if (note.empty() && DigestDiffers(s, digests))
          note = s.where + ": the image's " + kAlgorithms[*s.algorithm].name +
                 " digest does not match the one its signature carries";
        if (note.empty())
          note = s.where + ": no db entry vouches for its signer" + (s.chain.empty() ? std::string() : " " + s.signer);
        detail += (detail.empty() ? "" : "; ") + note;
      }
      if (!table_fault.empty()) detail += (detail.empty() ? "" : "; ") + table_fault;
      // Nothing noted means that no signature was met in the requests, so the reason tells an
      // image with a certificate table from an unsigned one.
      if (detail.empty())
        detail = tools::HasCertificateTable(t_.image) ? "no PKCS#7 signature in its certificate table" : "unsigned";
    }
    f = {EFI_ACCESS_DENIED, "no valid signature and no digest in db (" + detail + ")",
         EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED};
  }
  return f;
}

}  // namespace

// A value of any length but one byte counts as no answer, so a 2-byte SecureBoot is treated like a
// missing one.
std::optional<uint8_t> VariableAnswer::First() const {
  if (EFI_ERROR(status) || data.size() != 1) return std::nullopt;
  return data[0];
}

// Walks the signature lists and stops at the first that does not fit, keeping the entries before
// it. A list with an unusable entry size is passed over but still numbered, so labels keep to the
// real positions.
std::vector<DatabaseEntry> DatabaseEntries(const std::string& variable, const std::vector<uint8_t>& lists) {
  std::vector<DatabaseEntry> out;
  uint64_t at = 0;
  // 28 bytes is a list's header: a 16-byte type and three 32-bit sizes. At never passes
  // lists.size(), so the unsigned subtraction cannot wrap.
  for (int list = 0; lists.size() - at >= 28; ++list) {
    const uint8_t* p = lists.data() + at;
    uint64_t size = ReadLe32(p + 16), header = ReadLe32(p + 20), entry = ReadLe32(p + 24);
    if (size < 28 || size > lists.size() - at) break;
    EFI_GUID type;
    std::copy(p, p + 16, reinterpret_cast<uint8_t*>(&type));
    // An entry begins with its 16-byte owner GUID, so a smaller size cannot be valid, and a size
    // of 0 would loop forever.
    if (entry >= 16 && 28 + header <= size) {
      uint64_t n = 0;
      // For a SHA-256 list of size 124 with no extra header and entries of 48 bytes, entries start
      // at 28 and 76, each with 32 bytes of data after the owner; the next would pass 124.
      for (uint64_t e = at + 28 + header; e + entry <= at + size; e += entry, ++n) {
        DatabaseEntry d{variable + " list " + std::to_string(list) + " entry " + std::to_string(n), type, e, {}};
        d.data.assign(lists.begin() + static_cast<long>(e + 16), lists.begin() + static_cast<long>(e + entry));
        out.push_back(std::move(d));
      }
    }
    at += size;
  }
  return out;
}

// Finds the entry a look-up was about, by its place in the variable if known, else by content
// alone. The result points into Entries, and is null when none fits.
const DatabaseEntry* RequestedEntry(const std::vector<DatabaseEntry>& entries, const CryptoService::RequestCall& call) {
  if (call.certificate_offset) {
    // An entry's offset is that of its owner GUID, so an entry at 28 has its certificate at 44.
    // The place tells equal entries apart, and the content must agree too.
    for (const DatabaseEntry& e : entries)
      if (e.offset + 16 == *call.certificate_offset && e.data.size() >= call.certificate.size() &&
          std::equal(call.certificate.begin(), call.certificate.end(), e.data.begin()))
        return &e;
  }
  for (const DatabaseEntry& e : entries) {
    if (e.data.size() < call.certificate.size() ||
        !std::equal(call.certificate.begin(), call.certificate.end(), e.data.begin()))
      continue;
    // A matching beginning is enough for a hash entry, whose data may go on with a revocation
    // time, but a full certificate must agree in length as well.
    if (e.type == gEfiCertX509Guid && e.data.size() != call.certificate.size()) continue;
    return &e;
  }
  return nullptr;
}

// A full certificate names itself; a hash gets a name just when one of Known has that hash.
std::string EntryText(const DatabaseEntry& entry, const std::vector<tb::Der>& known) {
  if (entry.type == gEfiCertX509Guid) return entry.label + " (" + Subject(entry.data) + ")";
  std::optional<tb::Der> c = HashedCertificate(entry, known);
  return entry.label + " (certificate hash" + (c ? " of " + Subject(*c) : std::string()) + ")";
}

std::string Subject(const tb::Der& der) {
  // Most are database certificates the match requests decoded already.
  if (tb::X509Ptr kept = tb::DecodeCertificate(der.data(), der.size())) return Subject(kept.get());
  // d2i_X509 moves the pointer it is given, hence the separate p. The certificate it returns
  // belongs to this function and is freed after its name is copied out.
  const uint8_t* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return "(unreadable certificate)";
  std::string out = Subject(x);
  X509_free(x);
  return out;
}

std::string Subject(X509* x) {
  // X509_NAME_oneline cuts a longer name to fit the buffer, closing zero included.
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  return buf;
}

std::shared_ptr<tb::DecodedSignedData> DecodingOf(const std::vector<tb::CryptoService::RequestCall>& requests,
                                                  const uint8_t* data, size_t size) {
  // Takes over a decoding that a request already holds, or makes a new one; the result is never
  // null, which SignatureOf relies on.
  for (const auto& r : requests)
    if (r.decoded && r.decoded->Holds(data, size)) return r.decoded;
  return std::make_shared<tb::DecodedSignedData>(data, size);
}

std::string LateImageHalt() {
  return "then the platform halted at ready-to-lock: the image was presented after the end of DXE and before "
         "ready-to-lock, and the driver halts the boot at ready-to-lock for any such image, allowed or refused";
}

// Follows the gates in turn: block policy, firmware origin and deferral, the Secure Boot switch, a
// missing crypto service, then signatures and digests. Traffic that should not occur at a gate
// makes the verdict unexplained even where the status would fit.
Explanation ExplainVerdict(const CallTrace& t) {
  Explanation x;
  auto unexplained = [&](const std::string& why) {
    x.reason = Unexplained(t.status, why);
    x.explained = false;
    return x;
  };
  // Accepts the reason just when the driver really returned the wanted status; otherwise the text
  // names both.
  auto expect = [&](EFI_STATUS want, const std::string& why) {
    if (want != t.status) return unexplained("while what the test bed saw leads to " + StatusName(want));
    x.reason = why;
    return x;
  };
  if (!t.error.empty()) {
    x.reason = "the call did not return: " + t.error;
    return x;
  }
  bool held = !t.firmware_origin && !t.end_of_dxe;  // the deferral gate holds such an image back
  bool crypto = !t.requests.empty() || !t.hashes.empty();
  // A blocked path should end the call before other checks, so their traces contradict it. Held is
  // ruled out too, so a blocked image not from the firmware came after the end of DXE and is late.
  for (const auto& b : t.block) {
    if (b.status == EFI_SUCCESS && b.result == 1) {
      if (t.audit_read || crypto || held) return unexplained("and its path was blocked while other checks ran too");
      x.late = !t.firmware_origin;
      return expect(EFI_SECURITY_VIOLATION, "blocked by policy: IMAGE_BLOCK_POLICY_PROTOCOL lists its path");
    }
  }
  // A read of AuditMode is the mark of a Secure Boot check. Without it the image was let through
  // or turned away earlier, and no crypto call or record should exist.
  if (!t.audit_read) {
    if (crypto || !t.records.empty()) return unexplained("and the crypto service was asked with no Secure Boot check");
    if (t.status == EFI_ACCESS_DENIED && held && t.block.empty()) {
      x.reason =
          "deferred until the end of DXE: an image not from the platform firmware is held back and queued for the "
          "boot manager";
      return x;
    }
    x.late = !t.firmware_origin && !held;
    if (held) return unexplained("though the end of DXE has not come for this image not from the platform firmware");
    if (t.firmware_origin) return expect(EFI_SUCCESS, "firmware origin, not checked");
    if (!t.verification_on)
      return expect(EFI_SUCCESS,
                    "Secure Boot verification not on yet: IMAGE_VERIFY_READY_PROTOCOL has not been installed");
    return unexplained("and its Secure Boot check never read \"AuditMode\"");
  }
  if (t.firmware_origin) return unexplained("and checked an image of firmware origin");
  if (held) return unexplained("and checked an image before the end of DXE");
  x.late = true;
  // The defaults differ: SecureBoot is off just for a single byte 0, so a missing or unreadable
  // one is on, while AuditMode is on just for a single byte 1.
  bool audit = t.audit_mode.First() == uint8_t{1};
  bool on = t.secure_boot.First() != uint8_t{0};
  if (!on && !audit) {
    if (crypto || !t.records.empty()) return unexplained("and checked the image with Secure Boot off");
    return expect(EFI_SUCCESS, "Secure Boot off: \"SecureBoot\" reads 0 and \"AuditMode\" is not 1");
  }
  // The whole action is compared, initialized bit included: this record tells of a missing crypto
  // service, not of a judgement on the image.
  for (const ExecRecord& r : t.records) {
    if (r.action == (EFI_IMAGE_EXECUTION_POLICY_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED)) {
      if (crypto) return unexplained("and recorded that no crypto service exists after asking one");
      return expect(EFI_ACCESS_DENIED,
                    "no crypto service: nothing can be checked, so it is refused, in audit mode too");
    }
  }
  Finding f;
  if (!crypto && t.records.empty()) {
    // Refused before any signature or digest: the headers, or a digest that
    // cannot be made, so the service was never asked for one.
    std::optional<std::string> fault = tools::PeHeaderFault(t.image);
    // Looked for just when the headers pass, so that the reason names the first cause.
    std::optional<std::string> digest = fault ? std::nullopt : tools::PeDigestFault(t.image);
    if (fault) {
      f = {EFI_ACCESS_DENIED, "not a valid PE image: " + *fault, std::nullopt};
    } else if (digest) {
      f = {EFI_ACCESS_DENIED, "a digest could not be computed, which refuses: " + *digest, std::nullopt};
    } else {
      return unexplained("before any signature or digest was examined, yet its headers pass every check");
    }
  } else {
    f = SecureBootReader(t).Read(audit);
    if (f.odd) return unexplained("and " + f.why);
    // Appended whatever the finding was, since a malformed db or dbt may be why nothing vouched
    // for the image.
    if (std::string lost = LostToMalformedLists(t); !lost.empty()) f.why += "; " + lost;
  }
  // Audit mode lets the image through whatever was found, so success is expected and the finding
  // is told as what would have happened.
  if (audit) {
    std::string recorded = t.records.empty() ? "audit mode, not recorded: " : "audit mode, recorded: ";
    return expect(EFI_SUCCESS,
                  recorded + (f.expect == EFI_SUCCESS ? "would be allowed: " : "would be refused: ") + f.why);
  }
  // The status is compared first, then the last record's action without its initialized bit. With
  // no new record, or no action to expect, the status alone decides.
  if (f.expect != t.status) return unexplained("while what the test bed saw leads to " + StatusName(f.expect));
  // The refusal record, when one was made, carries the action of the cause.
  if (f.record && !t.records.empty() && (t.records.back().action & EFI_IMAGE_EXECUTION_AUTHENTICATION) != *f.record)
    return unexplained("with a record of " + std::string(ExecActionName(t.records.back().action)) +
                       " where the test bed saw " + ExecActionName(*f.record));
  x.reason = f.why;
  return x;
}

}  // namespace sim
