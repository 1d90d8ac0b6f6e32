// efi-bootcheck on a machine made in the test: an efivarfs folder (BootOrder,
// BootNext, Boot#### load options written here and read back by efi-devpath,
// db and KEK built from certificates) and an ESP folder. With Debian's signed
// shim, grub, MOK manager, fallback and kernel, a dbx update that revokes
// grub's signer must stop the grub entry alone, and say so with exit 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "testbed/core/device_path_builder.h"
#include "tests/support/files.h"
#include "tests/support/pki.h"
#include "tests/support/sig_list_builder.h"
#include "tests/support/tools.h"
#include "tools/bootcheck/bootcheck.h"
#include "tools/devpath/devpath_tool.h"
#include "tools/siglist/siglist_tool.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;

const std::string kDebian = std::string(FW_SOURCE_DIR) + "/build/debian-signed/bin";
const std::string kAssets = std::string(FW_SOURCE_DIR) + "/build/scenario-assets";
// The hyphen is part of the constant because efivarfs names a variable's file by its name, a
// hyphen and its GUID, so callers simply append this to the name.
const std::string kGlobal = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kSecurity = "-d719b2cb-3d3a-4596-a3bc-dad00e67656f";
// Reads as 12345678-1234-1234-1234-123456789ABC in device path text. The efi-devpath check below
// expects that spelling, so the two must change together.
constexpr EFI_GUID kDisk = {0x12345678, 0x1234, 0x1234, {0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}};

Bytes Cat(std::initializer_list<Bytes> parts) { return tb::DevicePath::Cat(parts); }
Bytes Le16(uint16_t v) { return tb::DevicePath::Le16(v); }
Bytes Le32(uint32_t v) { return tb::DevicePath::Le32(v); }

// EFI_LOAD_OPTION: Attributes, FilePathListLength, Description (UCS-2, NUL), the path.
Bytes LoadOption(const std::u16string& description, const Bytes& path, uint32_t attributes = 1) {
  Bytes d;
  // Appending u'\0' sends the terminator through the same loop as the text, low byte first:
  // u"grub" gives 67 00 72 00 75 00 62 00 00 00, ten bytes.
  for (char16_t c : description + u'\0') d.insert(d.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  return Cat({Le32(attributes), Le16(static_cast<uint16_t>(path.size())), d, path});
}
Bytes OnDisk(const std::u16string& file) {
  // The start of 2048 and size of 1 << 20 sectors come back as 0x800 and 0x100000 in the HD() text
  // checked below. Only the file part varies between callers; it is looked up in the folder passed
  // as --esp.
  return tb::DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1).Hd(1, 2048, 1 << 20, kDisk).File(file).Bytes();
}

support::ToolRun BootCheck(const std::vector<std::string>& args) { return support::RunTool(tools::RunBootCheck, args); }
support::ToolRun Siglist(const std::vector<std::string>& args) { return support::RunTool(tools::RunEfiSiglist, args); }

// Each PKCS#7 of an image's certificate table, read here from the PE headers.
std::vector<Bytes> Signatures(const Bytes& pe) {
  std::vector<Bytes> out;
  // The four bytes at 0x3C hold the offset of the PE header, so a shorter input has nothing to
  // read and yields no signatures.
  if (pe.size() < 0x40) return out;
  uint32_t at = sigdb::Rd32(&pe[0x3C]);
  // 24 is the 4-byte PE signature plus the 20-byte file header, 112 the PE32+ optional header up
  // to its data directories, and 4 * 8 skips four entries to the fifth. With the PE header at 0x80
  // the entry is at 0x128.
  size_t dir = at + 24 + 112 + 4 * 8;  // PE32+: the certificate table's data directory entry
  if (dir + 8 > pe.size()) return out;
  // Unlike the other directories, this one holds a file offset and not a memory address, so it
  // indexes the file's bytes directly. The sum is taken in 64 bits so that it cannot wrap.
  uint64_t off = sigdb::Rd32(&pe[dir]), end = off + sigdb::Rd32(&pe[dir + 4]);
  while (off + 8 <= end && end <= pe.size()) {
    uint32_t len = sigdb::Rd32(&pe[off]);
    // The length counts the entry's own 8-byte header. A smaller value would make the range below
    // run backwards, and a zero would leave the loop standing still.
    if (len < 8 || off + len > end) break;
    out.emplace_back(pe.begin() + static_cast<long>(off + 8), pe.begin() + static_cast<long>(off + len));
    // Entries start on 8-byte boundaries, but the length excludes the padding: one of 1477 bytes
    // moves the offset on by 1480.
    off += (len + 7) & ~7u;
  }
  return out;
}

