// dxe-sim through its command line: scenarios of the tests and the default
// platform, the JSON form, the trace file and bad scenarios.
#include "tools/dxe_sim/dxe_sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/tools.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The trailing slash lets a test append a bare file name; ScenarioThatIsADirectory passes the
// string as it is to name the folder itself.
const std::string kScenarios = std::string(FW_SOURCE_DIR) + "/tests/tools/scenarios/";

using Result = support::ToolRun;
// Runs dxe-sim in-process and returns its status, output and error text. The images folder goes in
// front of the test's own arguments, so a later "--images" from a test takes its place, as
// ImagesFolderMustHoldTheDrivers relies on, and an empty list still lacks only the scenario.
Result Sim(std::vector<std::string> args) {
  // `args` is a copy, so the insertion never reaches the caller's vector.
  args.insert(args.begin(), {"--images", FW_IMAGE_DIR});
  return support::RunTool(tools::RunDxeSim, args);
}

using Case = support::CliCase;

// Carries no state of its own: a case holds its arguments, the exit status and one piece of text
// for each stream.
class DxeSimCli : public ::testing::TestWithParam<Case> {};

// An empty expected string is found in any text, so "" leaves that stream unchecked; it does not
// demand that the stream be empty.
TEST_P(DxeSimCli, ExitStatusAndMessage) {
  const Case& c = GetParam();
  Result r = Sim(c.args);
  EXPECT_EQ(c.rc, r.rc) << r.err;
  EXPECT_THAT(r.out, HasSubstr(c.in_out));
  EXPECT_THAT(r.err, HasSubstr(c.in_err));
}

// A case can look for only one piece of text in each stream, so several cases run the same
// scenario to check different parts of one answer: bad_phase and bad_phase_named look at the two
// halves of one message. The last argument turns the case name into the test's name, so names must
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Invocations, DxeSimCli,
    ::testing::Values(
        Case{"router_only", {kScenarios + "router_only.json"}, 0, "ROUTER_NVS_AREA_PROTOCOL", ""},
        Case{"nvs_token", {kScenarios + "router_only.json"}, 0, "PlatformToken191: 9", ""},
        Case{"bus_master", {kScenarios + "router_only.json"}, 0, "00:01.0", ""},
        Case{"misspelt_field",
             {kScenarios + "misspelt.json"},
             2,
             "",
             "platform.pcie[0].secondry_bus: unknown field; did you mean \"secondary_bus\"?"},
        Case{"bad_phase", {kScenarios + "bad_phase.json"}, 2, "", "phases[1]: unknown phase \"end_of_dex\""},
        Case{"bad_phase_named", {kScenarios + "bad_phase.json"}, 2, "", "did you mean \"end_of_dxe\"?"},
        Case{"missing_file", {kScenarios + "none.json"}, 2, "", "cannot be read"},
        Case{"no_scenario", {}, 2, "", "usage: dxe-sim"},
        Case{"unknown_option", {"--frobnicate", kScenarios + "router_only.json"}, 2, "", "unknown option"},
        Case{"long_help", {"--help", kScenarios + "router_only.json"}, 0, "scenario.schema.json", ""},
        Case{"log_without_value", {kScenarios + "router_only.json", "--tcg-log"}, 2, "", "--tcg-log needs a value"},
        Case{"images_without_value", {kScenarios + "router_only.json", "--images"}, 2, "", "--images needs a value"},
        Case{"fv_without_value", {kScenarios + "router_only.json", "--fv"}, 2, "", "--fv needs a value"},
        Case{"images_not_a_folder",
             {"--images", kScenarios + "router_only.json", kScenarios + "router_only.json"},
             2,
             "",
             "router_only.json: not a folder"},
        Case{"log_without_tpm",
             {"--tcg-log", "/dev/null", kScenarios + "router_only.json"},
             2,
             "",
             "--tcg-log: the scenario's platform has no TPM"}),
    [](const auto& info) { return std::string(info.param.name); });

