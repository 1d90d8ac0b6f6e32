// The Secure Boot decision end to end: images signed by osslsigncode under a
// chain made by openssl, handed to FileAuthentication after the end of DXE,
// with "db", "dbx" and "dbt" as a platform owner would enrol them.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

#include "image_auth/image_hash.h"
#include "platform/image_verify_ready.h"
#include "platform/verified_db_entry.h"
#include "testbed/protocols/crypto_service.h"
#include "tests/image_auth/image_auth_fixture.h"
#include "tests/support/pe_builder.h"
#include "tests/support/sig_list_builder.h"
#include "tests/support/signed_images.h"
#include "tests/support/tbs_hash.h"

namespace {

using sigdb::Bytes;
using sigdb::Cat;
using sigdb::EfiTime;
using sigdb::ExecRecord;
using sigdb::SignatureList;
using tb::DevicePath;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr EFI_GUID kFlash = ia::Guid(0x100);

Bytes Digest(const std::string& file, const char* alg) { return imgtest::WitnessDigest(file, alg).value_or(Bytes{}); }

class VerifyTest : public ia::ImageAuthTest {
 protected:
  void SetUp() override {
    if (!img.ok) GTEST_SKIP() << img.why;
    disks.Add({.path = disk.Bytes()});
  }
  // Start-up as the platform runs it: the driver, then the crypto service and
  // the verify-ready signal, then the end of DXE so that disk images pass the gate.
  void Boot(bool crypto_service = true) {
    Start();
    if (crypto_service) crypto = tb::InstallCryptoService(bed);
    bed.Install(gImageVerifyReadyProtocolGuid, &verify_ready);
    bed.SignalGroup(gEfiEndOfDxeEventGroupGuid);
  }
  void Db(const std::u16string& name, const Bytes& data) { bed.SetVariable(name, gEfiImageSecurityDatabaseGuid, data); }
  void Global(const std::u16string& name, uint8_t value) { bed.SetVariable(name, gEfiGlobalVariableGuid, {value}); }
  Bytes X509(const char* name) { return SignatureList(gEfiCertX509Guid, {img.Der(name)}); }

  EFI_STATUS Run(Bytes image, const Bytes& path) {
    images.push_back(std::move(image));
    Bytes& b = images.back();
    return FileAuthentication(&gImageAuthSecurity2, tb::AsPath(path), b.data(), b.size(), FALSE);
  }
  EFI_STATUS Run(const Bytes& image) { return Run(image, file); }
  // Each case names its own file, so no record of it repeats an earlier one.
  Bytes CasePath() {
    std::u16string name = u"\\EFI\\case" + std::u16string(1, static_cast<char16_t>(u'A' + cases_++)) + u".efi";
    return DevicePath(disk).Hd(1, 34, 100, ia::Guid(1)).File(name).Bytes();
  }
  // Runs one image and returns the records it added.
  std::vector<ExecRecord> RunCase(const Bytes& image, EFI_STATUS* status) {
    size_t before = Records().size();
    *status = Run(image, CasePath());
    auto r = Records();
    return std::vector<ExecRecord>(r.begin() + static_cast<long>(before), r.end());
  }

  std::vector<ExecRecord> Records() { return sigdb::DecodeExecTable(bed.ConfigTable(gEfiImageSecurityDatabaseGuid)); }
  std::optional<std::pair<uint32_t, uint32_t>> DbEntry() {
    const auto* t = static_cast<const uint8_t*>(bed.ConfigTable(gVerifiedDbEntryTableGuid));
    if (t == nullptr) return std::nullopt;
    return std::make_pair(sigdb::Rd32(t), sigdb::Rd32(t + 4));
  }
  // After each image only driver state and the two published tables stay.
  void ExpectOnlyTables() {
    std::set<const void*> published = {bed.ConfigTable(gEfiImageSecurityDatabaseGuid),
                                       bed.ConfigTable(gVerifiedDbEntryTableGuid)};
    std::set<const void*> owned = {gImageAuth.FvDescBase, gImageAuth.Handlers, gImageAuth.TrustedFv,
                                   gImageAuth.Deferred, bed.ConfigTable(gFvDescriptorTableGuid)};
    for (UINTN i = 0; i < gImageAuth.DeferredCount; ++i) owned.insert(gImageAuth.Deferred[i].DevicePath);
    for (const tb::Allocation& a : bed.Pool().Live()) {
      EXPECT_TRUE(owned.count(a.ptr) || published.count(a.ptr)) << "stray block of " << a.size << " bytes";
    }
    EXPECT_THAT(bed.Pool().errors, IsEmpty());
  }
  // The certificate-hash entry of a chain certificate, with its revocation time.
  Bytes TbsHash(const char* name, const Bytes& revoked) {
    return SignatureList(gEfiCertX509Sha256Guid, {Cat({pki::TbsHash(img.Der(name), EVP_sha256()), revoked})});
  }
  // A copy of `image` with extra bytes appended to its certificate table,
  // which ends the file.
  static Bytes AppendToCertTable(Bytes image, const Bytes& extra) {
    uint32_t pe = imgtest::Get32(image, 60);
    size_t dir = pe + 24 + 112 + 4 * 8;
    EXPECT_EQ(imgtest::Get32(image, dir) + imgtest::Get32(image, dir + 4), image.size());
    imgtest::Put32(image, dir + 4, imgtest::Get32(image, dir + 4) + static_cast<uint32_t>(extra.size()));
    image.insert(image.end(), extra.begin(), extra.end());
    return image;
  }

