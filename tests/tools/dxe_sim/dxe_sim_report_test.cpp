// dxe-sim's outputs as a user relies on them: the same report on every run,
// a summary first, what each driver made, one form for "nothing", a trace
// that loads as Chrome trace events, a TPM event log that tpm2_eventlog reads,
// and output files checked before the boot and written whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "testbed/core/testbed.h"
#include "tests/support/files.h"
#include "tests/support/tools.h"
#include "tools/dxe_sim/dxe_sim.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

const std::string kSource = FW_SOURCE_DIR;
const std::string kImages = FW_IMAGE_DIR;

using Result = support::ToolRun;

Result Sim(std::vector<std::string> args) {
  args.insert(args.begin(), {"--images", kImages});
  return support::RunTool(tools::RunDxeSim, args);
}

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  return out;
}

class DxeSimReport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dxe-sim-report-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // router_only.json changed by a merge patch, in the test's folder.
  std::string Scenario(const json& patch, const std::string& name = "s.json") {
    std::ifstream in(kSource + "/tests/tools/scenarios/router_only.json");
    json doc = json::parse(in);
    doc.merge_patch(patch);
    std::ofstream(dir_ / name) << doc.dump(2);
    return (dir_ / name).string();
  }
  // Both drivers that log to the TPM: the security level reads 0 and "Setup"
  // byte 1334 is 0, so the router driver records a downgrade; Secure Boot is
  // off, so the unsigned image is allowed after the end of DXE and measured.
  std::string MeasuredBoot(const std::string& tpm) {
    fs::copy_file(kImages + "/RouterPlatformDxe.efi", dir_ / "unsigned.efi", fs::copy_options::overwrite_existing);
    json patch = {{"drivers", {"ImageAuthDxe.efi", "RouterPlatformDxe.efi"}},
                  {"phases", {"entry", "end_of_dxe", "authenticate", "ready_to_boot", "exit_boot_services"}},
                  {"images", {{{"file", "unsigned.efi"}, {"origin", "removable"}}}},
                  {"platform",
                   {{"tpm", tpm},
                    {"secure_boot", {{"secure_boot", 0}}},
                    {"router_info_hob", {{"security_level", 0}}},
                    {"pcie",
                     {{{"device", 1},
                       {"kind", "root_port"},
                       {"processor", true},
                       {"secondary_bus", 4},
                       {"children", {{{"device", 0}, {"kind", "host_router"}, {"security_level", 0}}}}}}}}}};
    return Scenario(patch, tpm + ".json");
  }
  fs::path dir_;
};

// Page addresses come from the test bed's fixed range and the file buffers
// from the platform's: two runs give the same bytes in every output.
TEST_F(DxeSimReport, EveryOutputIsTheSameOnEveryRun) {
  std::string s = MeasuredBoot("tcg2");
  std::vector<std::string> outputs[2];
  for (int run = 0; run < 2; ++run) {
    std::string n = std::to_string(run);
    Result text = Sim({s});
    Result js = Sim({"--json", "--trace", (dir_ / ("t" + n)).string(), "--tcg-log", (dir_ / ("l" + n)).string(), s});
    ASSERT_EQ(0, js.rc) << js.err;
    outputs[run] = {text.out, js.out, support::ReadText(dir_ / ("t" + n)), support::ReadText(dir_ / ("l" + n))};
  }
  for (size_t i = 0; i < outputs[0].size(); ++i) EXPECT_EQ(outputs[0][i], outputs[1][i]) << "output " << i;
  json doc = json::parse(outputs[0][1]);
  uint64_t nvs = std::stoull(doc["router_nvs_area"]["address"].get<std::string>(), nullptr, 16);
  EXPECT_GE(nvs, tb::Memory::kPageRangeBase);
  EXPECT_LT(nvs, tb::Memory::kPageRangeBase + tb::Memory::kPageRangeSize);
}

