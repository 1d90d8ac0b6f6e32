// dxe-sim --fv: the shipped volume boots the default platform as the images
// folder does, with the dispatch order; drivers wait for what their
// expressions name, arrivals between drivers release them, and bad volumes
// and bad dispatch fields are refused with the offset or the field.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/files.h"
#include "tests/support/tools.h"
#include "tools/dxe_sim/dxe_sim.h"
#include "tools/fv/depex.h"
#include "tools/fv/ffs_build.h"
#include "tools/fv/guid_names.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Both folders are macros the build has to define. The volume's path is made from the one above
// it, which works because variables of one file are initialised in the order they are written.
const std::string kSource = FW_SOURCE_DIR;
const std::string kImages = FW_IMAGE_DIR;
const std::string kVolume = kImages + "/PlatformDrivers.fv";

// What a run gave, with its output parsed if it was JSON.
struct Result : support::ToolRun {
  json doc;
};

Result Sim(const std::vector<std::string>& args) {
  Result r{support::RunTool(tools::RunDxeSim, args), nullptr};
  // Text output and failed runs leave the document null. The tests therefore check the status with
  // ASSERT before they look into it.
  if (!r.out.empty() && r.out[0] == '{') r.doc = json::parse(r.out);
  return r;
}

class DxeSimFv : public ::testing::Test {
 protected:
  // The volume comes from a separate firmware build; without it the tests are skipped, not failed.
  // The check comes before the folder is made, so a skipped test leaves nothing behind.
  void SetUp() override {
    if (!fs::exists(kVolume)) GTEST_SKIP() << "build the firmware preset first";
    dir_ = fs::temp_directory_path() / ("dxe-sim-fv-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when no folder has been set.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The test scenario router_only.json without its driver list, changed by a merge patch.
  std::string Scenario(const json& patch) {
    // Read from the source tree, so the tests share one base and state just what they change.
    std::ifstream in(kSource + "/tests/tools/scenarios/router_only.json");
    json doc = json::parse(in);
    // With --fv the drivers come from the volume and a driver list in the scenario is refused, so
    // it must go before the patch is applied. A patch can still bring one back, as the
    // drivers_with_fv case does.
    doc.erase("drivers");
    // In a merge patch a null removes the field, so {"pcd": null} gives a platform without a pcd
    // section; objects are merged and other values replace what was there.
    doc.merge_patch(patch);
    // The counter makes each file name new, so one test can hold several scenarios at once.
    fs::path p = dir_ / ("s" + std::to_string(n_++) + ".json");
    std::ofstream(p) << doc.dump(2);
    return p.string();
  }
  // The shipped files in another order, as a volume of their own.
  std::string Volume(const std::vector<std::string>& names, std::vector<fv::Bytes> extra = {}) {
    std::vector<fv::Bytes> files;
    for (const std::string& n : names) files.push_back(support::ReadFile(kImages + "/" + n + ".ffs"));
    for (auto& e : extra) files.push_back(std::move(e));
    fv::Bytes v;
    std::string error;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return the path.
    EXPECT_TRUE(fv::MakeVolume(files, {}, &v, &error)) << error;
    fs::path p = dir_ / ("v" + std::to_string(n_++) + ".fv");
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), v.size());
    return p.string();
  }
  // Writes the bytes as they are, for volumes that MakeVolume would not produce.
  std::string Write(const fv::Bytes& v) {
    fs::path p = dir_ / ("w" + std::to_string(n_++) + ".fv");
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), v.size());
    return p.string();
  }
  std::vector<std::string> Order(const json& doc) { return doc["dispatch"]["order"].get<std::vector<std::string>>(); }
  fs::path dir_;
  int n_ = 0;
};

// Every architectural protocol the platform gives but the ones named.
json ArchExcept(std::initializer_list<const char*> without) {
  // Names for the scenario's dispatch.installed field, which sets what is there before the first
  // driver runs.
  json list = json::array();
  for (const fv::NamedGuid& a : fv::ArchitecturalProtocols()) {
    std::string n = a.name;
    // The scenario may not install these two: a driver in the volume provides them, and naming one
    // is refused, as the produced_protocol case shows.
    if (n == "EFI_SECURITY_ARCH_PROTOCOL" || n == "EFI_SECURITY2_ARCH_PROTOCOL") continue;
    bool drop = false;
    // Compares text, since one side is a std::string. A name that matches no protocol drops
    // nothing and goes unnoticed.
    for (const char* w : without) drop |= n == w;
    if (!drop) list.push_back(n);
  }
  return list;
}