  pki::SignedImages& img = pki::SignedImages::Get();
  DevicePath disk = DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1);
  Bytes file = DevicePath(disk).Hd(1, 34, 100, ia::Guid(1)).File(u"\\EFI\\a.efi").Bytes();
  std::unique_ptr<tb::CryptoService> crypto;
  std::vector<Bytes> images;  // buffers stay alive: the tables may name them
  uint64_t verify_ready = 0;
  int cases_ = 0;
};

TEST_F(VerifyTest, SignedImageAcceptedThroughAnyCertificateOfItsChain) {
  Bytes otherList = X509("other");
  Boot();
  for (const char* anchor : {"ca", "int", "signer"}) {
    for (const Bytes* image : {&img.sha256, &img.sha384}) {
      SCOPED_TRACE(std::string(anchor) + (image == &img.sha256 ? " sha256" : " sha384"));
      Db(u"db", Cat({otherList, X509(anchor)}));
      EFI_STATUS status;
      EXPECT_THAT(RunCase(*image, &status), IsEmpty());
      EXPECT_EQ(EFI_SUCCESS, status);
      EXPECT_EQ(std::make_pair(static_cast<uint32_t>(otherList.size() + 28),
                               static_cast<uint32_t>(16 + img.Der(anchor).size())),
                DbEntry());
      ExpectOnlyTables();
    }
  }
}

TEST_F(VerifyTest, NothingInDbRefusedWithTheSha512Digest) {
  Db(u"db", X509("other"));
  Boot();
  EXPECT_EQ(EFI_ACCESS_DENIED, Run(img.sha256));
  auto r = Records();
  ASSERT_THAT(r, SizeIs(1));
  EXPECT_EQ(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, r[0].action);
  EXPECT_EQ(gEfiCertSha512Guid, r[0].SignatureType());
  EXPECT_EQ(Digest(img.File("sha256.efi"), "sha512"), r[0].SignatureData());
  EXPECT_EQ(file, r[0].path);
  EXPECT_EQ(
      u"PciRoot(0x0)/Pci(0x1D,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)/"
      u"HD(1,GPT,00000001-5EED-4A11-9F01-020304050607,0x22,0x64)/\\EFI\\a.efi",
      r[0].name);
  EXPECT_EQ(std::nullopt, DbEntry());
  ExpectOnlyTables();
}

TEST_F(VerifyTest, DbxRevokesWhateverDbSays) {
  struct Case {
    const char* what;
    Bytes dbx;
    const Bytes* image;
    EFI_STATUS status;
  } cases[] = {
      {"intermediate certificate", X509("int"), &img.sha256, EFI_ACCESS_DENIED},
      {"signer certificate hash, revoked from 1970", TbsHash("signer", EfiTime(1970, 1, 1)), &img.sha256,
       EFI_ACCESS_DENIED},
      {"hash revoked before the time stamp", TbsHash("signer", EfiTime(2029, 12, 31)), &img.stamped, EFI_ACCESS_DENIED},
      {"hash revoked after the time stamp", TbsHash("signer", EfiTime(2030, 1, 2)), &img.stamped, EFI_SUCCESS},
      {"hash revoked after signing but no time stamp", TbsHash("signer", EfiTime(2030, 1, 2)), &img.sha256,
       EFI_ACCESS_DENIED},
      {"unrelated certificate", X509("other"), &img.sha256, EFI_SUCCESS},
  };
  Boot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db(u"db", X509("ca"));
    Db(u"dbx", c.dbx);
    Db(u"dbt", X509("tsa"));
    auto entry = DbEntry();
    EFI_STATUS status;
    auto r = RunCase(*c.image, &status);
    EXPECT_EQ(c.status, status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_THAT(r, IsEmpty());
    } else {
      // One record: the signature's own digest, current when "dbx" matched.
      ASSERT_THAT(r, SizeIs(1));
      EXPECT_EQ(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, r[0].action);
      EXPECT_EQ(gEfiCertSha256Guid, r[0].SignatureType());
      EXPECT_EQ(Digest(img.File("a.efi"), "sha256"), r[0].SignatureData());
      EXPECT_EQ(entry, DbEntry());  // a refused image names no entry
    }
    ExpectOnlyTables();
  }
}

TEST_F(VerifyTest, UnsignedImageByItsDigests) {
  std::string a = img.File("a.efi");
  Bytes d256 = Digest(a, "sha256"), d384 = Digest(a, "sha384"), d512 = Digest(a, "sha512");
  Bytes other(32, 0x77);
  struct Case {
    const char* what;
    Bytes db, dbx;
    EFI_STATUS status;
    Bytes recorded;  // the digest of the one refusal record
    uint32_t action;
  } cases[] = {
      {"sha256 in db", SignatureList(gEfiCertSha256Guid, {other, d256}), {}, EFI_SUCCESS, {}, 0},
      {"sha384 in db", SignatureList(gEfiCertSha384Guid, {d384}), {}, EFI_SUCCESS, {}, 0},
      {"sha512 in db", SignatureList(gEfiCertSha512Guid, {d512}), {}, EFI_SUCCESS, {}, 0},
      {"sha256 in dbx", SignatureList(gEfiCertSha256Guid, {d256}), SignatureList(gEfiCertSha256Guid, {d256}),
       EFI_ACCESS_DENIED, d256, EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND},
      {"sha384 in dbx", SignatureList(gEfiCertSha256Guid, {d256}), SignatureList(gEfiCertSha384Guid, {d384}),
       EFI_ACCESS_DENIED, d384, EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND},
      {"sha512 in dbx after a db match", SignatureList(gEfiCertSha256Guid, {d256}),
       SignatureList(gEfiCertSha512Guid, {d512}), EFI_ACCESS_DENIED, d512, EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND},
      {"in neither",
       SignatureList(gEfiCertSha256Guid, {other}),
       {},
       EFI_ACCESS_DENIED,
       d512,
       EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
  };
  Boot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db(u"db", c.db);
    Db(u"dbx", c.dbx);
    EFI_STATUS status;
    auto r = RunCase(img.unsigned_image, &status);
    EXPECT_EQ(c.status, status);
    if (c.recorded.empty()) {
      EXPECT_THAT(r, IsEmpty());
    } else {
      ASSERT_THAT(r, SizeIs(1));
      EXPECT_EQ(c.action, r[0].action);
      EXPECT_EQ(c.recorded, r[0].SignatureData());
    }
    EXPECT_EQ(std::nullopt, DbEntry());
    ExpectOnlyTables();
  }
}

