// efi-imagecheck --dbx-update over a folder tree: which images a proposed
// revocation changes. The tree holds signed copies under two signers, an
// unsigned image and files that are no images; the update revokes one
// signer's certificate, as a plain list and as an authenticated payload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/tools.h"
#include "tests/tools/imagecheck/image_tree.h"
#include "tools/imagecheck/imagecheck.h"
#include "tools/siglist/siglist_tool.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

using imagetree::kAssets;

class DbxUpdate : public imagetree::ImageTree {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeTree("copy.EFI"));
    if (IsSkipped()) return;
    // db: the scenario's signer and the test root (which anchors "other.efi").
    ASSERT_TRUE(w.Run("cert-to-efi-sig-list " + kAssets +
                      "/signer.pem s.esl && cert-to-efi-sig-list ca.pem c.esl && "
                      "cat s.esl c.esl > db.esl && cert-to-efi-sig-list " +
                      kAssets + "/signer.pem revoke.esl"))
        << w.Log();
  }
  support::ToolRun Check(const std::string& update, bool json = true) {
    std::vector<std::string> args = {"--db", P("db.esl"), "--recursive", P("tree"), "--dbx-update", update};
    if (json) args.push_back("--json");
    return support::RunTool(tools::RunImageCheck, args);
  }
};

TEST_F(DbxUpdate, ListsTheImagesTheRevocationChanges) {
  auto r = Check(P("revoke.esl"));
  ASSERT_EQ(1, r.rc) << r.err;
  Json doc = Json::parse(r.out);
  EXPECT_EQ("4 images checked, 2 change with the update, 2 of them now refused", doc["summary"]);
  ASSERT_EQ(2u, doc["changed"].size());
  // In name order, whatever the folder's own order.
  EXPECT_EQ(P("tree/a/b/copy.EFI"), doc["changed"][0]["file"]);
  EXPECT_EQ(P("tree/scenario.efi"), doc["changed"][1]["file"]);
  for (const auto& c : doc["changed"]) {
    EXPECT_EQ(true, c["before"]["allowed"]);
    EXPECT_EQ(false, c["after"]["allowed"]);
    EXPECT_EQ("now refused", c["change"]);
    EXPECT_THAT(std::string(c["after"]["reason"]), HasSubstr("signer in dbx list 0 entry 0"));
  }
  EXPECT_EQ(0, doc["dbx_update"]["dbx_entries_before"]);
  EXPECT_EQ(1, doc["dbx_update"]["dbx_entries_after"]);

  // Signed for dbx as an append write: the same answer.
  auto a = support::RunTool(tools::RunEfiSiglist, {"auth", "--var", "dbx", "--append", "--key", P("ca.key"), "--cert",
                                                   P("ca.pem"), "-o", P("revoke.auth"), P("revoke.esl")});
  ASSERT_EQ(0, a.rc) << a.err;
  auto auth = Check(P("revoke.auth"));
  EXPECT_EQ(1, auth.rc);
  Json d = Json::parse(auth.out);
  EXPECT_EQ("authenticated payload", d["dbx_update"]["form"]);
  EXPECT_EQ("not checked: no KEK given", d["dbx_update"]["authentication"]);
  EXPECT_EQ(doc["changed"], d["changed"]);

  // With a machine's variables, its KEK judges the payload.
  fs::create_directories(P("vars"));
  Bytes attributes = {0x27, 0, 0, 0};
  auto var = [&](const std::string& name, const std::string& guid, const std::string& list) {
    Bytes b = attributes;
    Bytes l = pki::ReadFile(P(list));
    b.insert(b.end(), l.begin(), l.end());
    return pki::WriteFile(P("vars/" + name + "-" + guid), b);
  };
  ASSERT_TRUE(var("db", "d719b2cb-3d3a-4596-a3bc-dad00e67656f", "db.esl") &&
              var("KEK", "8be4df61-93ca-11d2-aa0d-00e098032b8c", "c.esl"));
  auto machine = support::RunTool(tools::RunImageCheck, {"--efivars", P("vars"), "--recursive", P("tree"),
                                                         "--dbx-update", P("revoke.auth"), "--json"});
  EXPECT_EQ(1, machine.rc) << machine.err;
  EXPECT_EQ("signed for dbx by KEK list 0 entry 0 (/CN=Test Root)",
            Json::parse(machine.out)["dbx_update"]["authentication"]);

  auto text = Check(P("revoke.esl"), false);
  EXPECT_THAT(text.out, HasSubstr("== " + P("tree/scenario.efi") + " ==\n"));
  EXPECT_THAT(text.out, HasSubstr("  change: now refused\n"));
}

TEST_F(DbxUpdate, ARevokedDigestWinsOverAValidSignatureAndChangesNoRefusal) {
  // The digest of the unsigned image: refused already, it is no change; its
  // signed copy (the same Authenticode digest) is refused now, signature or not.
  auto m = support::RunTool(tools::RunEfiSiglist, {"make", "--image", P("tree/a/unsigned.efi"), "-o", P("u.esl")});
  ASSERT_EQ(0, m.rc) << m.err;
  auto r = Check(P("u.esl"));
  EXPECT_EQ(1, r.rc) << r.err;
  Json doc = Json::parse(r.out);
  ASSERT_EQ(1u, doc["changed"].size());
  EXPECT_EQ(P("tree/a/other.efi"), doc["changed"][0]["file"]);
  EXPECT_THAT(std::string(doc["changed"][0]["after"]["reason"]), HasSubstr("SHA-256 digest in dbx list 0 entry 0"));

  // Given only the unsigned one, nothing changes.
  auto none = support::RunTool(tools::RunImageCheck, {"--db", P("db.esl"), "--dbx-update", P("u.esl"),
                                                      P("tree/a/unsigned.efi"), P("tree/README")});
  EXPECT_EQ(2, none.rc);  // a file named on the command line must be an image
  auto one = support::RunTool(tools::RunImageCheck,
                              {"--db", P("db.esl"), "--dbx-update", P("u.esl"), P("tree/a/unsigned.efi")});
  EXPECT_EQ(0, one.rc) << one.err;
  EXPECT_THAT(one.out, HasSubstr("== changed ==\n  (none)\n"));
}

TEST_F(DbxUpdate, TheSameWhateverTheWorkers) {
  auto serial = Check(P("revoke.esl"));
  for (const char* jobs : {"1", "2", "4"}) {
    auto r = support::RunTool(tools::RunImageCheck, {"-j", jobs, "--db", P("db.esl"), "--recursive", P("tree"),
                                                     "--dbx-update", P("revoke.esl"), "--json"});
    EXPECT_EQ(serial.rc, r.rc) << jobs;
    EXPECT_EQ(serial.out, r.out) << "-j " << jobs;
  }
}

TEST_F(DbxUpdate, BadUpdateOrTreeIsBadInput) {
  ASSERT_TRUE(pki::WriteFile(P("junk"), std::vector<uint8_t>(30, 0x11)));
  auto r = Check(P("junk"));
  EXPECT_EQ(2, r.rc);
  EXPECT_THAT(r.err, HasSubstr("junk: not a signature list"));
  auto t = support::RunTool(tools::RunImageCheck, {"--recursive", P("no-such"), "--dbx-update", P("revoke.esl")});
  EXPECT_EQ(2, t.rc);
  EXPECT_THAT(t.err, HasSubstr("no-such: cannot be read"));
}

}  // namespace