TEST_F(DxeSimFv, DefaultPlatformGivesTheSameReportPlusTheOrder) {
  std::string scenario = kSource + "/scenarios/default.json";
  if (!fs::exists(kSource + "/build/scenario-assets/signed.efi")) GTEST_SKIP() << "run scripts/scenario-assets first";
  // The same scenario twice, with the drivers once from single files and once from the volume.
  Result images = Sim({"--json", "--images", kImages, scenario});
  Result volume = Sim({"--json", "--fv", kVolume, scenario});
  ASSERT_EQ(0, images.rc) << images.err;
  ASSERT_EQ(0, volume.rc) << volume.err;
  EXPECT_THAT(Order(volume.doc), ElementsAre("ImageAuthDxe", "NvmeFeaturePolicyDxe", "RouterPlatformDxe"));
  EXPECT_TRUE(volume.doc["dispatch"]["not_dispatched"].empty());
  // What may differ: where the drivers came from and their names (the
  // volume's user-interface names). The NVS area's pages come from the test
  // bed's fixed range, so its address is the same in both.
  for (json* d : {&images.doc, &volume.doc}) {
    (*d)["scenario"].erase("images_dir");
    (*d)["scenario"].erase("volume");
    d->erase("dispatch");
  }
  std::string from_images = images.doc.dump(1);
  // Drivers from the folder are reported by file name, those from the volume by their name there:
  // "ImageAuthDxe.efi" becomes "ImageAuthDxe". The loop ends because the replacement no longer
  // holds the text searched for.
  for (const char* n : {"ImageAuthDxe", "NvmeFeaturePolicyDxe", "RouterPlatformDxe"}) {
    std::string file = std::string(n) + ".efi";
    for (size_t at; (at = from_images.find(file)) != std::string::npos;) from_images.replace(at, file.size(), n);
  }
  // Compared as text. The library keeps object fields sorted by name, so the order in which they
  // were written does not matter.
  EXPECT_EQ(from_images, volume.doc.dump(1));
}

TEST_F(DxeSimFv, WithoutThePcdTheDriversThatNeedItWait) {
  // The null takes the pcd section out of the scenario, and with it the protocol.
  Result r = Sim({"--json", "--fv", kVolume, Scenario({{"platform", {{"pcd", nullptr}}}})});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_THAT(Order(r.doc), ElementsAre("ImageAuthDxe"));
  // Waiting drivers are listed with the first thing they lack; a driver that waits is no error,
  // and the run still ends with 0.
  json waiting = r.doc["dispatch"]["not_dispatched"];
  ASSERT_EQ(2u, waiting.size());
  EXPECT_EQ("NvmeFeaturePolicyDxe", waiting[0]["driver"]);
  EXPECT_EQ("PCD_PROTOCOL is not installed", waiting[0]["unmet"]);
  EXPECT_EQ("RouterPlatformDxe", waiting[1]["driver"]);
  EXPECT_EQ("3D142D51-ECAF-4989-A22F-BF84412BD924", waiting[1]["file"]);
  EXPECT_EQ("PCD_PROTOCOL is not installed", waiting[1]["unmet"]);
  EXPECT_TRUE(r.doc["router_nvs_area"].is_null());
  // The summary counts them too, with what each waits for.
  EXPECT_EQ(0u, r.doc["summary"].get<std::string>().rfind(
                    "1 driver loaded (ImageAuthDxe EFI_SUCCESS); 2 not dispatched (NvmeFeaturePolicyDxe: PCD_PROTOCOL "
                    "is not installed, RouterPlatformDxe: PCD_PROTOCOL is not installed); images: ",
                    0))
      << r.doc["summary"];
}

// The router driver does not wait for the platform's router policy: without
// it the driver runs all the same and still switches bus mastering off below
// its root port when boot services end.
TEST_F(DxeSimFv, WithoutTheRouterPolicyTheRouterDriverStillRunsAndStopsDma) {
  // The same expectations hold with and without the policy, apart from whether it is listed among
  // the protocols installed before dispatch.
  for (bool policy : {true, false}) {
    SCOPED_TRACE(policy ? "with the router policy" : "without the router policy");
    Result r = Sim({"--json", "--fv", kVolume, Scenario({{"platform", {{"router_policy", policy}}}})});
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_THAT(Order(r.doc), ElementsAre("ImageAuthDxe", "NvmeFeaturePolicyDxe", "RouterPlatformDxe"));
    EXPECT_TRUE(r.doc["dispatch"]["not_dispatched"].empty());
    EXPECT_EQ(policy, r.doc["dispatch"]["installed_before"].dump().find("ROUTER_POLICY_PROTOCOL") != std::string::npos);
    EXPECT_THAT(r.doc["protocols_produced"].dump(), HasSubstr("ROUTER_BUS_MASTER_DISABLE_PROTOCOL"));
    EXPECT_FALSE(r.doc["router_nvs_area"].is_null());
    // The root port's bus mastering is switched off once, and no other device's.
    EXPECT_EQ(json::array({"00:01.0"}), r.doc["bus_master_clears"]);
  }
}