TEST_F(VerifyTest, DbDigestMatchKeepsTheLastCertificateEntry) {
  Bytes db = Cat({X509("ca"), SignatureList(gEfiCertSha256Guid, {Digest(img.File("a.efi"), "sha256")})});
  Db(u"db", db);
  Boot();
  EXPECT_EQ(EFI_SUCCESS, Run(img.sha256));
  auto entry = DbEntry();
  EXPECT_EQ(EFI_SUCCESS, Run(img.unsigned_image));
  EXPECT_EQ(entry, DbEntry());
  EXPECT_EQ(28u, entry->first);
  ExpectOnlyTables();
}

TEST_F(VerifyTest, CertificateTableEntriesAndTheirEnd) {
  Bytes d256 = Digest(img.File("a.efi"), "sha256");
  // A GUID entry of another kind is stepped over; 8-byte aligned, it ends the table exactly.
  Bytes foreign = Cat({sigdb::Le32(32), {0x00, 0x02, 0xF1, 0x0E}, sigdb::GuidBytes(kFlash), Bytes(8, 0xEE)});
  // An entry claiming more than the table holds ends the walk early.
  Bytes broken = Cat({sigdb::Le32(0x100), {0x00, 0x02, 0x02, 0x00}, Bytes(8, 0)});
  // dwLength 0x13 is padded to 0x18: the next entry starts there.
  Bytes odd = Cat({sigdb::Le32(0x13), {0x00, 0x02, 0x99, 0x00}, Bytes(16, 0), foreign});
  struct Case {
    const char* what;
    Bytes image;
    Bytes db;
    EFI_STATUS status;
  } cases[] = {
      {"foreign GUID entry skipped", AppendToCertTable(img.sha256, foreign), X509("ca"), EFI_SUCCESS},
      {"unknown type with an odd length, then aligned", AppendToCertTable(img.sha256, odd), X509("ca"), EFI_SUCCESS},
      {"malformed last entry voids the signature", AppendToCertTable(img.sha256, broken), X509("ca"),
       EFI_ACCESS_DENIED},
      {"malformed last entry, digest in db", AppendToCertTable(img.sha256, broken),
       Cat({X509("ca"), SignatureList(gEfiCertSha256Guid, {d256})}), EFI_SUCCESS},
  };
  Boot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db(u"db", c.db);
    EFI_STATUS status;
    RunCase(c.image, &status);
    EXPECT_EQ(c.status, status);
    ExpectOnlyTables();
  }
}

TEST_F(VerifyTest, AuditModeAcceptsAndRecordsWhatItFound) {
  std::string a = img.File("a.efi");
  Bytes d256 = Digest(a, "sha256"), d384 = Digest(a, "sha384"), d512 = Digest(a, "sha512");
  Global(u"SecureBoot", 0);
  Global(u"AuditMode", 1);
  Db(u"db", X509("ca"));
  Db(u"dbx", SignatureList(gEfiCertSha384Guid, {d384}));
  Boot();

  // Unsigned: each digest recorded once, the "dbx" one as found.
  Bytes path2 = DevicePath(disk).Hd(1, 34, 100, ia::Guid(1)).File(u"\\EFI\\b.efi").Bytes();
  EXPECT_EQ(EFI_SUCCESS, Run(img.unsigned_image, path2));
  auto r = Records();
  ASSERT_THAT(r, SizeIs(3));
  EXPECT_EQ(0x09u, r[0].action);
  EXPECT_EQ(d256, r[0].SignatureData());
  EXPECT_EQ(0x0Cu, r[1].action);
  EXPECT_EQ(d384, r[1].SignatureData());
  EXPECT_EQ(0x09u, r[2].action);  // in neither; the refusal record that follows repeats it
  EXPECT_EQ(d512, r[2].SignatureData());

  // Signed with an extra certificate: the unchained one as failed, the chain
  // as passed, then the digests.
  EXPECT_EQ(EFI_SUCCESS, Run(img.extra));
  r = Records();
  ASSERT_THAT(r, SizeIs(3 + 3 + 3));
  EXPECT_EQ(0x09u, r[3].action);
  EXPECT_EQ(img.Der("other"), r[3].SignatureData());
  EXPECT_EQ(0x0Au, r[4].action);
  EXPECT_EQ(img.Der("signer"), r[4].SignatureData());
  EXPECT_EQ(0x0Au, r[5].action);
  EXPECT_EQ(img.Der("int"), r[5].SignatureData());
  EXPECT_EQ(gEfiCertX509Guid, r[5].SignatureType());
  EXPECT_EQ(d256, r[6].SignatureData());
  EXPECT_EQ(1u, crypto->releases);
  EXPECT_TRUE(crypto->kept.empty());

  // A broken header: accepted, nothing recorded.
  Bytes broken = img.unsigned_image;
  broken[imgtest::Get32(broken, 60)] = 'X';
  EXPECT_EQ(EFI_SUCCESS, Run(broken));
  EXPECT_THAT(Records(), SizeIs(9));
  ExpectOnlyTables();
}

