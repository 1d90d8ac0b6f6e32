// efi-imagecheck over many images at once (-j, --recursive): each image's
// report is the one a run on it alone gives, whatever the order of the
// images and the number of workers; results come in input order; bad files
// are reported in place; a closing summary counts the verdicts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/tools.h"
#include "tests/tools/imagecheck/image_tree.h"
#include "tools/imagecheck/corpus.h"
#include "tools/imagecheck/imagecheck.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

using imagetree::kAssets;

class Corpus : public imagetree::ImageTree {
 protected:
  void SetUp() override {
    // A failed assertion or a skip inside MakeTree ends only MakeTree, so SetUp has to look for
    // both before it goes on.
    ASSERT_NO_FATAL_FAILURE(MakeTree("copy.efi"));
    if (IsSkipped()) return;
    // db.esl holds only the scenario signer's certificate, so the two scenario copies are allowed
    // and the image signed under the workshop's chain is refused. bad.efi has the MZ start of an
    // image and nothing usable after it.
    ASSERT_TRUE(w.Run("printf 'MZ but no more' > bad.efi && cert-to-efi-sig-list " + kAssets +
                      "/signer.pem db.esl && cert-to-efi-sig-list ca.pem ca.esl"))
        << w.Log();
  }
  // The fixed options come first and the caller's own follow. A further --db adds to the first and
  // does not replace it: the revoked_chain case below still gets the scenario image allowed.
  support::ToolRun Check(std::vector<std::string> args) {
    args.insert(args.begin(), {"--images", FW_IMAGE_DIR, "--db", P("db.esl")});
    return support::RunTool(tools::RunImageCheck, args);
  }
  // In path order; with db.esl alone the verdicts are allowed, refused, refused, allowed.
  std::vector<std::string> Images() const {
    return {P("tree/a/b/copy.efi"), P("tree/a/other.efi"), P("tree/a/unsigned.efi"), P("tree/scenario.efi")};
  }
};

// The text report cut into its sections, in order: (title, body).
std::vector<std::pair<std::string, std::string>> Sections(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A title line reads "== title ==": dropping 3 characters at each end leaves the title, hence
    // the 6. Text before the first title is dropped.
    if (line.rfind("== ", 0) == 0)
      out.push_back({line.substr(3, line.size() - 6), ""});
    else if (!out.empty())
      out.back().second += line + "\n";
  }
  return out;
}

// Workers take the largest images first, so a large one does not run alone at
// the end; the results still come in item order.
TEST(RunInOrder, LargestTakenFirstAndResultsInItemOrder) {
  EXPECT_EQ((std::vector<size_t>{3, 1, 2, 0}), tools::TakingOrder(4, {1, 5, 3, 9}));
  EXPECT_EQ((std::vector<size_t>{1, 0, 2}), tools::TakingOrder(3, {4, 7, 4}));  // a tie keeps item order
  // With no weights, or fewer weights than items, the taking order falls back to item order.
  EXPECT_EQ((std::vector<size_t>{0, 1, 2}), tools::TakingOrder(3, {}));
  EXPECT_EQ((std::vector<size_t>{0, 1, 2}), tools::TakingOrder(3, {5, 9}));
  for (unsigned jobs : {1u, 3u}) {
    std::vector<size_t> items;
    std::vector<uint64_t> values;
    // The weights make the workers take the items as 1, 3, 5, 4, 2, 0, so results that arrive as 0
    // to 5 have been put in order by RunInOrder. The result callback fills plain vectors without a
    // lock, so its calls must not overlap.
    tools::RunInOrder(
        6, jobs, [](size_t i) { return tools::ReportDoc(i * 10); },
        [&](size_t i, tools::ReportDoc d) {
          items.push_back(i);
          values.push_back(d.get<uint64_t>());
        },
        [](size_t) {}, {1, 9, 2, 8, 3, 7});
    EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3, 4, 5}), items) << jobs << " workers";
    EXPECT_EQ((std::vector<uint64_t>{0, 10, 20, 30, 40, 50}), values) << jobs << " workers";
  }
}