TEST_F(DxeSimReport, SummaryFirstAndWhoMadeWhat) {
  std::string scenario = kSource + "/scenarios/default.json";
  if (!fs::exists(kSource + "/build/scenario-assets/signed.efi")) GTEST_SKIP() << "run scripts/scenario-assets first";
  Result text = Sim({scenario});
  Result js = Sim({"--json", scenario});
  ASSERT_EQ(0, js.rc) << js.err;
  const std::string line =
      "3 drivers loaded (ImageAuthDxe EFI_SUCCESS, NvmeFeaturePolicyDxe EFI_SUCCESS, RouterPlatformDxe "
      "EFI_SUCCESS); images: 1 allowed, 1 refused; the boot ran every phase";
  EXPECT_EQ("summary: " + line + "\n\n", text.out.substr(0, text.out.find("\n\n") + 2));
  EXPECT_EQ("summary", nlohmann::ordered_json::parse(js.out).begin().key());
  json doc = json::parse(js.out);
  EXPECT_EQ(line, doc["summary"]);
  EXPECT_EQ(kImages, doc["scenario"]["images_dir"]);                                   // as given with --images
  EXPECT_EQ("../build/scenario-assets/signed.efi", doc["image_verdicts"][0]["file"]);  // as the scenario gives it
  std::multiset<std::pair<std::string, std::string>> made;
  for (const json& p : doc["protocols_produced"]) made.emplace(p["protocol"], p["made_by"]);
  EXPECT_EQ((std::multiset<std::pair<std::string, std::string>>{
                {"EFI_SECURITY_ARCH_PROTOCOL", "ImageAuthDxe"},
                {"EFI_SECURITY2_ARCH_PROTOCOL", "ImageAuthDxe"},
                {"EFI_DEFERRED_IMAGE_LOAD_PROTOCOL", "ImageAuthDxe"},
                {"ROUTER_NVS_AREA_PROTOCOL", "RouterPlatformDxe"},
                {"ROUTER_BUS_MASTER_DISABLE_PROTOCOL", "RouterPlatformDxe"},
            }),
            made);
  // The router driver's ready-to-boot notification is the one at TPL_NOTIFY;
  // the NVMe driver has one event, its pass-thru arrival.
  std::map<std::string, int> events;
  for (const json& e : doc["events"]) {
    ++events[e["made_by"]];
    if (e["tpl"] == "TPL_NOTIFY") EXPECT_EQ("RouterPlatformDxe", e["made_by"]);
  }
  EXPECT_EQ(1, events["NvmeFeaturePolicyDxe"]);
  EXPECT_EQ(0, events.count("platform"));
}

// The virtual clock as the tools document it: a busy wait's PM-timer reads
// each stand for 16 ticks, so the default boot's two start-up waits of 364
// ticks take 24 reads each and the entry phase lasts 210.37 us.
TEST_F(DxeSimReport, StartupWaitsPollTheTimerIn16TickSteps) {
  std::string scenario = kSource + "/scenarios/default.json";
  if (!fs::exists(kSource + "/build/scenario-assets/signed.efi")) GTEST_SKIP() << "run scripts/scenario-assets first";
  Result js = Sim({"--json", scenario});
  ASSERT_EQ(0, js.rc) << js.err;
  json time = json::parse(js.out)["time"];
  EXPECT_EQ(48u, time["pm_timer_reads"].get<uint64_t>());
  EXPECT_DOUBLE_EQ(210.37, time["phases"][0]["virtual_us"].get<double>());
  EXPECT_EQ("entry", time["phases"][0]["phase"]);
}

