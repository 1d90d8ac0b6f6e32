// dxe-sim through its command line: scenarios of the tests and the default
// platform, the JSON form, the trace file and bad scenarios.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/dxe_sim/dxe_sim.h"

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

const std::string kScenarios = std::string(FW_SOURCE_DIR) + "/tests/tools/scenarios/";

struct Result {
  int rc;
  std::string out, err;
};
// Runs the tool in this process, with string streams where its output and error text go, so a test
// can check both along with the exit status. The arguments are taken by value because the image
// directory is put in front of them; the list in a shared Case stays as it was.
Result Sim(std::vector<std::string> args) {
  std::ostringstream out, err;
  // Goes in front so that the scenario path stays behind the options. A call without arguments
  // still gets the image directory, and so fails only for want of a scenario.
  args.insert(args.begin(), {"--images", FW_IMAGE_DIR});
  int rc = tools::RunDxeSim(args, out, err);
  return {rc, out.str(), err.str()};
}

// in_out and in_err are looked for as substrings, so a row pins one telling part of the output and
// not its whole wording.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int rc;
  const char* in_out;
  const char* in_err;
};

class DxeSimCli : public ::testing::TestWithParam<Case> {};

TEST_P(DxeSimCli, ExitStatusAndMessage) {
  const Case& c = GetParam();
  Result r = Sim(c.args);
  EXPECT_EQ(c.rc, r.rc) << r.err;
  EXPECT_THAT(r.out, HasSubstr(c.in_out));
  EXPECT_THAT(r.err, HasSubstr(c.in_err));
}

// The first three rows run the same scenario and look at different parts of its report. Exit
// status 2 covers both a bad command line and a scenario that cannot be used. The names must be
// unique and hold only letters, digits and underscores, as googletest makes test names of them.
INSTANTIATE_TEST_SUITE_P(
    Invocations, DxeSimCli,
    ::testing::Values(
        Case{"router_only", {kScenarios + "router_only.json"}, 0, "ROUTER_NVS_AREA_PROTOCOL", ""},
        Case{"nvs_token", {kScenarios + "router_only.json"}, 0, "PlatformToken191: 9", ""},
        Case{"bus_master", {kScenarios + "router_only.json"}, 0, "00:01.0", ""},
        Case{"misspelt_field", {kScenarios + "misspelt.json"}, 2, "", "platform.pcie[0].secondry_bus: unknown field"},
        Case{"bad_phase", {kScenarios + "bad_phase.json"}, 2, "", "phases[1]: unknown phase 'end_of_dex'"},
        Case{"missing_file", {kScenarios + "none.json"}, 2, "", "cannot be read"},
        Case{"no_scenario", {}, 2, "", "usage: dxe-sim"},
        Case{"unknown_option", {"--frobnicate", kScenarios + "router_only.json"}, 2, "", "unknown option"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DxeSim, JsonCarriesTheReportAndTraceIsWritten) {
  // The process id keeps test processes that run at the same time from writing the same trace
  // file.
  fs::path trace = fs::temp_directory_path() / ("dxe-sim-trace-" + std::to_string(getpid()) + ".json");
  Result r = Sim({"--json", "--trace", trace.string(), kScenarios + "router_only.json"});
  ASSERT_EQ(0, r.rc) << r.err;
  // The parser throws on anything but one JSON document, so with --json nothing else may be
  // printed to this stream.
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ("EFI_SUCCESS", doc["drivers"][0]["entry_status"]);
  EXPECT_EQ(9, doc["router_nvs_area"]["fields"]["PlatformToken191"]);
  EXPECT_EQ(3, doc["router_nvs_area"]["fields"]["EndOfDxeDone"]);
  // Compares the whole array, so a further clear or another order fails too.
  EXPECT_EQ(nlohmann::json::array({"00:01.0"}), doc["bus_master_clears"]);
  // The text form carries the same figures.
  Result text = Sim({kScenarios + "router_only.json"});
  EXPECT_THAT(text.out, HasSubstr("EndOfDxeDone: 3"));
  std::ifstream t(trace);
  auto tr = nlohmann::json::parse(t);
  // Stops here when the events are missing, before the first of them is indexed.
  ASSERT_TRUE(tr["traceEvents"].is_array());
  EXPECT_EQ("entry", tr["traceEvents"][0]["name"]);
  fs::remove(trace);
}

TEST(DxeSim, DefaultScenarioBootsAllThreeImages) {
  std::string scenario = std::string(FW_SOURCE_DIR) + "/scenarios/default.json";
  if (!fs::exists(std::string(FW_SOURCE_DIR) + "/build/scenario-assets/signed.efi"))
    GTEST_SKIP() << "run scripts/scenario-assets first";
  Result r = Sim({"--json", scenario});
  ASSERT_EQ(0, r.rc) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  // The size is asserted first, because the loop below would pass over an empty list without
  // checking anything.
  ASSERT_EQ(3u, doc["drivers"].size());
  for (const auto& d : doc["drivers"]) EXPECT_EQ("EFI_SUCCESS", d["entry_status"]) << d["image"];
  EXPECT_EQ("0x0046", doc["dsdt"]["after"]["TNVL"]);
  EXPECT_EQ(nlohmann::json::array({"XTBT", "YTBT"}), doc["dsdt"]["after"]["methods"]);
  EXPECT_EQ(1, doc["router_nvs_area"]["fields"]["BootDeviceBehindRouter"]);
  ASSERT_EQ(2u, doc["image_verdicts"].size());
  EXPECT_EQ("EFI_SUCCESS", doc["image_verdicts"][0]["verdict"]);        // signed, its signer in "db"
  EXPECT_EQ("EFI_ACCESS_DENIED", doc["image_verdicts"][1]["verdict"]);  // unsigned
  ASSERT_EQ(1u, doc["nvme"].size());
  EXPECT_EQ("0x00000001", doc["nvme"][0]["feature_0xD8"]["saved"]);
  EXPECT_EQ("Set Features", doc["nvme"][0]["commands"][1]["opcode"]);
  EXPECT_EQ(1, doc["pad_levels"]["0x03010006"]);
  EXPECT_EQ(nlohmann::json::array({"00:01.0", "00:01.1"}), doc["bus_master_clears"]);
  EXPECT_EQ(0u, doc["memory"]["bad_frees"]);
}

}  // namespace