TEST_F(Corpus, EachImageAsAloneWhateverTheOrderAndTheWorkers) {
  // What each image gives when it is checked alone.
  std::map<std::string, std::string> alone;
  for (const std::string& f : Images()) {
    auto r = Check({f});
    auto s = Sections(r.out);
    // One image alone gives the settings and its own report, without a summary; the runs over
    // several files below give two sections more than there are files.
    ASSERT_EQ(2u, s.size()) << r.out << r.err;
    alone[f] = s[1].second;
  }
  std::vector<std::string> forward = Images(), backward(forward.rbegin(), forward.rend());
  // Each image twice, so a worker meets one after another of every kind.
  for (const std::string& f : Images()) backward.push_back(f);
  // forward has 4 entries and backward 8, the reverse order followed by the forward one. The same
  // image so meets different neighbours, and its report must not pick up anything from them.
  for (const auto& files : {forward, backward}) {
    for (const char* jobs : {"1", "4"}) {
      std::vector<std::string> args = {"-j", jobs};
      args.insert(args.end(), files.begin(), files.end());
      auto r = Check(args);
      EXPECT_EQ(1, r.rc) << r.err;
      auto s = Sections(r.out);
      ASSERT_EQ(files.size() + 2, s.size()) << r.out;
      EXPECT_EQ("settings", s.front().first);
      EXPECT_EQ("summary", s.back().first);
      for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i], s[i + 1].first) << "-j " << jobs;
        EXPECT_EQ(alone[files[i]], s[i + 1].second) << files[i] << " with -j " << jobs;
      }
    }
  }
}

TEST_F(Corpus, FoldersAndFilesInTheOrderGiven) {
  // unsigned.efi is named directly and found again under tree/a; it is reported at both places,
  // not merged. Images within the folder come in path order.
  auto r = Check({"-j", "3", P("tree/a/unsigned.efi"), "--recursive", P("tree/a"), P("tree/scenario.efi")});
  EXPECT_EQ(1, r.rc) << r.err;
  std::vector<std::string> titles;
  for (const auto& [t, body] : Sections(r.out)) titles.push_back(t);
  EXPECT_EQ(
      (std::vector<std::string>{"settings", P("tree/a/unsigned.efi"), P("tree/a/b/copy.efi"), P("tree/a/other.efi"),
                                P("tree/a/unsigned.efi"), P("tree/scenario.efi"), "summary"}),
      titles);
}

TEST_F(Corpus, SummaryAndExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int rc;
    Json summary;  // the fields it must hold
  };
  // The exit status is 0 when the images are all allowed, 1 when one is refused and 2 as soon as
  // one input is bad, even beside a refusal. tree/README is met in two ways: in a folder walk it
  // is passed by and counted apart, but named directly it is bad input. In the last case the 5
  // images are 1 allowed, 1 refused and 3 bad.
  const Case cases[] = {
      {"all_allowed",
       {P("tree/scenario.efi"), P("tree/a/b/copy.efi")},
       0,
       {{"images", 2}, {"allowed", 2}, {"refused", 0}, {"bad_input", 0}, {"refused_by_reason", Json::object()}}},
      {"refusals_by_kind",
       {"--recursive", P("tree")},
       1,
       {{"images", 4},
        {"allowed", 2},
        {"refused", 2},
        {"bad_input", 0},
        {"refused_by_reason", {{"no db entry vouches for a signature", 1}, {"unsigned", 1}}},
        {"not_pe_passed_by", 1}}},
      {"revoked_chain",
       {"--db", P("ca.esl"), "--dbx", P("ca.esl"), P("tree/a/other.efi"), P("tree/scenario.efi")},
       1,
       {{"allowed", 1}, {"refused", 1}, {"refused_by_reason", {{"signer revoked", 1}}}}},
      {"bad_input_outweighs_refusal",
       {P("tree/a/unsigned.efi"), P("bad.efi"), P("tree/scenario.efi"), P("tree/README"), P("none.efi")},
       2,
       {{"images", 5}, {"allowed", 1}, {"refused", 1}, {"bad_input", 3}}},
  };
  for (const Case& c : cases) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = c.args;
      if (json) args.push_back("--json");
      auto r = Check(args);
      EXPECT_EQ(c.rc, r.rc) << c.name << r.err;
      if (!json) {
        EXPECT_THAT(r.out, HasSubstr("== summary ==\n")) << c.name;
        continue;
      }
      Json doc = Json::parse(r.out);
      // Compares only the fields the case lists, so new summary fields do not break it.
      for (const auto& [k, v] : c.summary.items()) EXPECT_EQ(v, doc["summary"][k]) << c.name << " " << k;
    }
  }
}