TEST_F(DxeSimReport, SummarySaysWhereTheBootHalted) {
  // Images from a disk presented between the end of DXE and ready-to-lock,
  // one allowed and one refused: the driver halts the platform there for
  // either, and says so in words that claim neither passed.
  fs::copy_file(kImages + "/RouterPlatformDxe.efi", dir_ / "late.efi");
  fs::copy_file(kImages + "/RouterPlatformDxe.efi", dir_ / "refused.efi");
  std::string s = Scenario({{"drivers", {"ImageAuthDxe.efi"}},
                            {"phases", {"entry", "end_of_dxe", "authenticate", "ready_to_lock"}},
                            {"images", {{{"file", "late.efi"}}, {{"file", "refused.efi"}, {"blocked", true}}}}});
  Result r = Sim({"--json", s});
  EXPECT_EQ(1, r.rc) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(
      "1 driver loaded (ImageAuthDxe EFI_SUCCESS then halted); images: 1 allowed, 1 refused; the boot halted in phase "
      "ready_to_lock (late image before ready-to-lock)",
      doc["summary"]);
  const std::string halt =
      "; then the platform halted at ready-to-lock: the image was presented after the end of DXE and before "
      "ready-to-lock, and the driver halts the boot at ready-to-lock for any such image, allowed or refused";
  for (int i : {0, 1}) {
    std::string reason = doc["image_verdicts"][i]["reason"];
    EXPECT_EQ(halt, reason.substr(reason.size() - std::min(reason.size(), halt.size()))) << reason;
    EXPECT_THAT(reason, ::testing::Not(HasSubstr("passed")));
  }
  EXPECT_EQ(false, doc["image_verdicts"][1]["allowed"]);
  EXPECT_EQ(true, doc["drivers"][0]["halted"]);
  EXPECT_EQ("ImageAuthDxe", doc["drivers"][0]["image"]);
  EXPECT_THAT(r.err, HasSubstr("the boot stopped in phase ready_to_lock: "));
  EXPECT_THAT(r.err, HasSubstr("(ImageAuthDxe halts the boot at ready-to-lock for late.efi, refused.efi, presented "
                               "after the end of DXE and before ready-to-lock)\n"));
}

// Under --images every driver is started whatever it needs: one that fails
// at entry gets a hint where the report knows why (here the host-router
// HOB), and one that succeeds none.
TEST_F(DxeSimReport, AnEntryErrorGetsAHint) {
  Result r = Sim({"--json", Scenario({{"platform", {{"router_info_hob", nullptr}}}})});
  ASSERT_EQ(0, r.rc) << r.err;
  json doc = json::parse(r.out);
  ASSERT_EQ(1u, doc["drivers"].size());
  EXPECT_EQ("EFI_NOT_FOUND", doc["drivers"][0]["entry_status"]);
  EXPECT_EQ("the platform has no host-router HOB (platform.router_info_hob), which the driver reads at entry",
            doc["drivers"][0]["hint"]);
  json fine = json::parse(Sim({"--json", Scenario(json::object())}).out);
  EXPECT_TRUE(fine["drivers"][0]["hint"].is_null());
}

// Each verdict says why, from what the driver did: held back before the end
// of DXE, blocked by the platform's policy (after the gate), allowed with
// Secure Boot off, the image that halts the platform at ready-to-lock named
// as such. The text carries the JSON's reasons word for word.
TEST_F(DxeSimReport, VerdictsCarryTheirReasons) {
  fs::copy_file(kImages + "/RouterPlatformDxe.efi", dir_ / "late.efi");
  std::string s = Scenario(
      {{"drivers", {"ImageAuthDxe.efi"}},
       {"phases", {"entry", "verify_ready", "authenticate", "end_of_dxe", "authenticate", "ready_to_lock"}},
       {"platform", {{"secure_boot", {{"secure_boot", 0}}}}},
       {"images", {{{"file", "late.efi"}, {"origin", "removable"}}, {{"file", "late.efi"}, {"blocked", true}}}}});
  Result js = Sim({"--json", s});
  Result text = Sim({s});
  ASSERT_EQ(1, js.rc) << js.err;
  json doc = json::parse(js.out);
  const std::string deferred = "deferred until the end of DXE";
  const std::string halt = "; then the platform halted at ready-to-lock: the image was presented after the end of DXE";
  struct Want {
    const char* verdict;
    std::string starts;
    bool late;
  } want[] = {
      {"EFI_ACCESS_DENIED", deferred, false},
      {"EFI_ACCESS_DENIED", deferred, false},
      {"EFI_SUCCESS", "Secure Boot off: \"SecureBoot\" reads 0", true},
      {"EFI_SECURITY_VIOLATION", "blocked by policy", true},
  };
  ASSERT_EQ(std::size(want), doc["image_verdicts"].size());
  for (size_t i = 0; i < std::size(want); ++i) {
    const json& v = doc["image_verdicts"][i];
    std::string reason = v["reason"];
    EXPECT_EQ(want[i].verdict, v["verdict"]) << i;
    EXPECT_EQ(0u, reason.rfind(want[i].starts, 0)) << reason;
    EXPECT_EQ(want[i].late, reason.find(halt) != std::string::npos) << reason;
    EXPECT_THAT(text.out, HasSubstr("    reason: " + reason + "\n"));
  }
  EXPECT_THAT(doc["summary"].get<std::string>(), HasSubstr("halted in phase ready_to_lock (late image"));
}