// Hostile scenarios, each a change to router_only.json given as a JSON merge
// patch, in a folder of their own with a few bad assets beside them.
struct Patched {
  // Serves as the test's name and as the scenario's file name, so it must be unique and valid as
  // both.
  const char* name;
  // By the rules of a merge patch, objects are merged key by key but an array replaces the old one
  // whole: a patch with "pcie" drops the base scenario's entire device list, and one with "phases"
  // its entire phase list.
  const char* patch;
  int rc;
  // May hold one "*"; only the first is treated as the folder, and any later one would be looked
  // for literally.
  const char* in_err;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Patched.
// Without it a failing case would be printed as the raw bytes of its pointers.
void PrintTo(const Patched& c, std::ostream* os) { *os << c.name; }

class DxeSimBadScenario : public ::testing::TestWithParam<Patched> {};

// Builds the folder, patches the base scenario, runs it and then checks three things: the status,
// the field or file named in the message, and that the message is a single line.
TEST_P(DxeSimBadScenario, NamesTheFieldOrFile) {
  const Patched& c = GetParam();
  // The process id keeps test processes that run side by side apart. Cases in one process share
  // the name, which works because they run in turn and each removes the folder at its end.
  fs::path dir = fs::temp_directory_path() / ("dxe-sim-bad-" + std::to_string(getpid()));
  // Makes the parent as well; "adir" stands in wherever a case needs a directory in the place of a
  // file.
  fs::create_directories(dir / "adir");
  // At 50 characters this is longer than the 36 bytes of an ACPI table header, so the refusal has
  // to come from the content and not from the length. The temporary stream closes at the end of
  // the statement, so the file is complete before the run.
  std::ofstream(dir / "notaml.aml") << "plain text, long enough to pass for a table header";
  std::ofstream(dir / "bad.asl") << "DefinitionBlock (\"\", \"DSDT\", 2, \"X\", \"Y\", 1) { not asl }";
  std::ifstream base(kScenarios + "router_only.json");
  nlohmann::json doc = nlohmann::json::parse(base);
  // Changes only the parsed copy; router_only.json on disk stays as it is for the other tests.
  doc.merge_patch(nlohmann::json::parse(c.patch));
  fs::path file = dir / (std::string(c.name) + ".json");
  std::ofstream(file) << doc.dump();
  Result r = Sim({file.string()});
  EXPECT_EQ(c.rc, r.rc) << r.err;
  // "*" stands for the folder the assets are in.
  std::string want = c.in_err;
  size_t star = want.find('*');
  EXPECT_THAT(r.err, HasSubstr(want.substr(0, star)));
  if (star != std::string::npos) EXPECT_THAT(r.err, HasSubstr(want.substr(star + 1)));
  EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;  // one line
  fs::remove_all(dir);
}

// Paths in the messages count from zero, so root_port_functions[6] is the seventh controller. In
// octal_looking_offset the key "010" must be read as decimal 10, past a size of 9; read as octal
// it would be 8 and would fit. three_byte_node is one byte short of the four-byte node header.
// far_from_any_field ends in a newline to show that no suggestion follows when no known name is
// close.
INSTANTIATE_TEST_SUITE_P(
    Fields, DxeSimBadScenario,
    ::testing::Values(
        Patched{"dsdt_directory", R"({"platform": {"dsdt": "adir"}})", 2, "platform.dsdt: */adir: is a directory"},
        Patched{"image_directory", R"({"images": [{"file": "adir"}]})", 2, "images[0].file: */adir: is a directory"},
        Patched{"db_directory", R"({"platform": {"secure_boot": {"db": ["adir"]}}})", 2,
                "platform.secure_boot.db[0]: */adir: is a directory"},
        Patched{"dsdt_not_aml", R"({"platform": {"dsdt": "notaml.aml"}})", 2, "platform.dsdt: not a DSDT"},
        Patched{"asl_missing", R"({"platform": {"dsdt": "none.asl"}})", 2, "platform.dsdt: */none.asl: cannot be read"},
        Patched{"aml_missing", R"({"platform": {"dsdt": "none.aml"}})", 2, "platform.dsdt: */none.aml: cannot be read"},
        Patched{"negative_pcd_token", R"({"platform": {"pcd": {"-1": 3}}})", 2,
                "platform.pcd.-1: the key must be a token number"},
        Patched{"signed_number_string", R"({"platform": {"router_info_hob": {"security_level": "-1"}}})", 2,
                "platform.router_info_hob.security_level: expected a number, got \"-1\""},
        Patched{"blank_number_string", R"({"platform": {"router_info_hob": {"security_level": " 1"}}})", 2,
                "expected a number, got \" 1\""},
        Patched{"negative_byte_offset",
                R"({"platform": {"variables": [{"name": "Setup", "guid": "router-setup", "bytes": {"-1": 1}}]}})", 2,
                "platform.variables[0].bytes.-1: the key must be a byte offset"},
        Patched{"guid_with_sign",
                R"({"platform": {"variables": [{"name": "V", "guid": "+1234567-89ab-cdef-0123-456789abcdef"}]}})", 2,
                "platform.variables[0].guid: expected a GUID"},
        Patched{"seven_root_port_controllers",
                R"({"platform": {"chipset": {"root_port_functions": [[0,1,2,3],[0,1,2,3],[0,1,2,3],[0,1,2,3],
                    [0,1,2,3],[0,1,2,3],[0,1,2,3]]}}})",
                2, "platform.chipset.root_port_functions[6]: the chipset has six root-port controllers"},
        Patched{"duplicate_root_device",
                R"({"platform": {"pcie": [{"device": 1, "kind": "root_port"}, {"device": 1, "kind": "switch"}]}})", 2,
                "platform.pcie[1]: device 1 function 0 is already on this bus"},
        Patched{"duplicate_child",
                R"({"platform": {"pcie": [{"device": 1, "kind": "root_port", "secondary_bus": 4, "children": [
                    {"device": 0, "kind": "nvme"}, {"device": 0, "kind": "endpoint"}]}]}})",
                2, "platform.pcie[0].children[1]: device 0 function 0 is already on this bus"},
        Patched{"octal_looking_offset",
                R"({"platform": {"variables": [{"name": "Setup", "guid": "router-setup", "size": 9,
                    "bytes": {"010": 1}}]}})",
                2, "platform.variables[0].bytes.010: offset 10 lies past the variable's size"},
        Patched{
            "three_byte_node",
            R"({"platform": {"boot": {"current": 1, "options": [{"number": 1, "device_path": [{"hex": "0101FF"}]}]}}})",
            2, "device_path[0].hex: a node is a type and a subtype, then a two-byte length"},
        Patched{"variable_twice",
                R"({"platform": {"variables": [{"name": "Setup", "guid": "router-setup"},
                    {"name": "Setup", "guid": "router-setup", "size": 4}]}})",
                2, "platform.variables[1].name: variable \"Setup\" of this GUID is given twice"},
        Patched{"driver_missing", R"({"drivers": ["Nope.efi"]})", 2, "drivers[0]: */Nope.efi: no such driver file"},
        Patched{"authenticate_before_entry",
                R"({"phases": ["authenticate", "entry"], "images": [{"file": "notaml.aml"}]})", 2,
                "phases[0]: authenticate needs entry before it"},
        Patched{"end_of_dxe_before_entry", R"({"phases": ["end_of_dxe", "entry"]})", 2,
                "phases[0]: end_of_dxe needs entry before it"},
        Patched{"entry_twice", R"({"phases": ["entry", "end_of_dxe", "entry"]})", 2,
                "phases[2]: entry is given twice; a boot has it once"},
        Patched{"locked_twice", R"({"phases": ["entry", "ready_to_lock", "ready_to_lock"]})", 2,
                "phases[2]: ready_to_lock is given twice"},
        Patched{"end_of_dxe_after_lock", R"({"phases": ["entry", "ready_to_lock", "end_of_dxe"]})", 2,
                "phases[2]: end_of_dxe cannot come after ready_to_lock; no boot has this order"},
        Patched{"lock_after_ready_to_boot", R"({"phases": ["entry", "ready_to_boot", "ready_to_lock"]})", 2,
                "phases[2]: ready_to_lock cannot come after ready_to_boot"},
        Patched{"authenticate_after_exit", R"({"phases": ["entry", "exit_boot_services", "authenticate"]})", 2,
                "phases[2]: authenticate cannot come after exit_boot_services"},
        Patched{"secure_boot_two", R"({"platform": {"secure_boot": {"secure_boot": 2}}})", 2,
                "platform.secure_boot.secure_boot: expected 0 or 1; another value of \"SecureBoot\" goes in "
                "platform.variables"},
        Patched{"audit_mode_two", R"({"platform": {"secure_boot": {"audit_mode": "0x2"}}})", 2,
                "platform.secure_boot.audit_mode: expected 0 or 1"},
        Patched{"kind_misspelt", R"({"platform": {"pcie": [{"device": 1, "kind": "root_prot"}]}})", 2,
                "platform.pcie[0].kind: unknown value \"root_prot\" (expected root_port, switch, host_router, nvme or "
                "endpoint); did you mean \"root_port\"?"},
        Patched{"tpm_unknown", R"({"platform": {"tpm": "tpm3"}})", 2,
                "platform.tpm: unknown value \"tpm3\" (expected tcg2, tcg or none)"},
        Patched{"far_from_any_field", R"({"platform": {"frobnicate": 1}})", 2, "platform.frobnicate: unknown field\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Scenario text as written by hand: a syntax error is named by line and
// column in our words, a number out of range by its field, and a huge
// unknown key is echoed cut short (and costs no table of its size).
TEST(DxeSim, ScenarioTextErrorsAreOurs) {
  // One file serves all the cases: opening it for output truncates it, so nothing of the previous
  // text is left.
  fs::path file = fs::temp_directory_path() / ("dxe-sim-text-" + std::to_string(getpid()) + ".json");
  // Hides the outer Case inside this test. The texts are strings because the huge key is built at
  // run time. In "comma" the second line has its first comma in column 21 and the stray one in 22;
  // "unclosed" has 15 characters, so its end is column 16. 1e309 is beyond the largest double,
  // about 1.8e308.
  struct Case {
    const char* name;
    std::string text;
    std::string in_err;
  } cases[] = {
      {"comma", "{\"platform\": {},\n  \"phases\": [\"entry\",,]}", ": line 2, column 22: unexpected ','"},
      {"unclosed", "{\"platform\": {}", ": line 1, column 16: unexpected end of input; expected '}'"},
      {"overflow", "{\"platform\": {\"pcd\": {\"191\": 1e309}}}",
       ": platform.pcd.191: number \"1e309\" is out of range"},
      {"overflow_in_array", "{\"phases\": [\"entry\", -1e400]}", ": phases[1]: number \"-1e400\" is out of range"},
      {"huge_key", "{\"platform\": {\"" + std::string(1 << 20, 'k') + "\": 1}}",
       ": platform." + std::string(60, 'k') + "... (1048576 bytes): unknown field\n"},
  };
  // The text is written raw and not through the JSON library, which could not produce these
  // errors.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file) << c.text;
    Result r = Sim({file.string()});
    EXPECT_EQ(2, r.rc);
    // The message must begin its position or field right after the file's full path, so the two
    // are joined before the search.
    EXPECT_THAT(r.err, HasSubstr(file.string() + c.in_err));
    // The JSON library puts this word in its own exception texts; finding it would mean that one
    // had leaked through unchanged.
    EXPECT_THAT(r.err, Not(HasSubstr("json.exception")));
    // Holds the huge key to its short form: 60 of its 1048576 characters are echoed, followed by
    // its size.
    EXPECT_LT(r.err.size(), 400u);
    EXPECT_EQ("", r.out);
  }
  fs::remove(file);
}

