/*
 * Turns the text and files given to the signature list commands into bytes, and bytes back into
 * text for reports. Times, GUIDs, certificates and lists are checked as they are read, and bad
 * ones are thrown as Usage for an option's value or BadInput for a file. The reporting side
 * instead puts a note or placeholder in its text for a malformed time or certificate, so a damaged
 * entry can still be shown. The type table decides how an entry's data is read.
 */
#include "tools/siglist/siglist_parts.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "tools/common/siglist_file.h"
#include "tools/fv/guid_names.h"
#include "uefi/image_security.h"
#include "uefi/signature_list.h"

namespace tools::siglist {

namespace {

// The month is checked before it indexes the table. Leap years follow the Gregorian rule: 2000 and
// 2024 have a 29 February, 1900 has none.
bool DaysOk(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null unless the bytes are exactly one DER certificate.
X509Ptr Decode(const std::vector<uint8_t>& der) {
  const uint8_t* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != der.data() + der.size()) x.reset();  // bytes after the certificate
  return x;
}

std::string Asn1TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "(unreadable)";
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

// The header of the DER element at P (at most N bytes): its length in *Len
// and header size in *Head; false when it does not fit.
bool DerElement(const uint8_t* p, size_t n, size_t* head, size_t* len) {
  if (n < 2) return false;
  size_t h = 2, l = p[1];
  // With the top bit set, the low seven bits count the length bytes that follow: 82 01 2C gives k
  // = 2, a length of 300 and a 4-byte header. A count of 0 is the indefinite form, which DER does
  // not allow.
  if (l & 0x80) {
    size_t k = l & 0x7F;
    if (k == 0 || k > 4 || n < 2 + k) return false;
    l = 0;
    for (size_t i = 0; i < k; ++i) l = l << 8 | p[2 + i];
    h += k;
  }
  // Compared by subtraction, which cannot wrap as the header is known to fit in n; h + l is never
  // formed.
  if (l > n - h) return false;
  *head = h;
  *len = l;
  return true;
}

}  // namespace

// Gives the 16 bytes of an EFI_TIME for "now", a date with a time, or a date alone.
std::vector<uint8_t> ParseEfiTime(const std::string& text, const std::string& option) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (text == "now") {
    time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday, h = tm.tm_hour, mi = tm.tm_min, s = tm.tm_sec;
  } else {
    int used = 0;
    char sep = 0;
    // %n records how far the scan got without counting as a field, so trailing text is noticed.
    // For 2024-05-01T10:00:00Z used is 19 of 20 characters, and the last may only be a Z after the
    // T form.
    bool full = sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &used) == 7 &&
                (sep == ' ' || sep == 'T') &&
                (static_cast<size_t>(used) == text.size() ||
                 (sep == 'T' && static_cast<size_t>(used) + 1 == text.size() && text.back() == 'Z'));
    // Cleared so that the first scan's count cannot pass for this one's.
    used = 0;
    bool date = !full && sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 &&
                static_cast<size_t>(used) == text.size();
    // A date alone means midnight.
    if (!full) h = mi = s = 0;
    if ((!full && !date) || y < 1900 || y > 9999 || !DaysOk(y, mo, d) || h > 23 || mi > 59 || s > 59)
      throw Usage(option + " takes a UTC time as YYYY-MM-DD HH:MM:SS, not '" + text + "'");
  }
  // The bytes after the seconds stay zero, as CheckAuthPayload refuses a time stamp with any of
  // them set. The year is little-endian: 2024 gives E8 07.
  std::vector<uint8_t> t(16, 0);
  t[0] = static_cast<uint8_t>(y);
  t[1] = static_cast<uint8_t>(y >> 8);
  t[2] = static_cast<uint8_t>(mo);
  t[3] = static_cast<uint8_t>(d);
  t[4] = static_cast<uint8_t>(h);
  t[5] = static_cast<uint8_t>(mi);
  t[6] = static_cast<uint8_t>(s);
  return t;
}