TEST_F(DxeSimFv, ADriverFirstInTheVolumeWaitsForItsArrival) {
  // RouterPlatformDxe stands first, so that volume order alone would run it first.
  std::string v = Volume({"RouterPlatformDxe", "ImageAuthDxe", "NvmeFeaturePolicyDxe"});
  // Everything but the variable write protocol is there from the start. That protocol is the one
  // thing RouterPlatformDxe lacks.
  json dispatch = {{"installed", ArchExcept({"EFI_VARIABLE_WRITE_ARCH_PROTOCOL"})}};
  Result waits = Sim({"--json", "--fv", v, Scenario({{"dispatch", dispatch}})});
  ASSERT_EQ(0, waits.rc) << waits.err;
  EXPECT_THAT(Order(waits.doc), ElementsAre("ImageAuthDxe", "NvmeFeaturePolicyDxe"));
  EXPECT_EQ("EFI_VARIABLE_WRITE_ARCH_PROTOCOL is not installed", waits.doc["dispatch"]["not_dispatched"][0]["unmet"]);

  // A list with one arrival: once ImageAuthDxe has run, the protocol is installed.
  dispatch["arrivals"] = {{{"after", "ImageAuthDxe"}, {"install", {"EFI_VARIABLE_WRITE_ARCH_PROTOCOL"}}}};
  Result runs = Sim({"--json", "--fv", v, Scenario({{"dispatch", dispatch}})});
  ASSERT_EQ(0, runs.rc) << runs.err;
  // The released driver runs before NvmeFeaturePolicyDxe, which was ready all along but stands
  // behind it in the volume.
  EXPECT_THAT(Order(runs.doc), ElementsAre("ImageAuthDxe", "RouterPlatformDxe", "NvmeFeaturePolicyDxe"));
  EXPECT_EQ("EFI_VARIABLE_WRITE_ARCH_PROTOCOL", runs.doc["dispatch"]["arrivals"][0]["installed"][0]);
}

TEST_F(DxeSimFv, ALatePcdIsThePlatformsOwn) {
  // The PCD model arrives after NvmeFeaturePolicyDxe with the scenario's token values.
  std::string v = Volume({"RouterPlatformDxe", "NvmeFeaturePolicyDxe", "ImageAuthDxe"});
  // The protocol arrives after ImageAuthDxe, the last file in the volume. The two in front of it
  // wait for the protocol and then run in volume order.
  json dispatch = {{"arrivals", {{{"after", "ImageAuthDxe"}, {"install", {"PCD_PROTOCOL"}}}}}};
  Result r = Sim({"--json", "--fv", v, Scenario({{"dispatch", dispatch}})});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_THAT(Order(r.doc), ElementsAre("ImageAuthDxe", "RouterPlatformDxe", "NvmeFeaturePolicyDxe"));
  // Although the platform section has PCD values, a protocol that is to arrive later must not be
  // there at the start as well.
  EXPECT_THAT(r.doc["dispatch"]["installed_before"], ::testing::Not(::testing::Contains("PCD_PROTOCOL")));
  // The value went through the late protocol into the driver's area, so the arrival brought the
  // scenario's values and not an empty model.
  EXPECT_EQ(9, r.doc["router_nvs_area"]["fields"]["PlatformToken191"]);
}