// An audit record whose list cannot be built leaves the action as the
// look-ups gave it, so the refusal record then carries the plain action.
TEST_F(VerifyTest, AuditDigestListThatCannotBeBuiltKeepsThePlainAction) {
  std::string a = img.File("a.efi");
  Global(u"AuditMode", 1);
  Db(u"db", SignatureList(gEfiCertSha256Guid, {Bytes(32, 0x77)}));
  Boot();
  // A dry run counts the allocations of one case; its last three are the
  // SHA-512 audit list, its record and the refusal list.
  uint64_t before = bed.Pool().Attempts();
  EFI_STATUS status;
  ASSERT_THAT(RunCase(img.unsigned_image, &status), SizeIs(3));
  uint64_t perCase = bed.Pool().Attempts() - before;
  bed.Pool().FailAt(bed.Pool().Attempts() + perCase - 2);
  auto r = RunCase(img.unsigned_image, &status);
  EXPECT_EQ(EFI_SUCCESS, status);
  ASSERT_THAT(r, SizeIs(3));
  EXPECT_EQ(0x09u, r[1].action);
  EXPECT_EQ(Digest(a, "sha384"), r[1].SignatureData());
  EXPECT_EQ(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, r[2].action);
  EXPECT_EQ(Digest(a, "sha512"), r[2].SignatureData());
  bed.Pool().NoFailures();
  ExpectOnlyTables();
}

TEST_F(VerifyTest, WithoutTheCryptoServiceEverythingIsRefused) {
  Global(u"AuditMode", 1);
  Boot(/*crypto_service=*/false);
  EXPECT_EQ(EFI_ACCESS_DENIED, Run(img.sha256));
  auto r = Records();
  ASSERT_THAT(r, SizeIs(1));
  EXPECT_EQ(0x0Du, r[0].action);
  EXPECT_TRUE(r[0].signature.empty());
  ExpectOnlyTables();
}

TEST_F(VerifyTest, SecureBootOffChecksNothing) {
  Global(u"SecureBoot", 0);
  Boot();
  EXPECT_EQ(EFI_SUCCESS, Run(img.sha256));
  EXPECT_EQ(EFI_SUCCESS, Run(img.unsigned_image));
  EXPECT_EQ(nullptr, bed.ConfigTable(gEfiImageSecurityDatabaseGuid));
  ExpectOnlyTables();
}

// A node shorter than its own header: the refusal is recorded with the path
// cut before that node, where its text stops too, and nothing behind the
// path's end node is read.
// The record keeps the path up to the short node and closes it with an end
// node of its own, so the table holds only well-formed paths.
TEST_F(VerifyTest, PathWithAShortNodeIsRecordedUpToItAndEnded) {
  Db(u"db", X509("other"));
  Boot();
  Bytes root = DevicePath().PciRoot(0).Bytes();
  root.resize(root.size() - 4);  // without its end node
  Bytes path = Cat({root, {0x04, 0x04, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00}});
  EXPECT_EQ(EFI_ACCESS_DENIED, Run(img.unsigned_image, path));

  const auto* t = static_cast<const uint8_t*>(bed.ConfigTable(gEfiImageSecurityDatabaseGuid));
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(1u, sigdb::Rd32(t));
  const uint8_t* rec = t + 8;
  const std::u16string name = u"PciRoot(0x0)";
  const size_t nameSize = 2 * (name.size() + 1), listSize = 28 + 16 + 64;
  EXPECT_EQ(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, sigdb::Rd32(rec));
  Bytes ended = DevicePath().PciRoot(0).Bytes();
  ASSERT_EQ(8 + nameSize + ended.size() + listSize, sigdb::Rd32(rec + 4));
  EXPECT_EQ(0, std::memcmp(rec + 8, name.c_str(), nameSize));
  EXPECT_EQ(ended, Bytes(rec + 8 + nameSize, rec + 8 + nameSize + ended.size()));
  const uint8_t* list = rec + 8 + nameSize + ended.size();
  EXPECT_EQ(0, std::memcmp(list, &gEfiCertSha512Guid, sizeof(EFI_GUID)));
  EXPECT_EQ(Digest(img.File("a.efi"), "sha512"), Bytes(list + 44, list + listSize));
  ExpectOnlyTables();
}

// A setting that cannot be read leaves verification on and audit mode off;
// so does one that is present but empty.
struct SettingCase {
  const char* what;
  std::optional<uint8_t> secure_boot, audit_mode;  // nothing: not readable
  bool empty;                                      // the unreadable one is present with no data instead
  EFI_STATUS status;
};
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.what; }
class VerifySettingsTest : public VerifyTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(VerifySettingsTest, UnreadableSettingsKeepVerificationOn) {
  const SettingCase& c = GetParam();
  for (auto [name, value] : {std::pair{u"SecureBoot", c.secure_boot}, std::pair{u"AuditMode", c.audit_mode}}) {
    if (value) {
      Global(name, *value);
    } else if (c.empty) {
      bed.SetVariable(name, gEfiGlobalVariableGuid, {});
    } else {
      bed.FailVariableRead(name, EFI_DEVICE_ERROR);
    }
  }
  Boot();
  EFI_STATUS status;
  auto r = RunCase(img.unsigned_image, &status);
  EXPECT_EQ(c.status, status);
  EXPECT_THAT(r, SizeIs(c.status == EFI_SUCCESS ? 0 : 1));
  ExpectOnlyTables();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, VerifySettingsTest,
    ::testing::Values(SettingCase{"SecureBoot_unreadable", std::nullopt, 0, false, EFI_ACCESS_DENIED},
                      SettingCase{"SecureBoot_empty", std::nullopt, 0, true, EFI_ACCESS_DENIED},
                      SettingCase{"AuditMode_unreadable", 1, std::nullopt, false, EFI_ACCESS_DENIED},
                      SettingCase{"AuditMode_empty", 1, std::nullopt, true, EFI_ACCESS_DENIED},
                      SettingCase{"SecureBoot_off_AuditMode_unreadable", 0, std::nullopt, false, EFI_SUCCESS}),
    [](const ::testing::TestParamInfo<SettingCase>& i) { return std::string(i.param.what); });

