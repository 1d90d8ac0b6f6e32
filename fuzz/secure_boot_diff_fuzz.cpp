// The host build's Secure Boot decision against the reference model, on
// structured changes of db, dbx, dbt, "SecureBoot", "AuditMode" and the
// image's section and certificate tables (tests/image_auth/
// secure_boot_diff_input.h gives the input's form). The driver allowing what
// the model refuses aborts. Where the image is one of the model's own,
// unchanged, or a laid-out unsigned one, the model is exact and the driver
// refusing what it allows aborts too; elsewhere the model may not know what a
// change does to a signature, and only the first rule holds. Verdicts only:
// records may differ.
//
// The signed images are made once, at the first input, by openssl and
// osslsigncode with keys made then (tests/support/signed_images.h); nothing
// is signed per input.
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/image_auth/secure_boot_diff_input.h"

namespace {

using model::Alg;
using model::Bytes;
using model::Entry;
using model::U16;
using model::U32;

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One WIN_CERTIFICATE of a signed image: where it lies, its dwLength, and
// a byte inside its signer's signature value (0 when none was found).
struct CertEntry {
  size_t at, length, signature_byte;
};

size_t CertDirectory(const Bytes& f) {
  size_t pe = U16(f, 0) == 0x5A4D ? U32(f, 60) : 0;
  return pe + 24 + (U16(f, pe + 24) == 0x10B ? 128 : 144);
}

std::vector<CertEntry> TableOf(const Bytes& f) {
  std::vector<CertEntry> out;
  size_t dir = CertDirectory(f);
  size_t at = U32(f, dir), end = at + U32(f, dir + 4);
  while (at + 8 <= end && end <= f.size()) {
    size_t length = U32(f, at);
    if (length < 8 || at + length > end) break;
    CertEntry e{at, length, 0};
    const unsigned char* p = f.data() + at + 8;
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(length - 8));
    if (p7 != nullptr && PKCS7_type_is_signed(p7)) {
      STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
      PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_num(signers) > 0 ? sk_PKCS7_SIGNER_INFO_value(signers, 0) : nullptr;
      if (si != nullptr && si->enc_digest != nullptr && si->enc_digest->length > 0) {
        const uint8_t* v = si->enc_digest->data;
        size_t n = static_cast<size_t>(si->enc_digest->length);
        for (size_t k = at + 8; k + n <= at + length; ++k)
          if (std::memcmp(f.data() + k, v, n) == 0) e.signature_byte = k + n / 2;
      }
    }
    PKCS7_free(p7);
    out.push_back(e);
    at += (length + 7) / 8 * 8;
  }
  return out;
}

struct World {
  pki::SignedImages* img = nullptr;
  std::vector<model::Image> images;
  std::unique_ptr<model::Lists> lists;
  std::vector<std::vector<CertEntry>> tables;
  bool ok = false;
};

World& TheWorld() {
  static World* world = [] {
    auto* w = new World;
    w->img = &pki::SignedImages::Get();
    if (!w->img->ok) {
      fprintf(stderr, "secure_boot_diff: no signed images, nothing is checked: %s\n", w->img->why.c_str());
      return w;
    }
    w->images = model::Images(*w->img);
    w->lists = std::make_unique<model::Lists>(*w->img);
    for (const model::Image& im : w->images) w->tables.push_back(TableOf(*im.bytes));
    w->ok = true;
    return w;
  }();
  return *world;
}

// The image with one change of its certificate table, and what the change
// means to the model; *exact is cleared where the model cannot know.
Bytes ChangedTable(const Bytes& file, const std::vector<CertEntry>& table, uint8_t op, uint8_t arg, model::Facts& f,
                   bool* exact) {
  Bytes b = file;
  size_t dir = CertDirectory(b);
  size_t start = U32(b, dir), size = U32(b, dir + 4);
  if (table.empty() || start + size != b.size()) return b;
  size_t n = table.size(), k = arg % n;
  switch (op % 6) {
    case model::diff::kNone:
      return b;
    case model::diff::kDrop: {
      size_t cut = std::min((table[k].length + 7) / 8 * 8, start + size - table[k].at);
      b.erase(b.begin() + static_cast<long>(table[k].at), b.begin() + static_cast<long>(table[k].at + cut));
      size -= cut;
      Put32(b, dir, size ? static_cast<uint32_t>(start) : 0);
      Put32(b, dir + 4, static_cast<uint32_t>(size));
      if (k < f.signatures.size()) f.signatures.erase(f.signatures.begin() + static_cast<long>(k));
      break;
    }
    case model::diff::kSkipped: {
      size_t content = 8 * (arg % 4);
      Bytes e;
      if (arg % 2 == 0) {
        const EFI_GUID kOtherType = {0x0BADC0DE, 0x1111, 0x2222, {3, 3, 4, 4, 5, 5, 6, 6}};
        e = sigdb::Cat({sigdb::Le32(static_cast<uint32_t>(24 + content)),
                        {0x00, 0x02, 0xF1, 0x0E},
                        sigdb::GuidBytes(kOtherType),
                        Bytes(content, 0x44)});
      } else {
        e = sigdb::Cat(
            {sigdb::Le32(static_cast<uint32_t>(8 + content)), {0x00, 0x02, 0x0A, 0x0A}, Bytes(content, 0x45)});
      }
      b.insert(b.end(), e.begin(), e.end());
      Put32(b, dir + 4, static_cast<uint32_t>(size + e.size()));
      break;
    }
    case model::diff::kTail: {
      Bytes e;
      switch (arg % 3) {
        case 0:
          e = Bytes(8, 0);
          break;
        case 1:
          e = sigdb::Cat({sigdb::Le32(0x7FFFFFF0), {0x00, 0x02, 0x02, 0x00}, Bytes(8, 0)});
          break;
        default:
          e = sigdb::Cat({sigdb::Le32(8), {0x00, 0x02, 0x02, 0x00}, Bytes(8, 0)});
          break;
      }
      b.insert(b.end(), e.begin(), e.end());
      Put32(b, dir + 4, static_cast<uint32_t>(size + e.size()));
      f.table_whole = false;
      break;
    }
    case model::diff::kBreak:
      if (table[k].signature_byte == 0) return b;
      b[table[k].signature_byte] ^= 0x5A;
      f.broken.insert(k);
      break;
    default:  // kStrip
      b.resize(start);
      Put32(b, dir, 0);
      Put32(b, dir + 4, 0);
      f.signatures.clear();
      break;
  }
  *exact = false;
  return b;
}