TEST_F(DxeSimFv, ScheduleOnRequestAndBefore) {
  // A copy of RouterPlatformDxe under another name that must run before ImageAuthDxe,
  // and an SOR copy of NvmeFeaturePolicyDxe that runs once requested.
  auto copy = [&](const char* image, const char* name, const char* depex, uint8_t n) {
    // The expression is compiled from its text form, so the test does not depend on opcode bytes.
    std::vector<uint8_t> bin;
    std::string error;
    EXPECT_TRUE(fv::CompileDepex(depex, &bin, &error)) << error;
    // The number goes into the GUID twice, so copies of one image are different files as long as
    // their numbers differ.
    EFI_GUID g = {0x5E1A0E00u + n, 0, 0, {0, 0, 0, 0, 0, 0, 0, n}};
    // Widens each char to a UTF-16 unit, which is right for ASCII names.
    std::u16string wide(name, name + strlen(name));
    // A driver file with its dependency expression first, then the image, then the name by which
    // the scenario and the report refer to it.
    return fv::MakeFile(
        g, 0x07,
        fv::JoinSections({fv::MakeSection(0x13, bin), fv::MakeSection(0x10, support::ReadFile(kImages + "/" + image)),
                          fv::MakeSection(0x15, fv::UserInterfaceBody(wide))}));
  };
  std::vector<fv::Bytes> extra;
  // TRUE would let the driver run at once; SOR in front holds it back until it is requested.
  extra.push_back(copy("NvmeFeaturePolicyDxe.efi", "NvmeOnRequest", "SOR\nTRUE\nEND", 1));
  extra.push_back(copy("NvmeFeaturePolicyDxe.efi", "NvmeBeforeAuth", "BEFORE ImageAuthDxe\nEND", 2));
  // Both extra files stand behind ImageAuthDxe, so when NvmeBeforeAuth runs first that is due to
  // its BEFORE and not to its place.
  std::string v = Volume({"ImageAuthDxe"}, std::move(extra));
  Result idle = Sim({"--json", "--fv", v, Scenario(json::object())});
  ASSERT_EQ(0, idle.rc) << idle.err;
  EXPECT_THAT(Order(idle.doc), ElementsAre("NvmeBeforeAuth", "ImageAuthDxe"));
  EXPECT_EQ("SOR: no schedule request was made", idle.doc["dispatch"]["not_dispatched"][0]["unmet"]);

  // This arrival installs nothing and just requests the driver, by its name in the volume.
  json dispatch = {{"arrivals", {{{"after", "ImageAuthDxe"}, {"schedule", {"NvmeOnRequest"}}}}}};
  Result asked = Sim({"--json", "--fv", v, Scenario({{"dispatch", dispatch}})});
  ASSERT_EQ(0, asked.rc) << asked.err;
  EXPECT_THAT(Order(asked.doc), ElementsAre("NvmeBeforeAuth", "ImageAuthDxe", "NvmeOnRequest"));
}

TEST_F(DxeSimFv, BadVolumesAreBadInput) {
  fv::Bytes good = support::ReadFile(kVolume);
  struct Case {
    const char* name;
    std::function<void(fv::Bytes&)> change;
    const char* err;
  };
  // Each change breaks one check, and the offset is that of the field or header at fault, not of
  // the changed byte. For the data case, 0x48 + 17 = 0x59 is the checksum, while the flipped byte
  // lies 100 bytes into the file's data.
  const Case kCases[] = {
      // The first file sits right after the 0x48-byte header; its data checksum is byte 17.
      {"data", [](fv::Bytes& v) { v[0x48 + 24 + 100] ^= 0x20; }, "offset 0x59: file data checksum"},
      {"header", [](fv::Bytes& v) { v[0x48 + 3] ^= 0x20; }, "offset 0x48: file header checksum"},
      {"cut", [](fv::Bytes& v) { v.resize(v.size() - 0x1000); }, "offset 0x20: volume length"},
      {"volume_checksum", [](fv::Bytes& v) { v[0x2C] ^= 0x01; }, "offset 0x32: volume header checksum"},
  };
  std::string scenario = Scenario(json::object());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so the damage does not add up.
    fv::Bytes v = good;
    c.change(v);
    std::string path = Write(v);
    Result r = Sim({"--fv", path, scenario});
    EXPECT_EQ(2, r.rc);
    // The message starts with the file's path, then the offset within it.
    EXPECT_THAT(r.err, HasSubstr(path + ": " + c.err));
    EXPECT_EQ("", r.out);
  }
  // A driver whose dependency expression cannot be evaluated.
  fv::Bytes bad_depex =
      fv::MakeFile({0x5E1A0EEE, 0, 0, {}}, 0x07,
                   fv::JoinSections({fv::MakeSection(0x13, {0x06, 0x0A, 0x08}),
                                     fv::MakeSection(0x10, support::ReadFile(kImages + "/ImageAuthDxe.efi"))}));
  std::vector<fv::Bytes> files = {bad_depex};
  // A volume with this one file, so the offset can be worked out.
  Result r = Sim({"--fv", Volume({}, files), scenario});
  EXPECT_EQ(2, r.rc);
  // 0x48 of volume header, 24 of file header and 4 of section header make 0x64, where the
  // expression starts. The byte number counts within the expression: 0x06 is taken and 0x0A at
  // byte 1 is not.
  EXPECT_THAT(r.err, HasSubstr("offset 0x64: dependency expression: byte 1: unknown opcode 0x0A"));
}