// Fixture that holds one made-up machine: vars stands for efivarfs and esp for the mounted ESP.
// Tests fill them through the helpers, then call Run, which reads whatever the folders hold at
// that moment, so the order of writes and runs matters.
class Machine : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_INSTALLED("openssl", "cert-to-efi-sig-list");
    fs::create_directories(P("vars"));
    fs::create_directories(P("esp/EFI/debian"));
    fs::create_directories(P("esp/EFI/BOOT"));
  }
  std::string P(const std::string& n) const { return w.Path(n); }
  void Var(const std::string& name, const std::string& guid, const Bytes& data, uint32_t attributes = 7) {
    // An efivarfs file begins with the attributes as four little-endian bytes. The default 7 is
    // non-volatile, boot and runtime access; 0x27 adds time-based authenticated writes, as db, dbx
    // and KEK have. A failed ASSERT here leaves only this helper, and the test goes on.
    ASSERT_TRUE(pki::WriteFile(P("vars/" + name + guid), Cat({Le32(attributes), data})));
  }
  void Boot(uint16_t n, const Bytes& option) {
    char name[16];
    // Boot option names use four upper-case hex digits, so 0x1A must become Boot001A.
    snprintf(name, sizeof name, "Boot%04X", n);
    Var(name, kGlobal, option);
  }
  void Order(std::initializer_list<uint16_t> order) {
    Bytes b;
    // The variable is a bare array of 16-bit numbers with no count: {0x10, 0x20} is stored as 10
    // 00 20 00.
    for (uint16_t n : order) b = Cat({b, Le16(n)});
    Var("BootOrder", kGlobal, b);
  }
  // A database variable from an efitools list of the given certificates.
  void Database(const std::string& name, const std::string& certs) {
    // The shell splits certs at spaces, and each certificate becomes a signature list of its own,
    // appended to the others. The old file is removed first because >> would otherwise keep the
    // lists of an earlier call.
    ASSERT_TRUE(w.Run("rm -f " + name + ".esl && for c in " + certs +
                      "; do cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 $c part.esl && "
                      "cat part.esl >> " +
                      name + ".esl; done"))
        << w.Log();
    Var(name, name == "KEK" ? kGlobal : kSecurity, pki::ReadFile(P(name + ".esl")), 0x27);
  }
  Json Run(const std::vector<std::string>& extra, int rc) {
    std::vector<std::string> args = {"--json", "--efivars", P("vars"), "--esp", P("esp")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = BootCheck(args);
    EXPECT_EQ(rc, r.rc) << r.err;
    // Exit code 2 means the input was refused and nothing was printed, so there is no JSON to
    // parse; the mismatch is already reported by the line above.
    return r.rc == 2 ? Json() : Json::parse(r.out);
  }
  // Returns a reference into doc, so callers keep the report in a named variable for as long as
  // they use the entry.
  static const Json& EntryOf(const Json& doc, const std::string& name) {
    for (const auto& e : doc["entries"])
      if (e["entry"] == name) return e;
    // Static because a reference to it is returned after the failure has been recorded.
    static const Json kNone;
    ADD_FAILURE() << "no entry " << name;
    return kNone;
  }
  // Shell commands given to it name files relative to the same folder that P prefixes, which is
  // why both forms appear for one file.
  pki::Workshop w;
};