Bytes LaidOut(const model::diff::Layout& l) {
  imgtest::PeSpec s;
  s.pe32 = l.flags & 1;
  if (s.pe32) s.machine = 0x014C;
  s.rva_count = l.flags & 2 ? 4 : 16;
  uint32_t n = static_cast<uint32_t>(l.sections.size());
  s.headers_size = imgtest::AlignUp(s.e_lfanew + 24 + (s.pe32 ? 96 : 112) + 8 * s.rva_count + 40 * n, 0x200);
  s.sections.clear();
  uint32_t at = s.headers_size;
  for (uint8_t b : l.sections) {
    imgtest::SectionSpec sec;
    sec.raw_size = (b & 3) * 0x200;
    if (sec.raw_size == 0) sec.virtual_size = 0x100;
    sec.raw_pointer = at;
    at += sec.raw_size + ((b >> 2) & 3) * 0x200;
    s.sections.push_back(sec);
  }
  if (l.flags & 8) std::reverse(s.sections.begin(), s.sections.end());
  s.trailing = l.flags & 4 ? 0x100 : 0;
  return imgtest::MakePe(s);
}

Bytes OneList(const model::diff::ListSpec& l, World& w, const std::map<Alg, Bytes>& own) {
  static const EFI_GUID* kDigestTypes[] = {&gEfiCertSha1Guid, &gEfiCertSha256Guid, &gEfiCertSha384Guid,
                                           &gEfiCertSha512Guid};
  static const EFI_GUID* kHashTypes[] = {&gEfiCertX509Sha256Guid, &gEfiCertX509Sha384Guid, &gEfiCertX509Sha512Guid};
  static const size_t kLengths[] = {20, 32, 48, 64};
  switch (l.kind % 4) {
    case 0:
      return sigdb::SignatureList(gEfiCertX509Guid, {w.lists->Der(static_cast<model::Cert>(l.param % 8))});
    case 1: {
      auto alg = static_cast<Alg>(1 + (l.param >> 3) % 3);
      return sigdb::SignatureList(*kHashTypes[alg - 1],
                                  {sigdb::Cat({w.lists->TbsHash(static_cast<model::Cert>(l.param % 8), alg),
                                               model::diff::RevocationTime(l.param >> 5)})});
    }
    case 2: {
      auto alg = static_cast<Alg>(l.param % 4);
      auto it = own.find(alg);
      Bytes mine = it != own.end() ? it->second : Bytes(kLengths[alg], 0x11);
      size_t count = 1 + (l.param >> 3) % 3, at = (l.param >> 5) % count;
      std::vector<Bytes> entries;
      for (size_t i = 0; i < count; ++i) {
        Bytes d = mine;
        if (i != at || (l.param & 4)) d[i % d.size()] ^= static_cast<uint8_t>(0x80 | i);
        entries.push_back(d);
      }
      return sigdb::SignatureList(*kDigestTypes[alg], entries);
    }
    default: {
      const EFI_GUID kType = {0x0BADF00D, l.param, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
      return sigdb::Cat({sigdb::GuidBytes(kType), sigdb::Le32(28u + l.arg), sigdb::Le32(0), sigdb::Le32(l.param),
                         Bytes(l.arg, 0x33)});
    }
  }
}

Bytes ListsOf(const model::diff::DbSpec& d, World& w, const std::map<Alg, Bytes>& own) {
  Bytes out;
  for (const model::diff::ListSpec& l : d.lists) {
    Bytes list = OneList(l, w, own);
    uint32_t listSize = U32(list, 16), header = U32(list, 20), size = U32(list, 24);
    switch (l.fault % 10) {
      case 1:
        Put32(list, 16, l.arg % 28);
        break;
      case 2:
        Put32(list, 20, l.arg + 1u);
        break;
      case 3:
        Put32(list, 16, listSize + 1 + l.arg);
        break;
      case 4:
        Put32(list, 24, size + static_cast<uint32_t>(static_cast<int8_t>(l.arg)));
        break;
      case 5:
        list.resize(list.size() + l.arg % 31 + 1, 0x66);
        Put32(list, 16, listSize + l.arg % 31 + 1);
        break;
      case 6:
        list.insert(list.begin() + 28, l.arg % 32, 0x77);
        Put32(list, 16, listSize + l.arg % 32);
        Put32(list, 20, header + l.arg % 32);
        break;
      case 7:
        Put32(list, 24, l.arg % 16);
        break;
      case 8:
        std::memcpy(list.data(), model::diff::kTypeSwaps[l.arg % 8], 16);
        break;
      case 9:
        if (listSize > 1u + l.arg % 16) Put32(list, 16, listSize - 1 - l.arg % 16);
        break;
      default:
        break;
    }
    out.insert(out.end(), list.begin(), list.end());
  }
  out.resize(out.size() + d.trailing, 0xA5);
  return out;
}

std::string Describe(const model::Db& d) {
  if (d.unreadable) return "unreadable";
  std::string t;
  for (const Entry& e : d.entries) t += (t.empty() ? "" : ", ") + e.Text();
  return "[" + t + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  if (!w.ok) return 0;
  model::diff::Input in = model::diff::Parse(data, size);
  size_t pick = (in.image & 0x7F) % (w.images.size() + 1);
  tb::CryptoKind service = in.image & 0x80 ? tb::CryptoKind::Strict : tb::CryptoKind::First;
  model::Facts f;
  bool exact = true;
  Bytes file;
  std::string name;
  if (pick < w.images.size()) {
    const model::Image& im = w.images[pick];
    name = im.name;
    f.signatures = im.signatures;
    file = ChangedTable(*im.bytes, w.tables[pick], in.table_op, in.table_arg, f, &exact);
  } else {
    name = "laid out, " + std::to_string(in.layout.sections.size()) + " sections";
    file = LaidOut(in.layout);
    exact = !in.layout.sections.empty();
  }
  auto regions = model::HashRegionsOf(file);
  f.hashable = regions && regions->size() <= 27;
  // The image's digests made apart from the region limit, so that a decision
  // ignoring the limit would find them.
  std::map<Alg, Bytes> own = model::ModelDigests(file, SIZE_MAX);
  Bytes db = ListsOf(in.db, w, own), dbx = ListsOf(in.dbx, w, own), dbt = ListsOf(in.dbt, w, own);
  f.db = in.db.fail_read ? model::Db{} : w.lists->Decode(db, false, own);
  f.dbx = in.dbx.fail_read ? model::Db{{}, true} : w.lists->Decode(dbx, true, own);
  f.dbt = in.dbt.fail_read ? model::Db{} : w.lists->Decode(dbt, false, own);
  auto setting = [](const model::diff::SettingSpec& s) {
    return s.unreadable ? model::Setting(std::nullopt) : model::Setting(s.bytes);
  };
  f.secure_boot = setting(in.secure_boot);
  f.audit_mode = setting(in.audit_mode);
  bool allowed = model::Decide(f);
  model::Platform p(f.secure_boot, f.audit_mode, model::HostDriver, service);
  if (!p.Ready()) abort();
  auto put = [&](const std::u16string& var, const Bytes& bytes, bool fail) {
    if (fail) {
      p.bed.FailVariableRead(var, EFI_DEVICE_ERROR);
    } else {
      p.bed.SetVariable(var, gEfiImageSecurityDatabaseGuid, bytes);
    }
  };
  put(u"db", db, in.db.fail_read);
  put(u"dbx", dbx, in.dbx.fail_read);
  put(u"dbt", dbt, in.dbt.fail_read);
  EFI_STATUS status = p.Decide(file);
  bool wrong = (status == EFI_SUCCESS && !allowed) || (exact && allowed && status != EFI_SUCCESS);
  if (wrong) {
    fprintf(stderr,
            "secure_boot_diff: the driver says %#llx (%s crypto service), the model %s\n"
            "  image %s%s, %zu regions\n"
            "  SecureBoot %s, AuditMode %s\n  db %s\n  dbx %s\n  dbt %s\n",
            static_cast<unsigned long long>(status), service == tb::CryptoKind::Strict ? "strict" : "first",
            allowed ? "allows" : "refuses", name.c_str(), exact ? "" : " (changed table)",
            regions ? regions->size() : 0, f.secure_boot.Text().c_str(), f.audit_mode.Text().c_str(),
            Describe(f.db).c_str(), Describe(f.dbx).c_str(), Describe(f.dbt).c_str());
    abort();
  }
  if (!p.bed.Pool().errors.empty()) abort();
  return 0;
}