// P must have 16 readable bytes. An impossible time is still printed as stored, with a note after
// it.
std::string EfiTimeText(const uint8_t* p) {
  int y = p[0] | p[1] << 8;
  char b[64];
  snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", y, p[2], p[3], p[4], p[5], p[6]);
  std::string out = b;
  bool zero_rest = true;
  for (int i = 7; i < 16; ++i) zero_rest = zero_rest && p[i] == 0;
  if (!DaysOk(y, p[2], p[3]) || p[4] > 23 || p[5] > 59 || p[6] > 59) out += " (not a valid time)";
  if (!zero_rest) out += " (nanosecond, time zone, daylight or pad bytes set)";
  return out;
}

// Returns DER for either form: a DER file's bytes unchanged, a PEM file's first certificate
// encoded anew.
std::vector<uint8_t> ReadCertificate(const std::string& path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::runtime_error& e) {
    throw BadInput(e.what());
  }
  if (Decode(bytes)) return bytes;
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x) throw BadInput(path + ": not an X.509 certificate (DER or PEM)");
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) throw BadInput(path + ": not an X.509 certificate (DER or PEM)");
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Returns the first element inside the outer SEQUENCE with its own header included, as certificate
// digests are computed over the whole encoded TBSCertificate.
std::optional<std::vector<uint8_t>> TbsCertificate(const std::vector<uint8_t>& der) {
  size_t head = 0, len = 0, tbs_head = 0, tbs_len = 0;
  if (!DerElement(der.data(), der.size(), &head, &len) || der[0] != 0x30) return std::nullopt;
  const uint8_t* tbs = der.data() + head;
  // Bounded by the outer element's length, not the buffer's, so the inner element cannot run past
  // the certificate. DerElement comes first, as it ensures there is a byte to test for the
  // SEQUENCE tag.
  if (!DerElement(tbs, len, &tbs_head, &tbs_len) || tbs[0] != 0x30) return std::nullopt;
  return std::vector<uint8_t>(tbs, tbs + tbs_head + tbs_len);
}

std::string CertName(const std::vector<uint8_t>& der, bool issuer) {
  X509Ptr x = Decode(der);
  if (!x) return "(unreadable certificate)";
  char buf[512];
  X509_NAME_oneline(issuer ? X509_get_issuer_name(x.get()) : X509_get_subject_name(x.get()), buf, sizeof buf);
  return buf;
}

namespace {
struct TypeInfo {
  const EFI_GUID* guid;
  const char* name;
  size_t hash;  // digest or TBS hash length; 0 for certificates
};
// A type missing here is shown by its GUID, with its data as plain hex.
const TypeInfo kTypes[] = {
    {&gEfiCertSha1Guid, "EFI_CERT_SHA1_GUID", 20},
    {&gEfiCertSha256Guid, "EFI_CERT_SHA256_GUID", 32},
    {&gEfiCertSha384Guid, "EFI_CERT_SHA384_GUID", 48},
    {&gEfiCertSha512Guid, "EFI_CERT_SHA512_GUID", 64},
    {&gEfiCertX509Guid, "EFI_CERT_X509_GUID", 0},
    {&gEfiCertX509Sha256Guid, "EFI_CERT_X509_SHA256_GUID", 32},
    {&gEfiCertX509Sha384Guid, "EFI_CERT_X509_SHA384_GUID", 48},
    {&gEfiCertX509Sha512Guid, "EFI_CERT_X509_SHA512_GUID", 64},
};
const TypeInfo* InfoOf(const EFI_GUID& t) {
  for (const TypeInfo& i : kTypes)
    if (memcmp(i.guid, &t, sizeof t) == 0) return &i;
  return nullptr;
}
bool IsCertHash(const TypeInfo* i) {
  return i != nullptr && (i->guid == &gEfiCertX509Sha256Guid || i->guid == &gEfiCertX509Sha384Guid ||
                          i->guid == &gEfiCertX509Sha512Guid);
}
}  // namespace

std::string TypeName(const EFI_GUID& type) {
  const TypeInfo* i = InfoOf(type);
  return i != nullptr ? i->name : GuidString(type);
}