// JSON says null for nothing; the text says "(none)" for nothing, an empty
// list and an empty map alike, at the top and inside sections.
TEST_F(DxeSimReport, NothingHasOneFormInEachReport) {
  std::string s = Scenario({{"phases", {"entry"}}});
  Result js = Sim({"--json", s});
  Result text = Sim({s});
  ASSERT_EQ(0, js.rc) << js.err;
  EXPECT_EQ(std::string::npos, js.out.find("(none)"));
  json doc = json::parse(js.out);
  EXPECT_TRUE(doc["dsdt"].is_null());
  EXPECT_TRUE(doc["dispatch"].is_null());
  EXPECT_TRUE(doc["drivers"][0]["error"].is_null());
  EXPECT_EQ(json::array(), doc["image_verdicts"]);
  EXPECT_EQ(json::object(), doc["pad_levels"]);
  for (const char* section : {"dsdt", "dispatch", "image_verdicts", "pad_levels", "status_codes", "bus_master_clears"})
    EXPECT_THAT(text.out, HasSubstr(std::string("== ") + section + " ==\n  (none)\n\n"));
  EXPECT_THAT(text.out, HasSubstr("entry_status: EFI_SUCCESS, halted: false, error: (none), hint: (none)\n"));
}

// Every event carries the fields Chrome's trace format requires; the process
// and each driver's thread are named; phases are complete events as long as
// the report says, and what a driver ran sits on its own thread.
TEST_F(DxeSimReport, TraceIsChromeTraceEvents) {
  std::string trace = (dir_ / "t.json").string();
  // The startup wait is on, so the entry point takes virtual time.
  std::string s = Scenario({{"platform", {{"skip_startup_wait", false}}}});
  Result r = Sim({"--json", "--trace", trace, s});
  ASSERT_EQ(0, r.rc) << r.err;
  json report = json::parse(r.out);
  json t = json::parse(support::ReadText(trace));
  ASSERT_TRUE(t["traceEvents"].is_array());
  std::map<int, std::string> threads;
  std::string process;
  std::vector<std::pair<std::string, double>> phases;
  size_t instants = 0;
  double driver_time = 0;
  for (const json& e : t["traceEvents"]) {
    SCOPED_TRACE(e.dump());
    ASSERT_TRUE(e["name"].is_string());
    ASSERT_TRUE(e["ph"].is_string());
    ASSERT_TRUE(e["ts"].is_number());
    EXPECT_GE(e["ts"].get<double>(), 0);
    ASSERT_TRUE(e["pid"].is_number_integer());
    ASSERT_TRUE(e["tid"].is_number_integer());
    std::string ph = e["ph"];
    if (ph == "M") {
      ASSERT_TRUE(e["args"]["name"].is_string());
      if (e["name"] == "process_name") process = e["args"]["name"];
      if (e["name"] == "thread_name") threads[e["tid"]] = e["args"]["name"];
    } else if (ph == "X") {
      ASSERT_TRUE(e["dur"].is_number());
      EXPECT_GE(e["dur"].get<double>(), 0);
      if (e["cat"] == "phase") {
        EXPECT_EQ(0, e["tid"]);
        phases.emplace_back(e["name"], e["dur"]);
      } else if (e["tid"] == 1) {
        driver_time += e["dur"].get<double>();
      }
    } else {
      ASSERT_EQ("i", ph);
      ASSERT_TRUE(e["s"] == "t" || e["s"] == "g");
      ++instants;
    }
    if (ph != "M") EXPECT_TRUE(threads.count(e["tid"])) << "an event on a thread not named before it";
  }
  EXPECT_EQ("dxe-sim: The host-router driver alone on one processor root port.", process);
  EXPECT_EQ((std::map<int, std::string>{{0, "platform"}, {1, "RouterPlatformDxe"}}), threads);
  std::vector<std::pair<std::string, double>> want;
  for (const json& p : report["time"]["phases"]) want.emplace_back(p["phase"], p["virtual_us"]);
  EXPECT_EQ(want, phases);
  EXPECT_GT(want[0].second, 0);
  EXPECT_GE(driver_time, want[0].second * 0.99);  // the entry phase is the driver's entry point
  EXPECT_EQ(report["time"]["hardware_accesses"].get<size_t>(), instants);
}