// A scenario with a fault in one field. The flag says whether the run gets a volume, since some
// fields are allowed or refused depending on it.
struct FieldCase {
  const char* name;
  bool fv;
  json patch;
  const char* err;
};

// Prints the case's name in test output instead of the bytes of the struct.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

// Takes the folder, the skip and the scenario helper from the fixture above and adds the
// parameter.
class DxeSimFvFields : public DxeSimFv, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(DxeSimFvFields, NamesTheField) {
  const FieldCase& c = GetParam();
  std::vector<std::string> args;
  // Without the volume the tool gets the scenario alone, as the dispatch_without_fv case needs.
  if (c.fv) args = {"--fv", kVolume};
  args.push_back(Scenario(c.patch));
  Result r = Sim(args);
  EXPECT_EQ(2, r.rc);
  // The message has to hold the path of the field, with list positions counted from 0, so that the
  // user can find it in the scenario.
  EXPECT_THAT(r.err, HasSubstr(c.err));
}

// Two cases concern PCD_PROTOCOL: it cannot be listed as installed, because the platform section
// decides that, and it cannot arrive if the pcd section has been removed, because it would have no
// values to give.
INSTANTIATE_TEST_SUITE_P(
    Fields, DxeSimFvFields,
    ::testing::Values(
        FieldCase{"dispatch_without_fv", false, {{"dispatch", json::object()}}, "dispatch: dispatch order needs"},
        FieldCase{"drivers_with_fv", true, {{"drivers", {"RouterPlatformDxe.efi"}}}, "drivers: with --fv the drivers"},
        FieldCase{"model_before",
                  true,
                  {{"dispatch", {{"installed", {"PCD_PROTOCOL"}}}}},
                  "dispatch.installed[0]: comes from the platform section"},
        FieldCase{"modelled_protocol",
                  true,
                  {{"dispatch", {{"installed", {"EFI_TCG2_PROTOCOL"}}}}},
                  "EFI_TCG2_PROTOCOL is modelled by the platform section or produced by a driver"},
        FieldCase{"produced_protocol",
                  true,
                  {{"dispatch", {{"installed", {"EFI_SECURITY2_ARCH_PROTOCOL"}}}}},
                  "cannot be installed here"},
        FieldCase{"unknown_name", true, {{"dispatch", {{"installed", {"NO_SUCH"}}}}}, "expected a protocol name"},
        FieldCase{"unknown_driver",
                  true,
                  {{"dispatch", {{"arrivals", {{{"after", "Nobody"}}}}}}},
                  "dispatch.arrivals[0].after: no driver Nobody"},
        FieldCase{"pcd_without_values",
                  true,
                  {{"platform", {{"pcd", nullptr}}},
                   {"dispatch", {{"arrivals", {{{"after", "ImageAuthDxe"}, {"install", {"PCD_PROTOCOL"}}}}}}}},
                  "dispatch.arrivals[0].install: PCD_PROTOCOL arrives, but the platform section gives it no values"},
        FieldCase{"misspelt", true, {{"dispatch", {{"instaled", json::array()}}}}, "dispatch.instaled: unknown field"}),
    [](const auto& info) { return std::string(info.param.name); });

// Needs no built volume and so stands outside the fixture: these command lines fail before any
// driver runs.
TEST(DxeSimFvCli, ImagesAndVolumeExcludeEachOther) {
  std::ostringstream out, err;
  EXPECT_EQ(2, tools::RunDxeSim({"--images", "x", "--fv", "y", "s.json"}, out, err));
  EXPECT_THAT(err.str(), HasSubstr("--images and --fv exclude each other"));
  // New streams, so the second check cannot be met by text from the first run.
  std::ostringstream out2, err2;
  std::string scenario = kSource + "/tests/tools/scenarios/router_only.json";
  EXPECT_EQ(2, tools::RunDxeSim({"--fv", "/nonexistent.fv", scenario}, out2, err2));
  EXPECT_THAT(err2.str(), HasSubstr("/nonexistent.fv"));
}

}  // namespace
