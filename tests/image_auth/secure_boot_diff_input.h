// The input of the differential Secure Boot fuzz target (fuzz/
// secure_boot_diff_fuzz.cpp): structured changes of the three databases, the
// two settings and an image's section and certificate tables, starting from
// the reference model's images and entries. One byte string gives one Input
// (bytes past the end read as 0), and every Input encodes back to bytes, so
// matrix cases become the target's seeds.
//
//   image               bit 7: the strict crypto service, else the first;
//                       the rest an index into the model's images, one past
//                       the last a laid-out unsigned image (see Layout)
//   SecureBoot          length byte: 0xFF unreadable, else (value % 4) bytes
//   AuditMode           follow it
//   db, dbx, dbt        head byte: bit 7 the read fails, bits 0-2 the number
//                       of lists, bits 3-6 the bytes of 0xA5 behind them;
//                       then 4 bytes a list (ListSpec)
//   table op, arg       a change of the certificate table (TableOp)
//   layout              section count, flags, one byte a section
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/image_auth/secure_boot_model.h"

namespace model::diff {

// One signature list: the entry it holds, then one change of its framing.
struct ListSpec {
  // kind % 4: 0 an X.509 certificate (param % 8 names it); 1 a certificate
  // hash (cert param % 8, algorithm 1 + (param >> 3) % 3, time param >> 5:
  // see kTimes); 2 image digests (algorithm param % 4, the image's own
  // unless bit 2, 1 + (param >> 3) % 3 entries, the own one at
  // (param >> 5) % count); 3 a list of another type, SignatureSize param,
  // arg bytes of entries.
  uint8_t kind = 0, param = 0;
  // fault % 10: 0 none; 1 SignatureListSize = arg % 28; 2 SignatureHeaderSize
  // = arg + 1 with no header bytes; 3 SignatureListSize + 1 + arg; 4
  // SignatureSize + (int8_t)arg; 5 (arg % 31) + 1 bytes more in the list; 6
  // a real header of arg % 32 bytes; 7 SignatureSize = arg % 16; 8 the type of
  // kTypeSwaps[arg % 8]; 9 SignatureListSize - 1 - arg % 16.
  uint8_t fault = 0, arg = 0;
};
struct DbSpec {
  bool fail_read = false;
  std::vector<ListSpec> lists;  // at most 7
  uint8_t trailing = 0;         // at most 15
};
// A setting: unreadable, or its bytes (at most 3).
struct SettingSpec {
  bool unreadable = false;
  Bytes bytes;
};
// op % 6: 0 none; 1 drop WIN_CERTIFICATE arg % n; 2 add a skipped entry
// (arg % 2: WIN_CERT_TYPE_EFI_GUID of another CertType, or an unknown type)
// of 8 * (arg % 4) bytes of content; 3 add a malformed tail (arg % 3: 8 zero
// bytes, an entry longer than the table, a PKCS#7 entry of dwLength 8); 4
// break the signature value of signature arg % n; 5 strip the table.
enum TableOp : uint8_t { kNone, kDrop, kSkipped, kTail, kBreak, kStrip };
// flags: bit 0 PE32; bit 1 four data directories (no certificate entry);
// bit 2 0x100 bytes of trailing data; bit 3 the table in reverse file order.
// A section byte: raw size ((b & 3) * 0x200, 0: no raw data), then a gap of
// ((b >> 2) & 3) * 0x200 bytes.
struct Layout {
  uint8_t flags = 0;
  Bytes sections;  // at most 63
};
struct Input {
  uint8_t image = 0;
  SettingSpec secure_boot, audit_mode;
  DbSpec db, dbx, dbt;
  uint8_t table_op = 0, table_arg = 0;
  Layout layout;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  uint8_t Byte() { return at_ < n_ ? p_[at_++] : 0; }

