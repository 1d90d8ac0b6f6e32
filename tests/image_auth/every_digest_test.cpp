// The host build makes a digest only where a result can depend on it. Held
// against the same decision making every digest (a "dbx" led by lists of
// every digest type that match nothing), over the reference model's
// matrix and cases made to catch a digest skipped that mattered: several
// lists per database, unreadable databases, audit mode, damaged images. The
// verdict, the whole execution-information table, VERIFIED_DB_ENTRY_TABLE
// and the signed-data requests stay the same; only digests may go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "lib/base/mem.h"
#include "platform/verified_db_entry.h"
#include "tests/image_auth/secure_boot_model.h"
#include "uefi/guids.h"

namespace {

using model::Bytes;
using model::Entry;
using model::Setting;
using sigdb::Cat;

// A database's content, or unreadable (the variable service fails the read).
using Db = std::optional<Bytes>;

struct Case {
  std::string what;
  const Bytes* image;
  Db db, dbx;
  Bytes dbt;
  Setting secure_boot, audit_mode;
};

struct Outcome {
  EFI_STATUS status = EFI_ABORTED;
  Bytes exec_info, db_entry;
  std::vector<std::tuple<uint8_t, uint32_t, size_t, size_t, EFI_STATUS>> requests;
  std::vector<EFI_GUID> hashes;
};

// The bytes of a configuration table the driver allocated, which is then
// removed and freed so that the next run starts without it.
Bytes TakeTable(tb::TestBed& bed, const EFI_GUID& guid) {
  void* table = bed.ConfigTable(guid);
  if (table == nullptr) return {};
  const tb::Allocation* a = bed.Pool().Find(table);
  Bytes out = a != nullptr ? Bytes(static_cast<uint8_t*>(table), static_cast<uint8_t*>(table) + a->size)
                           : Bytes{0xEE};  // not the pool's: differs from any real table
  EXPECT_EQ(EFI_SUCCESS, bed.BootServices()->InstallConfigurationTable(&guid, nullptr));
  if (a != nullptr) bed.Pool().FreePool(table);
  return out;
}

Outcome Run(model::Platform& p, const Bytes& image) {
  size_t requests = p.crypto->requests.size(), hashes = p.crypto->hash_calls.size();
  Outcome o;
  o.status = p.Decide(image);
  o.exec_info = TakeTable(p.bed, gEfiImageSecurityDatabaseGuid);
  o.db_entry = TakeTable(p.bed, gVerifiedDbEntryTableGuid);
  for (size_t i = requests; i < p.crypto->requests.size(); ++i) {
    const auto& r = p.crypto->requests[i];
    o.requests.emplace_back(r.code, r.cls, r.signed_data_size, r.certificate_size, r.status);
  }
  for (size_t i = hashes; i < p.crypto->hash_calls.size(); ++i) o.hashes.push_back(p.crypto->hash_calls[i].algorithm);
  return o;
}

// Each digest the skipping decision made, the full one made too, in order.
bool IsSubsequence(const std::vector<EFI_GUID>& part, const std::vector<EFI_GUID>& whole) {
  size_t at = 0;
  for (const EFI_GUID& g : whole)
    if (at < part.size() && part[at] == g) ++at;
  return at == part.size();
}

// Lists of every digest type that match no image: put in front of a "dbx",
// they make the driver compute every digest, and change no result.
void Compare(const std::vector<Case>& cases, const Bytes& every_digest_type, size_t* skipped) {
  std::map<std::tuple<Setting, Setting, bool, bool>, std::vector<const Case*>> groups;
  for (const Case& c : cases) groups[{c.secure_boot, c.audit_mode, !c.db, !c.dbx}].push_back(&c);
  auto host = [] {
    auto d = std::make_unique<model::Driver>();
    d->start = [](tb::TestBed& bed) -> std::optional<EFI_STATUS> {
      return ImageAuthEntryPoint(bed.ImageHandle(), bed.SystemTable());
    };
    d->step = [](const std::function<void()>& action) { action(); };
    return d;
  };
  for (auto& [key, group] : groups) {
    model::Platform p(std::get<0>(key), std::get<1>(key), host);
    ASSERT_TRUE(p.Ready());
    if (std::get<2>(key)) p.bed.FailVariableRead(u"db", EFI_DEVICE_ERROR);
    if (std::get<3>(key)) p.bed.FailVariableRead(u"dbx", EFI_DEVICE_ERROR);
    for (const Case* c : group) {
      SCOPED_TRACE(c->what);
      if (c->db) p.bed.SetVariable(u"db", gEfiImageSecurityDatabaseGuid, *c->db);
      p.bed.SetVariable(u"dbt", gEfiImageSecurityDatabaseGuid, c->dbt);
      if (c->dbx) p.bed.SetVariable(u"dbx", gEfiImageSecurityDatabaseGuid, Cat({every_digest_type, *c->dbx}));
      Outcome every = Run(p, *c->image);
      if (c->dbx) p.bed.SetVariable(u"dbx", gEfiImageSecurityDatabaseGuid, *c->dbx);
      Outcome lazy = Run(p, *c->image);
      EXPECT_EQ(every.status, lazy.status);
      EXPECT_EQ(every.exec_info, lazy.exec_info);
      EXPECT_EQ(every.db_entry, lazy.db_entry);
      EXPECT_EQ(every.requests, lazy.requests);
      EXPECT_TRUE(IsSubsequence(lazy.hashes, every.hashes));
      *skipped += every.hashes.size() - lazy.hashes.size();
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_THAT(p.bed.Pool().errors, ::testing::IsEmpty());
  }
}

uint32_t Le32(const Bytes& b, size_t at) { return ReadLe32(b.data() + at); }
void Put32(Bytes& b, size_t at, uint32_t v) { WriteLe32(b.data() + at, v); }

// The certificate table grown by an 8-byte remainder no entry fills: the
// table's end is not met exactly, which voids what the signatures gave.
Bytes LooseTable(const Bytes& signed_image) {
  Bytes b = signed_image;
  size_t dir = Le32(b, 0x3C) + 24 + 112 + 4 * 8;
  Put32(b, dir + 4, Le32(b, dir + 4) + 8);
  b.resize(b.size() + 8, 0);
  return b;
}
// Every section over the same raw data: each lies in the file, but together
// they hash more than the file holds, so no digest can be made.
Bytes OverlappingSections(const Bytes& image) {
  Bytes b = image;
  size_t pe = Le32(b, 0x3C);
  uint32_t count = ReadLe16(b.data() + pe + 6), optional = ReadLe16(b.data() + pe + 20);
  uint32_t headers = Le32(b, pe + 24 + 60);
  for (uint32_t i = 0; i < count; ++i) {
    size_t s = pe + 24 + optional + 40 * i;
    Put32(b, s + 16, static_cast<uint32_t>(b.size()) - headers);  // SizeOfRawData
    Put32(b, s + 20, headers);                                    // PointerToRawData
  }
  return b;
}

TEST(EveryDigest, SkippingChangesNoResult) {
  pki::SignedImages& img = pki::SignedImages::Get();
  if (!img.ok) GTEST_SKIP() << img.why;
  std::vector<model::Image> images = model::Images(img);
  model::Lists lists(img);
  std::vector<Case> cases;
  for (const model::Case& c : model::Matrix(images))
    cases.push_back(
        {c.Text(), c.image->bytes, lists.Of(c.db), lists.Of(c.dbx), lists.Of(c.dbt), c.secure_boot, c.audit_mode});

  // Several digest types per database, with and without the image's own.
  auto digest = [&](model::Alg a, bool own) { return lists.Of({Entry::Digest, model::Ca, a, model::NoTime, own}); };
  const Bytes caX509 = lists.Of({Entry::X509, model::Ca});
  const std::vector<std::pair<const char*, Db>> dbs = {
      {"none", Bytes{}},
      {"x509 ca", caX509},
      {"x509 ca + own sha384", Cat({caX509, digest(model::Sha384, true)})},
      {"other sha256 + own sha512", Cat({digest(model::Sha256, false), digest(model::Sha512, true)})},
      {"other sha256/384/512",
       Cat({digest(model::Sha256, false), digest(model::Sha384, false), digest(model::Sha512, false)})},
      {"unreadable", std::nullopt},
  };
  const std::vector<std::pair<const char*, Db>> dbxs = {
      {"none", Bytes{}},
      {"other sha384 + other sha512", Cat({digest(model::Sha384, false), digest(model::Sha512, false)})},
      {"other sha1 + own sha384", Cat({digest(model::Sha1, false), digest(model::Sha384, true)})},
      {"x509 other + own sha512", Cat({lists.Of({Entry::X509, model::Other}), digest(model::Sha512, true)})},
      {"own sha256", digest(model::Sha256, true)},
      {"unreadable", std::nullopt},
  };
  std::vector<std::pair<std::string, Bytes>> pictures;
  for (const model::Image& i : images) pictures.emplace_back(i.name, *i.bytes);
  pictures.emplace_back("sha256, loose table", LooseTable(img.sha256));
  pictures.emplace_back("unsigned, overlapping sections", OverlappingSections(img.unsigned_image));
  pictures.emplace_back("sha256, overlapping sections", OverlappingSections(img.sha256));
  for (const auto& [name, bytes] : pictures)
    for (const auto& [db_name, db] : dbs)
      for (const auto& [dbx_name, dbx] : dbxs)
        for (Setting audit : {Setting(0), Setting(1)})
          cases.push_back({name + " | db " + db_name + " | dbx " + dbx_name + " | AuditMode " + audit.Text(), &bytes,
                           db, dbx, lists.Of({Entry::X509, model::Tsa}), 1, audit});

  const Bytes every_digest_type = Cat({digest(model::Sha1, false), digest(model::Sha256, false),
                                       digest(model::Sha384, false), digest(model::Sha512, false)});
  size_t skipped = 0;
  Compare(cases, every_digest_type, &skipped);
  EXPECT_GT(skipped, 0u) << "no digest was skipped: the comparison shows nothing";
}

}  // namespace