// router_only.json with `change` applied, run from a file of its own.
Result SimChanged(const std::function<void(nlohmann::json&)>& change, std::vector<std::string> args = {}) {
  // The file lies in the temporary folder, and asset names in a scenario are looked for beside it,
  // so a change that names an asset should give an absolute path, as DsdtMethodsListedOnce does.
  fs::path file = fs::temp_directory_path() / ("dxe-sim-changed-" + std::to_string(getpid()) + ".json");
  std::ifstream base(kScenarios + "router_only.json");
  nlohmann::json doc = nlohmann::json::parse(base);
  change(doc);
  std::ofstream(file) << doc.dump();
  // Options come first and the scenario last, so a caller passes only options and their values in
  // `args`.
  args.push_back(file.string());
  Result r = Sim(args);
  fs::remove(file);
  return r;
}

// A folder without the drivers the scenario loads is refused before the
// boot, naming what is missing, with no report.
TEST(DxeSim, ImagesFolderMustHoldTheDrivers) {
  fs::path dir = fs::temp_directory_path() / ("dxe-sim-images-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Two bytes are enough, since these runs end before any driver is loaded. The file must exist so
  // that the second message can be seen to leave it out and name just the two that are absent.
  std::ofstream(dir / "ImageAuthDxe.efi") << "MZ";
  // The empty change keeps the scenario's own driver list, so the message points at an entry of
  // that list.
  Result listed = SimChanged([](nlohmann::json&) {}, {"--images", dir.string()});
  EXPECT_EQ(2, listed.rc);
  EXPECT_THAT(listed.err,
              HasSubstr(": drivers[0]: " + (dir / "RouterPlatformDxe.efi").string() + ": no such driver file\n"));
  EXPECT_EQ("", listed.out);
  // With "drivers" erased there is no entry to point at, so the message names the folder and lists
  // the missing drivers together.
  Result all = SimChanged([](nlohmann::json& d) { d.erase("drivers"); }, {"--images", dir.string()});
  EXPECT_EQ(2, all.rc);
  EXPECT_THAT(all.err, HasSubstr(": the images folder " + dir.string() +
                                 " has no NvmeFeaturePolicyDxe.efi, RouterPlatformDxe.efi (the firmware build"));
  EXPECT_EQ("", all.out);
  fs::remove_all(dir);
}

// Lengths that a load option keeps in 16 bits are refused rather than cut.
TEST(DxeSim, LoadOptionLengthsFitSixteenBits) {
  // In UTF-16 the 40000 letters take 80000 bytes, more than the 65535 that a node's 16-bit length
  // can express.
  Result long_name = SimChanged([](nlohmann::json& d) {
    // The extra pair of braces makes "options" and "device_path" arrays of one element; a list
    // made up only of name and value pairs would become an object.
    d["platform"]["boot"] = {{"current", 1},
                             {"options", {{{"number", 1}, {"device_path", {{{"file", std::string(40000, 'a')}}}}}}}};
  });
  EXPECT_EQ(2, long_name.rc);
  EXPECT_THAT(long_name.err, HasSubstr("platform.boot.options[0].device_path[0].file: a file node holds at most"));
  // Type 04, subtype 04 and length FFFF, then 65531 data bytes at two hex digits each: 4 + 65531 =
  // 65535, so the node agrees with its own length field and is as long as a node can be.
  nlohmann::json node = {{"hex", "0404FFFF" + std::string(2 * 65531, '0')}};
  // Each node is within its limit, but two of them make 131070 bytes, so it is the path as a whole
  // that is refused.
  Result long_path = SimChanged([&](nlohmann::json& d) {
    d["platform"]["boot"] = {{"current", 1}, {"options", {{{"number", 1}, {"device_path", {node, node}}}}}};
  });
  EXPECT_EQ(2, long_path.rc);
  EXPECT_THAT(long_path.err, HasSubstr("platform.boot.options[0].device_path: a load option's path is at most 65535"));
}

// A controller's method that is one of the names looked for anyway is
// reported once.
TEST(DxeSim, DsdtMethodsListedOnce) {
  fs::path aml = fs::temp_directory_path() / ("dxe-sim-dsdt-" + std::to_string(getpid()) + ".aml");
  // The length is given because the last byte is zero and would otherwise be dropped. 0x14 opens a
  // method and 0x06 is the package length, which counts itself, the four letters of the name and
  // the flags byte. The literal is split because the "A" after \x06 would be read as another hex
  // digit.
  std::string body = std::string(
      "\x14\x06"
      "ATBT"
      "\x00",
      7);  // Method (ATBT) { }
  // The signature and 32 zero bytes fill the 36-byte table header, so the method starts where the
  // table's code is expected.
  std::string t = "DSDT" + std::string(32, '\0') + body;
  std::ofstream(aml, std::ios::binary) << t;
  Result r = SimChanged(
      [&](nlohmann::json& d) {
        d["platform"]["dsdt"] = aml.string();
        // The name is now looked for on two grounds, so a list that was not merged would read
        // ["ATBT", "ATBT"].
        d["platform"]["router_info_hob"]["controllers"][0]["method_name"] = "ATBT";
      },
      {"--json"});
  fs::remove(aml);
  // Stops here on failure, since parsing an empty report would throw and hide the error text.
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_EQ(nlohmann::json::array({"ATBT"}), nlohmann::json::parse(r.out)["dsdt"]["before"]["methods"]);
}

// Phases given twice: the second end of DXE finds the driver's one-shot
// notification closed, and the clears reported are those of the first exit.
TEST(DxeSim, PhasesGivenTwice) {
  Result r = SimChanged(
      [](nlohmann::json& d) {
        d["phases"] = {"entry", "end_of_dxe", "end_of_dxe", "exit_boot_services", "exit_boot_services"};
      },
      {"--json"});
  ASSERT_EQ(0, r.rc) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  // One entry although the phase ran twice: a second exit must neither add a clear nor wipe the
  // first one's record.
  EXPECT_EQ(nlohmann::json::array({"00:01.0"}), doc["bus_master_clears"]);
  // Running a phase again must not free memory a second time.
  EXPECT_EQ(0u, doc["memory"]["bad_frees"]);
}

// No folder for iasl's output is a named field, not an abort.
TEST(DxeSim, AslWithoutATemporaryFolder) {
  fs::path dir = fs::temp_directory_path() / ("dxe-sim-asl-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // This table has nothing wrong in it, so the temporary folder is the only thing left that can
  // fail.
  std::ofstream(dir / "dsdt.asl") << "DefinitionBlock (\"\", \"DSDT\", 2, \"X\", \"Y\", 1) { }";
  std::ifstream base(kScenarios + "router_only.json");
  nlohmann::json doc = nlohmann::json::parse(base);
  doc["platform"]["dsdt"] = "dsdt.asl";
  std::ofstream(dir / "s.json") << doc.dump();
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may overwrite the storage that getenv's pointer refers to.
  std::string saved = old != nullptr ? old : "";
  // Set only after `dir` is made, because temp_directory_path itself reads TMPDIR.
  setenv("TMPDIR", "/proc", 1);  // a folder where nothing can be made
  Result r = Sim({(dir / "s.json").string()});
  // Put back before the checks, as later tests in this process build their paths from TMPDIR. A
  // variable that was not set is removed again and not left empty.
  if (old != nullptr)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  fs::remove_all(dir);
  EXPECT_EQ(2, r.rc);
  EXPECT_THAT(r.err, HasSubstr("platform.dsdt: no private folder for iasl in /proc"));
}

// A name beyond ASCII reaches the firmware as UTF-16 and comes back intact in
// the execution information record's path.
TEST(DxeSim, NonAsciiImageNameReachesTheFirmwareAsUtf16) {
  fs::path dir = fs::temp_directory_path() / ("dxe-sim-utf-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // A driver without a signature serves as the image to be refused; only its name matters here.
  fs::copy_file(std::string(FW_IMAGE_DIR) + "/RouterPlatformDxe.efi", dir / "\u00fcnsigned.efi");
  // Written from scratch and not from router_only.json. Secure boot is on and ImageAuthDxe.efi is
  // the only driver, and "authenticate" comes after the phases that prepare for it, so the
  // unsigned image leaves exactly one record.
  nlohmann::json doc = {{"drivers", {"ImageAuthDxe.efi"}},
                        {"phases", {"entry", "verify_ready", "end_of_dxe", "ready_to_lock", "authenticate"}},
                        {"platform", {{"secure_boot", {{"secure_boot", 1}}}}},
                        {"images", {{{"file", "\u00fcnsigned.efi"}, {"origin", "removable"}}}}};
  std::ofstream(dir / "s.json") << doc.dump();
  Result r = Sim({"--json", (dir / "s.json").string()});
  fs::remove_all(dir);
  ASSERT_EQ(0, r.rc) << r.err;
  auto out = nlohmann::json::parse(r.out);
  ASSERT_EQ(1u, out["image_execution_info"].size()) << r.out;
  // The record holds a path, of which only the end is checked; the backslash before the name shows
  // that the whole last component matched.
  EXPECT_THAT(out["image_execution_info"][0]["name"].get<std::string>(), ::testing::EndsWith("\\\u00fcnsigned.efi"));
}

TEST(DxeSim, ScenarioThatIsADirectory) {
  Result r = Sim({kScenarios});
  EXPECT_EQ(2, r.rc);
  EXPECT_THAT(r.err, HasSubstr("is a directory"));
}

// A host router behind a switch and an NVMe disk behind a switch boot; the
// disk's path runs through the switch.
TEST(DxeSim, ControllersBehindASwitch) {
  fs::path file = fs::temp_directory_path() / ("dxe-sim-switch-" + std::to_string(getpid()) + ".json");
  std::ifstream base(kScenarios + "router_only.json");
  nlohmann::json doc = nlohmann::json::parse(base);
  // The two switches share a bus and so need device numbers 0 and 1. Their children can both be
  // device 0, because buses 5 and 7 are separate and numbers must differ only within one bus.
  doc["platform"]["pcie"][0]["children"] = nlohmann::json::parse(R"([
      {"device": 0, "kind": "switch", "secondary_bus": 5, "children": [{"device": 0, "kind": "host_router"}]},
      {"device": 1, "kind": "switch", "secondary_bus": 7, "children": [{"device": 0, "kind": "nvme", "feature": 1}]}])");
  std::ofstream(file) << doc.dump();
  Result r = Sim({"--json", file.string()});
  fs::remove(file);
  ASSERT_EQ(0, r.rc) << r.err;
  auto out = nlohmann::json::parse(r.out);
  // The drivers must cope with the deeper tree, not merely be loaded; the image name is printed to
  // tell which one failed.
  for (const auto& d : out["drivers"]) EXPECT_EQ("EFI_SUCCESS", d["entry_status"]) << d["image"];
  EXPECT_EQ(1u, out["nvme"].size());
}

TEST(DxeSim, JsonCarriesTheReport) {
  Result r = Sim({"--json", kScenarios + "router_only.json"});
  ASSERT_EQ(0, r.rc) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ("EFI_SUCCESS", doc["drivers"][0]["entry_status"]);
  // The same 9 that the nvs_token case looks for in the text form.
  EXPECT_EQ(9, doc["router_nvs_area"]["fields"]["PlatformToken191"]);
  EXPECT_EQ(3, doc["router_nvs_area"]["fields"]["EndOfDxeDone"]);
  EXPECT_EQ(nlohmann::json::array({"00:01.0"}), doc["bus_master_clears"]);
  // The text form carries the same figures.
  Result text = Sim({kScenarios + "router_only.json"});
  EXPECT_THAT(text.out, HasSubstr("EndOfDxeDone: 3"));
}

// A scenario file is read as written: a key given twice is refused with its
// path, inside objects and inside arrays alike.
TEST(DxeSim, KeysGivenTwiceAreRefused) {
  // The texts are raw because a parsed JSON object holds a key once, so SimChanged could not write
  // these scenarios. The third case repeats "device" in the second array element, hence pcie[1] in
  // its path.
  struct Case {
    const char* text;
    const char* in_err;
  } cases[] = {
      {R"({"phases": ["entry"], "phases": ["entry", "end_of_dxe"]})", "s.json: phases: given twice in one object"},
      {R"({"platform": {"pcd": {"191": 1, "191": 2}}})", "s.json: platform.pcd.191: given twice in one object"},
      {R"({"platform": {"pcie": [{"device": 1, "kind": "switch"}, {"device": 2, "kind": "switch", "device": 3}]}})",
       "s.json: platform.pcie[1].device: given twice in one object"},
  };
  fs::path dir = fs::temp_directory_path() / ("dxe-sim-twice-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const Case& c : cases) {
    std::ofstream(dir / "s.json") << c.text;
    Result r = Sim({(dir / "s.json").string()});
    EXPECT_EQ(2, r.rc) << c.text;
    EXPECT_THAT(r.err, HasSubstr(c.in_err));
    // The refusal comes before any boot, so no part of a report is printed.
    EXPECT_EQ("", r.out);
  }
  fs::remove_all(dir);
}

// iasl's own error lines, with the line they point at, follow the field.
TEST(DxeSim, AslThatDoesNotCompileShowsIaslsErrors) {
  fs::path dir = fs::temp_directory_path() / ("dxe-sim-iasl-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The newlines matter: "not asl" stands on the third line, which is the number expected in
  // iasl's message below.
  std::ofstream(dir / "bad.asl") << "DefinitionBlock (\"\", \"DSDT\", 2, \"X\", \"Y\", 1)\n{\n  not asl\n}\n";
  std::ifstream base(kScenarios + "router_only.json");
  nlohmann::json doc = nlohmann::json::parse(base);
  doc["platform"]["dsdt"] = "bad.asl";
  std::ofstream(dir / "s.json") << doc.dump();
  Result r = Sim({(dir / "s.json").string()});
  fs::remove_all(dir);
  EXPECT_EQ(2, r.rc);
  // The newline after the colon shows that iasl's text follows on lines of its own, unlike the
  // one-line refusals of DxeSimBadScenario.
  EXPECT_THAT(r.err, HasSubstr("platform.dsdt: iasl could not compile bad.asl:\n"));
  EXPECT_THAT(r.err, HasSubstr("bad.asl(3) : error 6126 - syntax error"));
  EXPECT_EQ("", r.out);
}

// Orders a boot can have, phases it may repeat, and a raw "AuditMode" the
// settings field would refuse.
TEST(DxeSim, PossibleOrdersAndRawVariablesRun) {
  // The counterpart of the refused orders in DxeSimBadScenario: verify_ready, authenticate,
  // ready_to_boot and exit_boot_services may repeat. The last entry becomes an empty array, so a
  // scenario with no phases at all must still end with status 0.
  const std::vector<std::vector<std::string>> orders = {
      {"verify_ready", "entry", "end_of_dxe"},  // the ready protocol may come before the driver
      {"entry", "verify_ready", "verify_ready", "authenticate", "end_of_dxe", "authenticate"},
      {"entry", "end_of_dxe", "ready_to_lock", "ready_to_boot", "ready_to_boot", "exit_boot_services"},
      {"entry", "exit_boot_services", "exit_boot_services"},
      {},
  };
  for (const auto& order : orders) {
    Result r = SimChanged([&](nlohmann::json& d) { d["phases"] = order; }, {"--json"});
    EXPECT_EQ(0, r.rc) << r.err;
  }
  Result raw = SimChanged(
      [](nlohmann::json& d) {
        // The single byte 02 is the value that the audit_mode_two case sees refused in the
        // settings field; given as a raw variable it is accepted.
        d["platform"]["variables"].push_back({{"name", "AuditMode"}, {"guid", "global"}, {"hex", "02"}});
      },
      {"--json"});
  EXPECT_EQ(0, raw.rc) << raw.err;
}

// A scenario's images folder is checked before the boot, and shown as given.
TEST(DxeSim, ScenarioImagesFolder) {
  fs::path dir = fs::temp_directory_path() / ("dxe-sim-dir-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ifstream base(kScenarios + "router_only.json");
  nlohmann::json doc = nlohmann::json::parse(base);
  // A relative folder counts from the scenario's own folder, so the message is expected to show it
  // joined to `dir`.
  doc["images_dir"] = "nowhere";
  std::ofstream(dir / "bad.json") << doc.dump();
  // Made relative to `dir`, so this run finds the drivers only if the path is resolved from the
  // scenario's folder and not from the working directory.
  doc["images_dir"] = fs::relative(FW_IMAGE_DIR, dir).string();
  std::ofstream(dir / "good.json") << doc.dump();
  std::ostringstream out, err, out2, err2;
  // Calls the tool directly, because Sim would add an "--images" option and the scenario's own
  // folder would not be what is tested.
  int bad = tools::RunDxeSim({(dir / "bad.json").string()}, out, err);
  int good = tools::RunDxeSim({"--json", (dir / "good.json").string()}, out2, err2);
  fs::remove_all(dir);
  EXPECT_EQ(2, bad);
  EXPECT_THAT(err.str(), HasSubstr("bad.json: images_dir: " + (dir / "nowhere").string() + ": not a folder"));
  EXPECT_EQ("", out.str());
  ASSERT_EQ(0, good) << err2.str();
  // `doc` still holds the relative text last written, so a report showing the resolved path would
  // fail.
  EXPECT_EQ(doc["images_dir"], nlohmann::json::parse(out2.str())["scenario"]["images_dir"]);
}

TEST(DxeSim, DefaultScenarioBootsAllThreeImages) {
  std::string scenario = std::string(FW_SOURCE_DIR) + "/scenarios/default.json";
  // The signed image is made by a separate script and is not part of the source tree, so its
  // absence skips the test instead of failing it.
  if (!fs::exists(std::string(FW_SOURCE_DIR) + "/build/scenario-assets/signed.efi"))
    GTEST_SKIP() << "run scripts/scenario-assets first";
  Result r = Sim({"--json", scenario});
  ASSERT_EQ(0, r.rc) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  // The counts are asserted before elements are read by index, here and below, so a short list
  // ends the test with a clear message.
  ASSERT_EQ(3u, doc["drivers"].size());
  for (const auto& d : doc["drivers"]) EXPECT_EQ("EFI_SUCCESS", d["entry_status"]) << d["image"];
  EXPECT_EQ("0x0046", doc["dsdt"]["after"]["TNVL"]);
  // Whole arrays are compared, so an extra method or another order fails too.
  EXPECT_EQ(nlohmann::json::array({"XTBT", "YTBT"}), doc["dsdt"]["after"]["methods"]);
  EXPECT_EQ(1, doc["router_nvs_area"]["fields"]["BootDeviceBehindRouter"]);
  ASSERT_EQ(2u, doc["image_verdicts"].size());
  EXPECT_EQ("EFI_SUCCESS", doc["image_verdicts"][0]["verdict"]);        // signed, its signer in "db"
  EXPECT_EQ("EFI_ACCESS_DENIED", doc["image_verdicts"][1]["verdict"]);  // unsigned
  EXPECT_THAT(doc["image_verdicts"][0]["reason"].get<std::string>(),
              HasSubstr(" verified by db list 0 entry 0 (/CN=Platform Image Signing (scenario))"));
  EXPECT_EQ("no valid signature and no digest in db (unsigned)", doc["image_verdicts"][1]["reason"]);
  ASSERT_EQ(1u, doc["nvme"].size());
  EXPECT_EQ("0x00000001", doc["nvme"][0]["feature_0xD8"]["saved"]);
  EXPECT_EQ("Set Features", doc["nvme"][0]["commands"][1]["opcode"]);
  EXPECT_EQ(1, doc["pad_levels"]["0x03010006"]);
  // Both functions of device 1 are cleared here, where router_only.json has just the first.
  EXPECT_EQ(nlohmann::json::array({"00:01.0", "00:01.1"}), doc["bus_master_clears"]);
  EXPECT_EQ(0u, doc["memory"]["bad_frees"]);
  // The ready-to-boot check's reads of "BootCurrent" and the option, each above
  // its level and each a known departure; nothing else breaks a level rule.
  nlohmann::json read = {{"made_by", "RouterPlatformDxe"},
                         {"service", "GetVariable"},
                         {"tpl", "TPL_NOTIFY"},
                         {"limit", "TPL_CALLBACK"},
                         {"during", "EFI_EVENT_GROUP_READY_TO_BOOT"},
                         {"known_departure", true}};
  // Three equal entries and nothing else: a fourth violation, or one that differs in any member,
  // fails the comparison.
  EXPECT_EQ(nlohmann::json::array({read, read, read}), doc["priority_level_violations"]);
}

}  // namespace