// From a trusted volume: accepted before any variable is read.
TEST_F(VerifyTest, FirmwareImagesAreNotChecked) {
  PublishFvTable({{kFlash, 0x1000, 0x1000, FV_DESCRIPTOR_TRUSTED}});
  AddVolume(DevicePath().Fv(kFlash).Bytes());
  Boot();
  uint64_t reads = bed.VariableReads(u"AuditMode");
  EXPECT_EQ(EFI_SUCCESS, Run(img.unsigned_image, DevicePath().Fv(kFlash).FvFile(ia::Guid(0x400)).Bytes()));
  EXPECT_EQ(reads, bed.VariableReads(u"AuditMode"));
  EXPECT_EQ(nullptr, bed.ConfigTable(gEfiImageSecurityDatabaseGuid));
  ExpectOnlyTables();
}

}  // namespace

namespace {

// "AuditMode" audits only when it reads exactly 1 and "SecureBoot" is off
// only when it reads exactly 0: a revoked digest with a later "db" digest
// stays refused under every other value.
TEST_F(VerifyTest, SettingsOtherThanZeroAndOneEnforce) {
  Db(u"db", SignatureList(gEfiCertSha384Guid, {Digest(img.File("a.efi"), "sha384")}));
  Db(u"dbx", SignatureList(gEfiCertSha256Guid, {Digest(img.File("a.efi"), "sha256")}));
  Global(u"SecureBoot", 2);
  Boot();
  for (uint8_t audit : {0, 2, 0x80, 0xFF}) {
    Global(u"AuditMode", audit);
    EXPECT_EQ(EFI_ACCESS_DENIED, Run(img.unsigned_image, CasePath())) << int{audit};
  }
  Global(u"AuditMode", 1);
  EXPECT_EQ(EFI_SUCCESS, Run(img.unsigned_image, CasePath()));
}

// A "dbx" whose lists do not parse to its end forbids every image, as an
// unreadable one does: an image "db" vouches for is refused, and so is one
// whose revoked digest hides behind the fault. Lists of types the driver does
// not read only have to be framed.
TEST_F(VerifyTest, MalformedDbxRefusesEveryImage) {
  Bytes own = SignatureList(gEfiCertSha256Guid, {Digest(img.File("a.efi"), "sha256")});
  Bytes misSized = SignatureList(gEfiCertSha256Guid, {Bytes(33, 0x11)});  // 49-byte entries
  Bytes cut = SignatureList(gEfiCertSha384Guid, {Bytes(48, 0x22)});
  cut.resize(cut.size() - 1);  // the list claims one byte more than the data holds
  Bytes unknown = SignatureList(EFI_GUID{0x1234, 0, 0, {1}}, {Bytes(3, 0x33)});
  Db(u"db", X509("ca"));
  Boot();
  struct Case {
    const char* what;
    Bytes dbx;
    const Bytes* image;
    EFI_STATUS status;
  } cases[] = {
      {"mis-sized list, signed image db allows", misSized, &img.sha256, EFI_ACCESS_DENIED},
      {"cut list, signed image db allows", Cat({X509("other"), cut}), &img.sha256, EFI_ACCESS_DENIED},
      {"own digest behind a mis-sized list", Cat({misSized, own}), &img.unsigned_image, EFI_ACCESS_DENIED},
      {"a list shorter than a list header first", Cat({Bytes(20, 0), own}), &img.sha512, EFI_ACCESS_DENIED},
      {"unknown type of odd entries, signed image db allows", Cat({unknown, X509("other")}), &img.sha256, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db(u"dbx", c.dbx);
    EXPECT_EQ(c.status, Run(*c.image, CasePath()));
  }
  Global(u"AuditMode", 1);
  Db(u"dbx", misSized);
  EFI_STATUS status;
  auto r = RunCase(img.sha256, &status);
  EXPECT_EQ(EFI_SUCCESS, status);
  bool found = false;
  for (const ExecRecord& rec : r)
    found = found || (rec.action & EFI_IMAGE_EXECUTION_AUTHENTICATION) == EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
  EXPECT_TRUE(found) << "audit mode records the refusal a malformed dbx gives";
}

// An image whose section runs need more than the 27 regions the service
// takes has no digest: refused, recorded nothing, and the service never gets
// more than 27 regions. Sections whose data follow each other are one run,
// however many there are.
TEST_F(VerifyTest, RegionLimitOfTheService) {
  imgtest::PeSpec contiguous;
  contiguous.file_alignment = 0x20;
  contiguous.sections.assign(30, imgtest::SectionSpec{.raw_size = 0x20});
  Bytes thirty = imgtest::MakePe(contiguous);
  Bytes scattered = imgtest::SectionsApart(30, 0);   // thirty sections, each behind a hole
  Bytes d256 = Digest(img.File("a.efi"), "sha256");  // another image's: matches neither
  Db(u"dbx", SignatureList(gEfiCertSha256Guid, {d256}));
  Boot();
  size_t hashes = crypto->hash_calls.size();
  EFI_STATUS status;
  auto r = RunCase(thirty, &status);
  EXPECT_EQ(EFI_ACCESS_DENIED, status);
  EXPECT_THAT(r, SizeIs(1)) << "refused with its SHA-512 digest";
  for (size_t i = hashes; i < crypto->hash_calls.size(); ++i) EXPECT_EQ(3u, crypto->hash_calls[i].addresses.size());
  hashes = crypto->hash_calls.size();
  for (int attempt = 0; attempt < 2; ++attempt) {
    r = RunCase(scattered, &status);
    EXPECT_EQ(EFI_ACCESS_DENIED, status);
    EXPECT_THAT(r, IsEmpty());
  }
  EXPECT_EQ(hashes, crypto->hash_calls.size());
  // In "db" by digest, the run of thirty sections is allowed.
  Bytes own;
  {
    std::string path = imgtest::Scratch("thirty_sections.efi");
    pki::WriteFile(path, thirty);
    own = Digest(path, "sha256");
  }
  Db(u"db", SignatureList(gEfiCertSha256Guid, {own}));
  EXPECT_EQ(EFI_SUCCESS, Run(thirty, CasePath()));
}

// A setting is one byte: "00 01" does not turn Secure Boot off and "01 00"
// does not mean audit mode, whatever the first byte says.
TEST_F(VerifyTest, SecureBootOfTwoBytesEnforces) {
  Db(u"dbx", SignatureList(gEfiCertSha256Guid, {Digest(img.File("a.efi"), "sha256")}));
  bed.SetVariable(u"SecureBoot", gEfiGlobalVariableGuid, {0, 1});
  Global(u"AuditMode", 0);
  Boot();
  EXPECT_EQ(EFI_ACCESS_DENIED, Run(img.unsigned_image, CasePath()));
}

TEST_F(VerifyTest, AuditModeOfTwoBytesEnforces) {
  Db(u"dbx", SignatureList(gEfiCertSha256Guid, {Digest(img.File("a.efi"), "sha256")}));
  Boot();
  for (const Bytes& audit : {Bytes{1, 0}, Bytes{1, 1}, Bytes{1, 0, 0, 0}}) {
    bed.SetVariable(u"AuditMode", gEfiGlobalVariableGuid, audit);
    EXPECT_EQ(EFI_ACCESS_DENIED, Run(img.unsigned_image, CasePath())) << audit.size() << " bytes";
  }
  Global(u"AuditMode", 1);
  EXPECT_EQ(EFI_SUCCESS, Run(img.unsigned_image, CasePath()));
}

// The service's "no" comes in any error but the two that mean it could not
// decide. For the digest-algorithm request a "no" steps over that signature
// and the next one decides; "could not decide" refuses, and in audit mode the
// signatures and digests behind it are still examined and recorded.
TEST_F(VerifyTest, DigestAlgorithmAnswersByTheStatusConvention) {
  Db(u"db", X509("ca"));
  Boot();
  struct Case {
    const char* what;
    EFI_STATUS answer;
    EFI_STATUS status;
  } cases[] = {
      {"EFI_NOT_FOUND", EFI_NOT_FOUND, EFI_SUCCESS},
      {"EFI_SECURITY_VIOLATION", EFI_SECURITY_VIOLATION, EFI_SUCCESS},
      {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER, EFI_SUCCESS},
      {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED, EFI_SUCCESS},
      {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES, EFI_ACCESS_DENIED},
      {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR, EFI_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first of the two signatures is the stranger's, which db does not
    // vouch for; the second one's chain reaches the db root.
    crypto->misreport_request_call = std::pair{crypto->requests.size(), c.answer};
    EFI_STATUS status;
    auto r = RunCase(img.two, &status);
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(CRYPTO_REQ_DIGEST_ALGORITHM, crypto->requests[crypto->misreport_request_call->first].code);
    crypto->misreport_request_call.reset();
  }
  // Audit mode: the undecided first signature takes nothing from what is
  // recorded of the second, nor of the digests.
  Global(u"AuditMode", 1);
  EFI_STATUS plainStatus;
  auto plain = RunCase(img.two, &plainStatus);
  crypto->misreport_request_call = std::pair{crypto->requests.size(), EFI_DEVICE_ERROR};
  EFI_STATUS status;
  auto undecided = RunCase(img.two, &status);
  crypto->misreport_request_call.reset();
  EXPECT_EQ(EFI_SUCCESS, status);
  auto digestRecords = [](const std::vector<ExecRecord>& rs) {
    size_t n = 0;
    for (const ExecRecord& rec : rs)
      n += !rec.signature.empty() && std::memcmp(rec.signature.data(), &gEfiCertX509Guid, 16) != 0;
    return n;
  };
  EXPECT_EQ(3u, digestRecords(undecided)) << "SHA-256, SHA-384 and SHA-512 digests recorded";
  EXPECT_EQ(digestRecords(plain), digestRecords(undecided));
  EXPECT_GT(undecided.size(), digestRecords(undecided)) << "the second signature's certificates are recorded";
}

// A signature revoked by "dbx" refuses the image even when a later signature
// or a digest is in "db".
TEST_F(VerifyTest, RevokedSignatureBeatsALaterDbMatch) {
  Db(u"db", Cat({X509("ca"), SignatureList(gEfiCertSha256Guid, {Digest(img.File("a.efi"), "sha256")})}));
  Db(u"dbx", X509("other"));  // the stranger's root: the first of the two signatures
  Boot();
  EXPECT_EQ(EFI_ACCESS_DENIED, Run(img.two, CasePath()));
  Db(u"dbx", X509("tsa"));
  EXPECT_EQ(EFI_SUCCESS, Run(img.two, CasePath()));
}

// Every signature handed to the service is released, the one "dbx" revoked too.
TEST_F(VerifyTest, EverySignatureIsReleased) {
  Db(u"db", X509("ca"));
  Boot();
  struct Case {
    const char* what;
    Bytes dbx;
    const Bytes* image;
    uint64_t releases;
    EFI_STATUS status;
  } cases[] = {{"revoked", X509("int"), &img.sha256, 1, EFI_ACCESS_DENIED},
               {"allowed", X509("other"), &img.sha256, 1, EFI_SUCCESS},
               {"first of two revoked", X509("other"), &img.two, 1, EFI_ACCESS_DENIED},
               {"second of two revoked", X509("signer"), &img.two, 2, EFI_ACCESS_DENIED},
               {"two, none revoked", X509("tsa"), &img.two, 2, EFI_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db(u"dbx", c.dbx);
    uint64_t before = crypto->releases;
    EXPECT_EQ(c.status, Run(*c.image, CasePath()));
    EXPECT_EQ(c.releases, crypto->releases - before);
  }
}

// A digest that a look-up needs and that cannot be made refuses the image:
// a failed HashRegions call or pool allocation never skips a "dbx" look-up
// nor leaves a digest behind that a later "db" match would trust.
TEST_F(VerifyTest, DigestThatCannotBeMadeRefuses) {
  Bytes d256 = Digest(img.File("a.efi"), "sha256"), d384 = Digest(img.File("a.efi"), "sha384");
  struct Case {
    const char* what;
    const Bytes* image;
    Bytes db, dbx;
  } cases[] = {
      {"signed: SHA-256 in dbx, SHA-384 in db", &img.sha256, SignatureList(gEfiCertSha384Guid, {d384}),
       SignatureList(gEfiCertSha256Guid, {d256})},
      {"unsigned: SHA-256 in db, SHA-384 in dbx", &img.unsigned_image, SignatureList(gEfiCertSha256Guid, {d256}),
       SignatureList(gEfiCertSha384Guid, {d384})},
      {"signed through db, SHA-384 in dbx", &img.sha256, X509("ca"), SignatureList(gEfiCertSha384Guid, {d384})},
  };
  Boot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db(u"db", c.db);
    Db(u"dbx", c.dbx);
    Bytes path = CasePath();
    size_t hashes = crypto->hash_calls.size();
    uint64_t first = bed.Pool().Attempts();
    EXPECT_EQ(EFI_ACCESS_DENIED, Run(*c.image, path));
    size_t calls = crypto->hash_calls.size() - hashes;
    uint64_t allocations = bed.Pool().Attempts() - first;
    ASSERT_GE(calls, 1u);
    for (size_t k = 0; k < calls; ++k) {
      crypto->fail_hash_call = crypto->hash_calls.size() + k;
      EXPECT_EQ(EFI_ACCESS_DENIED, Run(*c.image, path)) << "HashRegions call " << k << " fails";
      crypto->fail_hash_call.reset();
    }
    for (uint64_t k = 1; k <= allocations; ++k) {
      bed.Pool().FailAt(bed.Pool().Attempts() + k);
      EXPECT_EQ(EFI_ACCESS_DENIED, Run(*c.image, path)) << "allocation " << k << " fails";
      bed.Pool().NoFailures();
    }
  }
  // A refusal for a digest that could not be made records nothing, however
  // often the image is tried: a record without a digest is never suppressed
  // as a repeat.
  Db(u"db", SignatureList(gEfiCertSha256Guid, {d256}));
  Db(u"dbx", {});
  for (int attempt = 0; attempt < 3; ++attempt) {
    crypto->fail_hash_call = crypto->hash_calls.size();
    EFI_STATUS status;
    auto r = RunCase(img.unsigned_image, &status);
    EXPECT_EQ(EFI_ACCESS_DENIED, status);
    EXPECT_THAT(r, IsEmpty()) << "attempt " << attempt;
  }
  crypto->fail_hash_call.reset();
}

// "dbx" may list SHA-1 digests: the image's own SHA-1 digest is then made and
// looked up, and a match refuses, whatever signed the image. SHA-1 digests
// never allow, and without a SHA-1 list no SHA-1 digest is made.
TEST_F(VerifyTest, ShaOneDigestInDbxRevokes) {
  Db(u"db", Cat({X509("ca"), SignatureList(gEfiCertSha1Guid, {Digest(img.File("a.efi"), "sha1")})}));
  Boot();
  auto sha1Calls = [&] {
    size_t n = 0;
    for (const auto& call : crypto->hash_calls) n += call.algorithm == gEfiHashAlgorithmSha1Guid;
    return n;
  };
  for (const Bytes* image : {&img.sha256, &img.sha1}) {
    SCOPED_TRACE(image == &img.sha1 ? "SHA-1 signature" : "SHA-256 signature");
    Db(u"dbx", SignatureList(gEfiCertSha1Guid, {Bytes(20, 0x11)}));
    EXPECT_EQ(EFI_SUCCESS, Run(*image, CasePath()));
    Db(u"dbx", SignatureList(gEfiCertSha1Guid, {Bytes(20, 0x11), Digest(img.File("a.efi"), "sha1")}));
    EFI_STATUS status;
    auto r = RunCase(*image, &status);
    EXPECT_EQ(EFI_ACCESS_DENIED, status);
    ASSERT_THAT(r, SizeIs(1));
    EXPECT_EQ(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, r[0].action);
    EXPECT_EQ(gEfiCertSha1Guid, r[0].SignatureType());
  }
  Db(u"dbx", SignatureList(gEfiCertSha256Guid, {Bytes(32, 0x11)}));
  size_t before = sha1Calls();
  EXPECT_EQ(EFI_ACCESS_DENIED, Run(img.unsigned_image, CasePath())) << "a SHA-1 digest in db allows nothing";
  EXPECT_EQ(before, sha1Calls());
}

}  // namespace

namespace {

// Digests are made only where a result can depend on them: a signature's own
// algorithm, a "dbx" list of the type (any type when "dbx" cannot be read),
// a "db" list while nothing has allowed the image, every type in audit mode,
// and SHA-512 for the record of a refusal no look-up decided.
TEST_F(VerifyTest, DigestsMadeOnlyWhereAResultDependsOnThem) {
  Bytes other256 = SignatureList(gEfiCertSha256Guid, {Bytes(32, 0x5A)});
  Bytes other384 = SignatureList(gEfiCertSha384Guid, {Bytes(48, 0x5A)});
  Bytes other1 = SignatureList(gEfiCertSha1Guid, {Bytes(20, 0x5A)});
  Bytes own256 = SignatureList(gEfiCertSha256Guid, {Digest(img.File("a.efi"), "sha256")});
  const EFI_GUID &s1 = gEfiHashAlgorithmSha1Guid, &s256 = gEfiHashAlgorithmSha256Guid,
                 &s384 = gEfiHashAlgorithmSha384Guid, &s512 = gEfiHashAlgorithmSha512Guid;
  struct Case {
    const char* what;
    const Bytes* image;
    Bytes db, dbx;
    bool dbxUnreadable;
    uint8_t audit;
    EFI_STATUS status;
    std::vector<EFI_GUID> made;
  } cases[] = {
      {"unsigned, nothing enrolled: the record's", &img.unsigned_image, {}, {}, false, 0, EFI_ACCESS_DENIED, {s512}},
      {"signed through db", &img.sha256, X509("ca"), {}, false, 0, EFI_SUCCESS, {s256}},
      {"signed through db, SHA-384 list in dbx",
       &img.sha256,
       X509("ca"),
       other384,
       false,
       0,
       EFI_SUCCESS,
       {s256, s384}},
      {"signed through db, SHA-1 list in dbx", &img.sha384, X509("ca"), other1, false, 0, EFI_SUCCESS, {s384, s1}},
      {"signed, not in db, SHA-256 list in db",
       &img.sha384,
       other256,
       {},
       false,
       0,
       EFI_ACCESS_DENIED,
       {s384, s256, s512}},
      {"unsigned, own SHA-256 in db", &img.unsigned_image, own256, {}, false, 0, EFI_SUCCESS, {s256}},
      {"unsigned, own SHA-256 in db, SHA-384 list in dbx",
       &img.unsigned_image,
       own256,
       other384,
       false,
       0,
       EFI_SUCCESS,
       {s256, s384}},
      {"unsigned, audit mode: every type", &img.unsigned_image, {}, {}, false, 1, EFI_SUCCESS, {s256, s384, s512}},
      {"unsigned, dbx unreadable: SHA-1 first, and it revokes",
       &img.unsigned_image,
       own256,
       {},
       true,
       0,
       EFI_ACCESS_DENIED,
       {s1}},
  };
  Boot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db(u"db", c.db);
    Db(u"dbx", c.dbx);
    if (c.dbxUnreadable) bed.FailVariableRead(u"dbx", EFI_DEVICE_ERROR);  // the last case: it stays
    Global(u"AuditMode", c.audit);
    size_t before = crypto->hash_calls.size();
    EXPECT_EQ(c.status, Run(*c.image, CasePath()));
    std::vector<EFI_GUID> made;
    for (size_t i = before; i < crypto->hash_calls.size(); ++i) made.push_back(crypto->hash_calls[i].algorithm);
    EXPECT_EQ(c.made, made);
  }
}

// A service that, on its Nth HashRegions call, first has the driver check
// another image: whatever an outside service does inside a verification,
// each call keeps its own file, digests and "db" match.
struct NestingService {
  static inline CRYPTO_SERVICE_PROTOCOL proto;
  static inline CRYPTO_SERVICE_PROTOCOL* real;
  static inline int calls, nest_at;
  static inline std::function<void()> nested;
  static EFI_STATUS EFIAPI Hash(CRYPTO_SERVICE_PROTOCOL* This, const EFI_GUID* Algorithm, UINTN Count,
                                const UINT8* const* Addresses, const UINTN* Sizes, UINT8* Digest) {
    if (++calls == nest_at) nested();
    return real->HashRegions(This, Algorithm, Count, Addresses, Sizes, Digest);
  }
};

TEST_F(VerifyTest, AVerificationInsideAnotherKeepsEachCallsOwnWork) {
  Boot();
  NestingService::real = gImageVerify.CryptoService;
  NestingService::proto = *NestingService::real;  // the real service knows itself by its leading field
  NestingService::proto.HashRegions = NestingService::Hash;
  gImageVerify.CryptoService = &NestingService::proto;
  // The signed image passes through its signer's "db" certificate; the
  // SHA-384 list in "dbx" has it make a second digest after that match, and
  // the unsigned image is checked inside that second HashRegions call.
  Db(u"db", X509("ca"));
  Db(u"dbx", SignatureList(gEfiCertSha384Guid, {Bytes(48, 0x3C)}));
  Bytes outer = CasePath(), inner = CasePath();
  EFI_STATUS innerStatus = EFI_SUCCESS;
  NestingService::calls = 0;
  NestingService::nest_at = 2;
  NestingService::nested = [&] { innerStatus = Run(img.unsigned_image, inner); };
  EXPECT_EQ(EFI_SUCCESS, Run(img.sha256, outer));
  EXPECT_EQ(EFI_ACCESS_DENIED, innerStatus);
  EXPECT_GE(NestingService::calls, 2);
  // The outer call's "db" match is the one published, not lost to the inner call.
  EXPECT_EQ(std::make_pair(uint32_t{28}, static_cast<uint32_t>(16 + img.Der("ca").size())), DbEntry());
  // One record: the inner image's refusal, with its own SHA-512 digest.
  std::vector<ExecRecord> records = Records();
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(Digest(img.File("a.efi"), "sha512"), records[0].SignatureData());
  ExpectOnlyTables();
  gImageVerify.CryptoService = NestingService::real;
}

}  // namespace