// --trace and --tcg-log are made before the boot: a folder that cannot take
// them costs no boot and no report, and a file written before stays as it
// was when the run ends in a bad field.
TEST_F(DxeSimReport, OutputFilesAreCheckedFirstAndWrittenWhole) {
  std::string s = Scenario({{"platform", {{"tpm", "tcg2"}}}});
  for (const char* option : {"--trace", "--tcg-log"}) {
    Result r = Sim({option, (dir_ / "no" / "such" / "t.json").string(), s});
    EXPECT_EQ(2, r.rc);
    EXPECT_THAT(r.err, HasSubstr("no/such/t.json: cannot be written"));
    EXPECT_EQ("", r.out);
  }
  Result to_dir = Sim({"--trace", dir_.string(), s});
  EXPECT_EQ(2, to_dir.rc);
  EXPECT_THAT(to_dir.err, HasSubstr(": is a directory"));
  std::ofstream(dir_ / "old.json") << "before";
  std::string bad = Scenario({{"platform", {{"frobnicate", 1}}}}, "bad.json");
  Result r = Sim({"--trace", (dir_ / "old.json").string(), bad});
  EXPECT_EQ(2, r.rc);
  EXPECT_EQ("before", support::ReadText(dir_ / "old.json"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{"bad.json", "old.json", "s.json"}), left);  // no temporary file stays
}

// The log as tpm2_eventlog reads it: its Spec ID event first, then the
// router driver's downgrade record and the measurement of the image, each
// with the digest of its protocol's bank. The digests come from outside:
// OpenSSL over the record's text, pesign over the image.
TEST_F(DxeSimReport, TcgLogReadsInTpm2Eventlog) {
  SKIP_UNLESS_INSTALLED("tpm2_eventlog", "pesign");
  struct Bank {
    const char* tpm;
    const char* alg;
    const EVP_MD* md;
    const char* pesign;
  };
  for (const Bank& b : {Bank{"tcg2", "sha256", EVP_sha256(), "sha256"}, Bank{"tcg", "sha1", EVP_sha1(), "sha1"}}) {
    SCOPED_TRACE(b.tpm);
    std::string log = (dir_ / (std::string(b.tpm) + ".log")).string();
    Result r = Sim({"--tcg-log", log, MeasuredBoot(b.tpm)});
    ASSERT_EQ(0, r.rc) << r.err;
    std::string yaml = Output("tpm2_eventlog " + log + " 2>&1");
    const std::string text = "Security Level is Downgraded to 0";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, b.md, nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
      char x[3];
      snprintf(x, sizeof x, "%02x", md[i]);
      hex += x;
    }
    EXPECT_THAT(yaml, HasSubstr("EventType: EV_NO_ACTION"));
    EXPECT_THAT(yaml, HasSubstr("Signature: Spec ID Event03"));
    EXPECT_THAT(yaml, HasSubstr(std::string("algorithmId: ") + b.alg));
    EXPECT_THAT(yaml,
                HasSubstr("- EventNum: 1\n  PCRIndex: 7\n  EventType: EV_EFI_ACTION\n  DigestCount: 1\n  Digests:\n"
                          "  - AlgorithmId: " +
                          std::string(b.alg) + "\n    Digest: \"" + hex + "\"\n  EventSize: 33\n  Event: |-\n    " +
                          text + "\n"));
    EXPECT_THAT(yaml, HasSubstr("- EventNum: 2\n  PCRIndex: 2\n  EventType: EV_EFI_BOOT_SERVICES_DRIVER\n"));
    EXPECT_THAT(yaml, HasSubstr("ImageLengthInMemory: " + std::to_string(fs::file_size(dir_ / "unsigned.efi"))));
    std::string said = Output("pesign -h -d " + std::string(b.pesign) + " -i " + (dir_ / "unsigned.efi").string());
    ASSERT_EQ(0u, said.rfind("hash: ", 0)) << said;
    EXPECT_THAT(yaml, HasSubstr("Digest: \"" + said.substr(6, said.find('\n') - 6) + "\""));
    EXPECT_EQ(std::string::npos, yaml.find("EventNum: 3"));
  }
}

}  // namespace