std::string GuidString(const EFI_GUID& g) { return fv::GuidText(g); }

EFI_GUID ParseGuid(const std::string& text, const std::string& option) {
  EFI_GUID g{};
  if (!fv::ParseGuidText(text, &g)) throw Usage(option + " takes a GUID as 8-4-4-4-12 hex digits, not '" + text + "'");
  return g;
}

// The keys depend on the type: subject, tbs_digest, digest or data. EntryLine picks its wording by
// which one is present, so a renamed key must change there too.
ReportDoc EntryReport(const EFI_GUID& type, const SigEntry& e) {
  ReportDoc r = ReportDoc::object();
  r["offset"] = Hex(e.offset);
  r["owner"] = GuidString(e.owner);
  r["size"] = e.data.size();
  const TypeInfo* info = InfoOf(type);
  if (info != nullptr && info->hash == 0) {
    X509Ptr x = Decode(e.data);
    r["subject"] = x ? ReportDoc(CertName(e.data, false)) : ReportDoc("(unreadable certificate)");
    r["issuer"] = x ? ReportDoc(CertName(e.data, true)) : ReportDoc(nullptr);
    r["not_before"] = x ? ReportDoc(Asn1TimeText(X509_get0_notBefore(x.get()))) : ReportDoc(nullptr);
    r["not_after"] = x ? ReportDoc(Asn1TimeText(X509_get0_notAfter(x.get()))) : ReportDoc(nullptr);
  } else if (IsCertHash(info)) {
    // A revocation entry is the digest and then a 16-byte EFI_TIME, 48 bytes for SHA-256. A
    // 40-byte one still shows its digest but no time, as EfiTimeText would read past its end.
    bool whole = e.data.size() >= info->hash + 16;
    r["tbs_digest"] = HexBytes(e.data.data(), std::min(e.data.size(), info->hash));
    r["revoked_at"] =
        whole ? ReportDoc(EfiTimeText(e.data.data() + info->hash)) : ReportDoc("(no revocation time: entry too short)");
  } else if (info != nullptr) {
    r["digest"] = HexBytes(e.data.data(), e.data.size());
    if (e.data.size() != info->hash)
      r["note"] = std::to_string(e.data.size()) + " bytes where the digest has " + std::to_string(info->hash) +
                  ": the firmware matches no image with it";
  } else {
    // At most 32 bytes are shown; "..." marks that more follow.
    r["data"] = HexBytes(e.data.data(), std::min<size_t>(e.data.size(), 32)) + (e.data.size() > 32 ? "..." : "");
  }
  return r;
}

std::string EntryLine(const EFI_GUID& type, const SigEntry& e) {
  ReportDoc r = EntryReport(type, e);
  std::string what = r.contains("subject") ? r["subject"].get<std::string>()
                     : r.contains("tbs_digest")
                         ? r["tbs_digest"].get<std::string>() + " revoked at " + r["revoked_at"].get<std::string>()
                     : r.contains("digest") ? r["digest"].get<std::string>()
                                            : std::to_string(e.data.size()) + " bytes " + r["data"].get<std::string>();
  return TypeName(type) + " " + what + " (owner " + GuidString(e.owner) + ")";
}

// Both an unreadable file and a list with a fault are thrown as BadInput, so callers get only
// bytes that passed SignatureListFault.
std::vector<uint8_t> ReadLists(const std::string& path) {
  std::vector<uint8_t> lists;
  try {
    lists = ReadSignatureFile(path).lists;
  } catch (const std::runtime_error& e) {
    throw BadInput(e.what());
  }
  // Merged, compared or signed, a list the firmware cannot parse would be
  // passed on as if it held what it seems to ("efi-siglist show" names it).
  if (auto fault = SignatureListFault(lists))
    throw BadInput(path + ": not a signature list the firmware parses: " + fault->what + " (at offset " +
                   Hex(fault->offset) + " of the lists)");
  return lists;
}

}  // namespace tools::siglist