TEST_F(Corpus, BadFilesReportedInPlace) {
  auto r = Check({"-j", "2", P("bad.efi"), P("tree/scenario.efi"), P("none.efi"), "--json"});
  EXPECT_EQ(2, r.rc);
  Json doc = Json::parse(r.out);
  ASSERT_EQ(3u, doc["images"].size());
  // Compares the whole object: a bad file carries its name and the error, and no verdict.
  EXPECT_EQ(Json({{"file", P("bad.efi")}, {"error", "not a PE or TE image"}}), doc["images"][0]);
  EXPECT_EQ(true, doc["images"][1]["allowed"]);
  EXPECT_THAT(doc["images"][2]["error"].get<std::string>(), HasSubstr("cannot be read"));
  // Each also on stderr, by name.
  EXPECT_THAT(r.err, HasSubstr(P("bad.efi") + ": not a PE or TE image\n"));
  EXPECT_THAT(r.err, HasSubstr(P("none.efi") + ": cannot be read"));
  // Alone, a bad file keeps the single image's form: the message only.
  auto one = Check({P("bad.efi")});
  EXPECT_EQ(2, one.rc);
  EXPECT_EQ("", one.out);
  EXPECT_THAT(one.err, HasSubstr("not a PE or TE image"));
  // A folder with no image at all.
  fs::create_directories(P("text"));
  fs::copy_file(P("tree/README"), P("text/README"));
  // Finding nothing to check ends with the status of bad input, not of success.
  auto empty = Check({"-j", "2", "--recursive", P("text")});
  EXPECT_EQ(2, empty.rc);
  EXPECT_THAT(empty.err, HasSubstr("no PE image found"));
}

TEST_F(Corpus, JobsOption) {
  for (const char* bad : {"0", "x", "-1", "1025", "99999"}) {
    auto r = Check({"-j", bad, P("tree/scenario.efi")});
    EXPECT_EQ(2, r.rc) << bad;
    EXPECT_THAT(r.err, HasSubstr("-j takes a number of images at a time")) << bad;
  }
  auto missing = Check({P("tree/scenario.efi"), "-j"});
  EXPECT_EQ(2, missing.rc);
  EXPECT_THAT(missing.err, HasSubstr("-j needs a value"));
  // -jN and --jobs N are the same; more workers than images is no error.
  auto a = Check({"-j64", P("tree/scenario.efi"), P("tree/a/b/copy.efi")});
  auto b = Check({"--jobs", "1", P("tree/scenario.efi"), P("tree/a/b/copy.efi")});
  EXPECT_EQ(0, a.rc) << a.err;
  // Equal output for 64 workers and for 1 also means that the report must not mention the number
  // of workers.
  EXPECT_EQ(a.out, b.out);
}

TEST_F(Corpus, ProgressOnlyOnTheErrorStreamAndClearedAtTheEnd) {
  // The arguments are built here because the test calls RunImageCheckShowing directly, where
  // progress can be switched on although the stream is no terminal.
  std::vector<std::string> args = {"--images", FW_IMAGE_DIR, "--db", P("db.esl"), "-j", "2", "--recursive", P("tree")};
  std::ostringstream out, err, quiet_out, quiet_err;
  int rc = tools::RunImageCheckShowing(args, out, err, tools::Progress{true, 0});
  int quiet = tools::RunImageCheckShowing(args, quiet_out, quiet_err, tools::Progress{false, 0});
  EXPECT_EQ(quiet, rc);
  EXPECT_EQ(quiet_out.str(), out.str());
  EXPECT_EQ("", quiet_err.str());
  // The carriage return goes back over the previous state and the escape sequence erases what is
  // left of the line. The 5 files are the 4 images and README, which counts as done but not as bad
  // input.
  EXPECT_THAT(err.str(), HasSubstr("\refi-imagecheck: 5 of 5 files, 2 refused, 0 bad input\033[K"));
  EXPECT_THAT(err.str(), ::testing::EndsWith("\r\033[K"));
  EXPECT_THAT(out.str(), Not(HasSubstr("\r")));
}

}  // namespace