// The steps build on each other: a run without dbx, the update previewed, the same update under a
// foreign key, then dbx really written and the update repeated, and last a replacing write over
// that dbx. Moving a step changes what the later ones should report.
TEST_F(Machine, DbxUpdateRevokingGrubsSignerStopsGrubAlone) {
  for (const char* f : {"shimx64", "grubx64", "mmx64", "fbx64", "vmlinuz"})
    if (!fs::exists(kDebian + "/" + f + ".efi"))
      GTEST_SKIP() << kDebian << "/" << f << ".efi is missing (scripts/debian-signed fetches it)";
  // The ESP as Debian lays it out, the fallback path holding shim and fallback beside it.
  for (const char* f : {"shimx64", "grubx64", "mmx64", "fbx64"})
    fs::copy_file(kDebian + "/" + f + ".efi", P(std::string("esp/EFI/debian/") + f + ".efi"));
  fs::copy_file(kDebian + "/vmlinuz.efi", P("esp/EFI/debian/vmlinuz"));
  // The removable media path has no Boot#### variable; its entry in the report comes from this
  // file.
  fs::copy_file(kDebian + "/shimx64.efi", P("esp/EFI/BOOT/BOOTX64.EFI"));
  fs::copy_file(kDebian + "/fbx64.efi", P("esp/EFI/BOOT/fbx64.efi"));
  // db: the certificates the signatures carry (Microsoft's UEFI CA 2011 under
  // shim's first signature; Debian's signers of grub, the shim helpers and
  // the kernel). KEK: a key made here, which signs the dbx update.
  std::string certs;
  // fbx64 is left out, so Boot0004 being allowed depends on its signer being covered by the
  // certificates taken from these four.
  for (const char* f : {"shimx64", "grubx64", "mmx64", "vmlinuz"}) {
    std::vector<Bytes> sigs = Signatures(pki::ReadFile(kDebian + "/" + f + ".efi"));
    ASSERT_FALSE(sigs.empty()) << f;
    ASSERT_TRUE(pki::WriteFile(P(std::string(f) + ".p7"), sigs[0]));
    // awk starts a new file at each BEGIN line, giving shimx64-1.pem, shimx64-2.pem and so on. The
    // counter is unset before the first one, so the leading text goes to shimx64-.pem.
    ASSERT_TRUE(w.Run(std::string("openssl pkcs7 -inform DER -in ") + f + ".p7 -print_certs -out " + f +
                      "-chain.pem && awk '/BEGIN/{n++} {print > (\"" + f + "-\" n \".pem\")}' " + f + "-chain.pem"))
        << w.Log();
  }
  // The numbers follow the order of certificates inside each signature, which this test does not
  // control. Checking the subjects stops a different order from quietly putting the wrong
  // certificates in db.
  ASSERT_TRUE(
      w.Run("openssl x509 -in shimx64-2.pem -noout -subject | grep -q 'UEFI CA 2011' && "
            "openssl x509 -in grubx64-1.pem -noout -subject | grep -q 'grub2'"))
      << w.Log();
  Database("db", "shimx64-2.pem grubx64-1.pem mmx64-1.pem vmlinuz-1.pem");
  ASSERT_TRUE(w.TakeKey("kek") && w.Run("openssl req -x509 -new -key kek.key -out kek.pem -days 365 "
                                        "-subj /CN=Integrator\\ KEK"))
      << w.Log();
  Database("KEK", "kek.pem");
  // 6 leaves out the non-volatile bit, since firmware sets SecureBoot anew at each boot.
  Var("SecureBoot", kGlobal, {1}, 6);
  // The case differs from the file on the ESP on purpose: FAT ignores case, while the folder
  // standing in for it may not.
  Boot(0, LoadOption(u"debian", OnDisk(u"\\EFI\\DEBIAN\\SHIMX64.EFI")));
  Boot(1, LoadOption(u"grub", OnDisk(u"\\EFI\\debian\\grubx64.efi")));
  Boot(2, LoadOption(u"MOK manager", OnDisk(u"\\efi\\debian\\mmx64.efi")));
  Boot(3, LoadOption(u"linux", OnDisk(u"\\EFI\\debian\\vmlinuz")));
  Boot(4, LoadOption(u"fallback", OnDisk(u"\\EFI\\BOOT\\fbx64.efi")));
  Order({0, 1, 2, 3});
  // Boot0004 is absent from BootOrder, so only BootNext brings it into the report.
  Var("BootNext", kGlobal, Le16(4));

  // The load options read back by efi-devpath, as written.
  auto dp = support::RunTool(tools::RunEfiDevpath, {"--load-option", "--efivarfs", P("vars/Boot0001" + kGlobal)});
  ASSERT_EQ(0, dp.rc) << dp.err;
  EXPECT_THAT(dp.out, HasSubstr("Description: grub\n"));
  EXPECT_THAT(dp.out,
              HasSubstr("/HD(1,GPT,12345678-1234-1234-1234-123456789ABC,0x800,0x100000)/\\EFI\\debian\\grubx64.efi"));

  Json now = Run({}, 0);
  for (const char* e : {"Boot0000", "Boot0001", "Boot0002", "Boot0003", "Boot0004", "removable media path"}) {
    SCOPED_TRACE(e);
    EXPECT_EQ(true, EntryOf(now, e)["checked"]);
    EXPECT_EQ(true, EntryOf(now, e)["before"]["allowed"]) << EntryOf(now, e)["before"]["reason"];
  }
  EXPECT_EQ(true, EntryOf(now, "Boot0004")["boot_next"]);

  // The update: grub's signer, appended to dbx, signed with the KEK's key.
  auto r = Siglist({"make", "--cert", P("grubx64-1.pem"), "-o", P("revoke.esl")});
  ASSERT_EQ(0, r.rc) << r.err;
  r = Siglist({"auth", "--var", "dbx", "--append", "--key", P("kek.key"), "--cert", P("kek.pem"), "--time",
               "2025-06-01 00:00:00", "-o", P("revoke.auth"), P("revoke.esl")});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_EQ(0, Siglist({"verify-auth", P("revoke.auth"), "--kek", P("vars/KEK" + kGlobal)}).rc);

  Json after = Run({"--dbx-update", P("revoke.auth")}, 1);
  EXPECT_EQ("stops booting", EntryOf(after, "Boot0001")["change"]);
  EXPECT_EQ(false, EntryOf(after, "Boot0001")["after"]["allowed"]);
  EXPECT_THAT(std::string(EntryOf(after, "Boot0001")["after"]["reason"]), HasSubstr("signer in dbx"));
  // These images are signed by other certificates than the one revoked, so their verdicts must
  // stay as they were.
  for (const char* e : {"Boot0000", "Boot0002", "Boot0003", "Boot0004", "removable media path"}) {
    SCOPED_TRACE(e);
    EXPECT_EQ("unchanged", EntryOf(after, e)["change"]);
    EXPECT_EQ(true, EntryOf(after, e)["after"]["allowed"]);
  }
  EXPECT_THAT(std::string(after["summary"]), HasSubstr("1 would stop booting: Boot0001"));
  // KEK was built from a single certificate, hence list 0, entry 0.
  EXPECT_EQ("signed for dbx by KEK list 0 entry 0 (/CN=Integrator KEK)", after["dbx_update"]["authentication"]);

  // The table, before and after, in the text form.
  auto text = BootCheck({"--efivars", P("vars"), "--esp", P("esp"), "--dbx-update", P("revoke.auth")});
  EXPECT_EQ(1, text.rc);
  // Each backslash of the path is written four times: the C++ literal halves them, and the regex
  // halves them again.
  EXPECT_THAT(text.out, ::testing::ContainsRegex(
                            "Boot0001 +grub +\\\\EFI\\\\debian\\\\grubx64.efi +allowed +refused +stops booting"));
  EXPECT_THAT(text.out, ::testing::ContainsRegex("Boot0000 +debian .* allowed +allowed +unchanged"));

  // Signed with a key this machine's KEK does not hold: still shown, and said
  // to be one the firmware would refuse.
  ASSERT_TRUE(w.TakeKey("kek-impostor", "other.key") &&
              w.Run("openssl req -x509 -new -key other.key -out other.pem -days 365 -subj /CN=Integrator\\ KEK"))
      << w.Log();
  // The subject is the same as the real KEK's, so a match by name alone would wrongly accept this
  // update.
  r = Siglist({"auth", "--var", "dbx", "--append", "--key", P("other.key"), "--cert", P("other.pem"), "-o",
               P("other.auth"), P("revoke.esl")});
  ASSERT_EQ(0, r.rc) << r.err;
  Json other = Run({"--dbx-update", P("other.auth")}, 1);
  EXPECT_THAT(std::string(other["dbx_update"]["authentication"]), HasSubstr("the firmware would refuse it"));

  // The same update given twice adds nothing the second time: once applied, nothing changes.
  auto dbx = pki::ReadFile(P("revoke.esl"));
  Var("dbx", kSecurity, dbx, 0x27);
  // Exit 0 although grub is refused: with an update given, what counts is an entry that changes
  // from allowed to refused, and grub was refused before it too. The entry counts below stay at 1
  // because the duplicate is dropped.
  Json again = Run({"--dbx-update", P("revoke.auth")}, 0);
  EXPECT_EQ("unchanged", EntryOf(again, "Boot0001")["change"]);
  EXPECT_EQ(1, again["dbx_update"]["dbx_entries_before"]);
  EXPECT_EQ(1, again["dbx_update"]["dbx_entries_after"]);

  // A replacing write takes dbx's place: the revocation it does not carry is gone.
  r = Siglist({"make", "--image", P("esp/EFI/debian/vmlinuz"), "-o", P("kernel-digest.esl")});
  ASSERT_EQ(0, r.rc) << r.err;
  // Without --append the file describes a write that replaces the whole variable.
  r = Siglist({"auth", "--var", "dbx", "--key", P("kek.key"), "--cert", P("kek.pem"), "-o", P("replace.auth"),
               P("kernel-digest.esl")});
  ASSERT_EQ(0, r.rc) << r.err;
  // dbx holds grub's signer at this point and the new content only the kernel's digest, so the two
  // entries swap verdicts. Losing the kernel is what makes the exit code 1.
  Json replaced = Run({"--dbx-update", P("replace.auth")}, 1);
  EXPECT_EQ("replace", replaced["dbx_update"]["write"]);
  EXPECT_EQ("starts booting", EntryOf(replaced, "Boot0001")["change"]);
  EXPECT_EQ("stops booting", EntryOf(replaced, "Boot0003")["change"]);
  EXPECT_THAT(std::string(EntryOf(replaced, "Boot0003")["after"]["reason"]), HasSubstr("SHA-256 digest in dbx"));
}