 private:
  const uint8_t* p_;
  size_t n_, at_ = 0;
};

inline Input Parse(const uint8_t* data, size_t size) {
  Reader r(data, size);
  Input in;
  in.image = r.Byte();
  for (SettingSpec* s : {&in.secure_boot, &in.audit_mode}) {
    uint8_t len = r.Byte();
    s->unreadable = len == 0xFF;
    if (!s->unreadable)
      for (uint8_t i = 0; i < len % 4; ++i) s->bytes.push_back(r.Byte());
  }
  for (DbSpec* d : {&in.db, &in.dbx, &in.dbt}) {
    uint8_t head = r.Byte();
    d->fail_read = head & 0x80;
    d->trailing = (head >> 3) & 0x0F;
    for (uint8_t i = 0; i < (head & 7); ++i) d->lists.push_back({r.Byte(), r.Byte(), r.Byte(), r.Byte()});
  }
  in.table_op = r.Byte();
  in.table_arg = r.Byte();
  uint8_t count = r.Byte() % 64;
  in.layout.flags = r.Byte();
  for (uint8_t i = 0; i < count; ++i) in.layout.sections.push_back(r.Byte());
  return in;
}

inline Bytes Encode(const Input& in) {
  Bytes out = {in.image};
  for (const SettingSpec* s : {&in.secure_boot, &in.audit_mode}) {
    out.push_back(s->unreadable ? 0xFF : static_cast<uint8_t>(s->bytes.size() % 4));
    if (!s->unreadable)
      out.insert(out.end(), s->bytes.begin(), s->bytes.begin() + static_cast<long>(s->bytes.size() % 4));
  }
  for (const DbSpec* d : {&in.db, &in.dbx, &in.dbt}) {
    size_t n = d->lists.size() < 7 ? d->lists.size() : 7;
    out.push_back(static_cast<uint8_t>((d->fail_read ? 0x80 : 0) | (d->trailing & 0x0F) << 3 | n));
    for (size_t i = 0; i < n; ++i) {
      const ListSpec& l = d->lists[i];
      out.insert(out.end(), {l.kind, l.param, l.fault, l.arg});
    }
  }
  out.insert(out.end(), {in.table_op, in.table_arg});
  size_t n = in.layout.sections.size() < 63 ? in.layout.sections.size() : 63;
  out.insert(out.end(), {static_cast<uint8_t>(n), in.layout.flags});
  out.insert(out.end(), in.layout.sections.begin(), in.layout.sections.begin() + static_cast<long>(n));
  return out;
}

// The list of a model entry, and the lists a matrix fault stands for.
inline ListSpec SpecOf(const Entry& e) {
  switch (e.kind) {
    case Entry::X509:
      return {0, static_cast<uint8_t>(e.cert)};
    case Entry::CertHash:
      return {1, static_cast<uint8_t>(e.cert | (e.alg - 1) << 3 | e.when << 5)};
    case Entry::Digest:
      return {2, static_cast<uint8_t>(e.alg | (e.own ? 0 : 4))};
    case Entry::None:
      break;
  }
  return {};
}
inline void AddWithFault(DbSpec& d, const Entry& e, Fault f) {
  const ListSpec other = {2, 1 | 4};  // a SHA-256 digest not the image's
  switch (f) {
    case Clean:
      break;
    case ShortList:
      d.lists.push_back({other.kind, other.param, 1, 20});
      break;
    case ShortHeader:
      d.lists.push_back({other.kind, other.param, 2, 63});
      break;
    case PastEnd:
      d.lists.push_back({other.kind, other.param, 3, 200});
      break;
    case Trailing:
      d.trailing = 12;
      break;
    case WrongSize:
      d.lists.push_back({2, 1, 4, 1});
      break;
    case Ragged:
      d.lists.push_back({other.kind, other.param, 5, 4});
      break;
    case UnknownType:
      d.lists.push_back({3, 7, 0, 10});
      break;
    case HashTypeSize:  // a SHA-256 signer hash retyped X509_SHA384 (kTypeSwaps[6])
      d.lists.push_back({1, static_cast<uint8_t>(Signer | AfterStamp << 5), 8, 6});
      break;
  }
  if (e.kind != Entry::None) d.lists.push_back(SpecOf(e));
}
inline SettingSpec SpecOf(const Setting& s) {
  if (!s.bytes) return {true, {}};
  return {false, *s.bytes};
}
inline Input FromCase(const Case& c, const std::vector<Image>& images) {
  Input in;
  for (size_t i = 0; i < images.size(); ++i)
    if (&images[i] == c.image) in.image = static_cast<uint8_t>(i);
  in.secure_boot = SpecOf(c.secure_boot);
  in.audit_mode = SpecOf(c.audit_mode);
  AddWithFault(in.db, c.db, c.fault_in_db ? c.fault : Clean);
  AddWithFault(in.dbx, c.dbx, c.fault_in_db ? Clean : c.fault);
  AddWithFault(in.dbt, c.dbt, Clean);
  return in;
}

// Revocation times of a certificate-hash entry by its time code (those of
// model::When first): all zeros, half of one, 1970, before the time stamp,
// after it, at it, a month 13, and from 2038-01-19 03:14:08 on (2^31 s).
inline Bytes RevocationTime(uint8_t code) {
  switch (code % 8) {
    case 0:
      return Bytes(16, 0);
    case 1:
      return Bytes(8, 0x07);
    case 2:
      return sigdb::EfiTime(1970, 1, 1);
    case 3:
      return sigdb::EfiTime(2029, 12, 31);
    case 4:
      return sigdb::EfiTime(2030, 1, 2);
    case 5:
      return sigdb::EfiTime(2030, 1, 1);
    case 6:
      return sigdb::EfiTime(2031, 13, 1);
    default:
      return sigdb::EfiTime(2038, 1, 19, 3, 14, 8);
  }
}

inline const EFI_GUID* const kTypeSwaps[] = {&gEfiCertX509Guid,       &gEfiCertSha1Guid,      &gEfiCertSha256Guid,
                                             &gEfiCertSha384Guid,     &gEfiCertSha512Guid,    &gEfiCertX509Sha256Guid,
                                             &gEfiCertX509Sha384Guid, &gEfiCertX509Sha512Guid};

}  // namespace model::diff