TEST_F(Machine, EntriesWithoutAnEspFileAreListedAsNotCheckedWithWhy) {
  if (!fs::exists(kAssets + "/signed.efi")) GTEST_SKIP() << "run scripts/scenario-assets first";
  fs::copy_file(kAssets + "/signed.efi", P("esp/EFI/debian/signed.efi"));
  fs::copy_file(kAssets + "/unsigned.efi", P("esp/EFI/debian/unsigned.efi"));
  fs::copy_file(kAssets + "/signed.efi", P("outside.efi"));  // beside the ESP, not in it
  ASSERT_TRUE(pki::WriteFile(P("signer.pem"), pki::ReadFile(kAssets + "/signer.pem")));
  Database("db", "signer.pem");
  EFI_GUID volume = {0xAAAAAAAA, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  struct Case {
    uint16_t n;
    Bytes option;
    bool checked;
    const char* why;
  };
  // Row 0x18 claims a path of 0xFF bytes, yet the option ends after the first description
  // character, with no terminator. Row 0x19 has no option because its variable is never written,
  // though BootOrder names it.
  const Case cases[] = {
      {0x10, LoadOption(u"signed, any case", OnDisk(u"\\efi\\DEBIAN\\Signed.EFI")), true, ""},
      {0x11, LoadOption(u"PXE", tb::DevicePath().PciRoot(0).Mac({0, 1, 2, 3, 4, 5}).Bytes()), false, "network boot"},
      {0x12, LoadOption(u"HTTP", tb::DevicePath().PciRoot(0).Uri("http://boot/x.efi").Bytes()), false, "network boot"},
      {0x13, LoadOption(u"shell", tb::DevicePath().Fv(volume).FvFile(volume).Bytes()), false, "firmware application"},
      {0x14, LoadOption(u"disk", tb::DevicePath().PciRoot(0).Hd(1, 2048, 4096, kDisk).Bytes()), false,
       "partition but no file"},
      {0x15, LoadOption(u"gone", OnDisk(u"\\EFI\\gone.efi")), false, "\\EFI\\gone.efi is not a file on the ESP"},
      {0x16, LoadOption(u"escape", OnDisk(u"\\..\\..\\outside.efi")), false, "is not a file on the ESP"},
      {0x17, LoadOption(u"folder", OnDisk(u"\\EFI\\debian")), false, "is not a file on the ESP"},
      {0x18, Bytes{1, 0, 0, 0, 0xFF, 0x00, 'a', 0}, false, "malformed load option at byte offset"},
      {0x19, {}, false, "no Boot0019 variable"},
  };
  for (const Case& c : cases)
    if (c.n != 0x19) Boot(c.n, c.option);
  Order({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19});
  // Entries that cannot be checked do not count as refused, so the exit code stays 0.
  Json doc = Run({}, 0);
  for (const Case& c : cases) {
    char name[16];
    snprintf(name, sizeof name, "Boot%04X", c.n);
    SCOPED_TRACE(name);
    const Json& e = EntryOf(doc, name);
    EXPECT_EQ(c.checked, e["checked"]);
    if (!c.checked) EXPECT_THAT(std::string(e["not_checked"]), HasSubstr(c.why));
  }
  EXPECT_EQ(true, EntryOf(doc, "Boot0010")["before"]["allowed"]);
  // SetUp leaves esp/EFI/BOOT empty and this test puts nothing there, so the entry is listed but
  // has no file to check.
  EXPECT_EQ(false, EntryOf(doc, "removable media path")["checked"]);

  // An unsigned image in the boot order would not boot: exit 1. Inactive, it does not count.
  Boot(0x20, LoadOption(u"unsigned", OnDisk(u"\\EFI\\debian\\unsigned.efi")));
  Order({0x10, 0x20});
  // No SecureBoot variable was written in this test; the image is still judged against db.
  Json refused = Run({}, 1);
  EXPECT_EQ(false, EntryOf(refused, "Boot0020")["before"]["allowed"]);
  // Rewrites the same variable with attributes 0, which clears the active bit. It stays in
  // BootOrder, so it is still listed, but its refusal no longer sets the exit code.
  Boot(0x20, LoadOption(u"unsigned", OnDisk(u"\\EFI\\debian\\unsigned.efi"), 0));
  Json inactive = Run({}, 0);
  EXPECT_EQ(false, EntryOf(inactive, "Boot0020")["active"]);
}

TEST_F(Machine, BadInputIsRefusedWithItsReason) {
  // Serves twice: as a file where a folder is expected, and as bytes that form no signature list,
  // since its list size would read 0x5A5A5A5A in a file of 40 bytes.
  ASSERT_TRUE(pki::WriteFile(P("junk"), Bytes(40, 0x5A)));
  // Three bytes cannot be a whole number of 16-bit entries. The variable stays in place for the
  // later cases that use vars, so their own messages must appear in spite of it.
  Var("BootOrder", kGlobal, {1, 0, 2});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* why;
  };
  const Case cases[] = {
      {"odd BootOrder", {"--efivars", P("vars"), "--esp", P("esp")}, "BootOrder: 3 bytes"},
      {"no efivars", {"--efivars", P("none"), "--esp", P("esp")}, "none: cannot be read"},
      {"no ESP folder", {"--efivars", P("vars"), "--esp", P("junk")}, "not a folder"},
      {"update not a list",
       {"--efivars", P("vars"), "--esp", P("esp"), "--dbx-update", P("junk")},
       "not a signature list"},
      {"stray argument", {"extra"}, "unexpected argument extra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = BootCheck(c.args);
    EXPECT_EQ(2, r.rc);
    EXPECT_THAT(r.err, HasSubstr(c.why));
    // Nothing may reach stdout on a refusal, or a reader of the JSON could take part of a report
    // for a result.
    EXPECT_EQ("", r.out);
  }
}

}  // namespace
