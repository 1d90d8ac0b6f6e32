// scenarios/scenario.schema.json and the scenario reader describe the same
// fields: a scenario built from the schema's own examples (one element for
// each kind of PCIe function and device path node) is read, and the fields
// the reader asks for are exactly the fields the schema lists. Each number's
// range and each choice's values are the reader's too, and every field is
// documented.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/support/tools.h"
#include "tools/dxe_sim/simulation.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kSource = FW_SOURCE_DIR;
const std::string kImages = FW_IMAGE_DIR;

json Schema() {
  std::ifstream in(kSource + "/scenarios/scenario.schema.json");
  return json::parse(in);
}

const json& Resolve(const json& schema, const std::string& ref) { return schema.at(json::json_pointer(ref.substr(1))); }

bool IsMap(const json& n) {
  return n.contains("propertyNames") || (n.contains("additionalProperties") && n["additionalProperties"].is_object());
}

// Every field path the schema names, in the reader's form ("[]" for array
// elements, "*" for map keys). A definition that refers to itself (a bridge's
// children) is walked once. The if/then parts only document map keys.
void Walk(const json& schema, const json& n, const std::string& path, std::set<std::string> chain,
          std::set<std::string>* out) {
  if (n.contains("$ref")) {
    std::string ref = n["$ref"];
    if (!chain.insert(ref).second) return;
    Walk(schema, Resolve(schema, ref), path, chain, out);
    return;
  }
  for (const char* k : {"oneOf", "anyOf", "allOf"})
    if (n.contains(k))
      for (const json& alt : n[k])
        if (!alt.contains("if")) Walk(schema, alt, path, chain, out);
  auto child = [&](const std::string& key) { return path.empty() ? key : path + "." + key; };
  if (IsMap(n)) {
    out->insert(child("*"));
    if (n["additionalProperties"].is_object()) Walk(schema, n["additionalProperties"], child("*"), chain, out);
    return;
  }
  if (n.contains("properties"))
    for (auto it = n["properties"].begin(); it != n["properties"].end(); ++it) {
      out->insert(child(it.key()));
      Walk(schema, it.value(), child(it.key()), chain, out);
    }
  if (n.contains("items") && n["items"].is_object()) Walk(schema, n["items"], path + "[]", chain, out);
}

// A bridge's children are the same fields one level down.
std::string Flat(std::string path) {
  for (size_t at; (at = path.find(".children[]")) != std::string::npos;) path.erase(at, 11);
  return path;
}

// A value for every field from the schema's examples; arrays of alternatives
// get one element of each. For each field, the first place it was made: as
// a JSON pointer, and as the path the reader names it by.
struct Generator {
  struct Place {
    json::json_pointer pointer;
    std::string reader_path;
    const json* field;  // its schema, references resolved
  };
  const json& schema;
  std::map<std::string, Place> where;

  const json& Deref(const json* n, std::set<std::string>* chain, bool* recursive) {
    while (n->contains("$ref")) {
      std::string ref = (*n)["$ref"];
      if (!chain->insert(ref).second) *recursive = true;
      n = &Resolve(schema, ref);
    }
    return *n;
  }

  json Make(const json& node, const std::string& path, const json::json_pointer& at, const std::string& reader,
            std::set<std::string> chain) {
    bool recursive = false;
    const json& n = Deref(&node, &chain, &recursive);
    if (recursive) return json::array();
    where.emplace(path, Place{at, reader, &n});
    auto child = [](const std::string& base, const std::string& key) { return base.empty() ? key : base + "." + key; };
    if (n.contains("properties") && !IsMap(n)) {
      json o = json::object();
      for (auto it = n["properties"].begin(); it != n["properties"].end(); ++it)
        o[it.key()] = Make(it.value(), child(path, it.key()), at / it.key(), child(reader, it.key()), chain);
      return o;
    }
    if (IsMap(n) && n.contains("examples") && !n["examples"][0].empty()) {
      const json& example = n["examples"][0];
      std::string key = example.begin().key();
      where.emplace(child(path, "*"), Place{at / key, child(reader, key), &n["additionalProperties"]});
      return example;
    }
    if (n.value("type", json()) == "array" && n.contains("items") && n["items"].is_object()) {
      bool rec = false;
      std::set<std::string> inner = chain;
      const json& items = Deref(&n["items"], &inner, &rec);
      if (rec) return json::array();
      if (items.contains("oneOf") || items.contains("properties")) {
        json a = json::array();
        std::vector<const json*> alts;
        if (items.contains("oneOf"))
          for (const json& alt : items["oneOf"]) alts.push_back(&alt);
        else
          alts.push_back(&items);
        for (const json* alt : alts)
          a.push_back(Make(*alt, path + "[]", at / a.size(), reader + "[" + std::to_string(a.size()) + "]", inner));
        return a;
      }
    }
    if (n.contains("const")) return n["const"];
    if (n.contains("examples")) return n["examples"][0];
    if (n.contains("default")) return n["default"];
    ADD_FAILURE() << path << " has neither an example nor a default";
    return nullptr;
  }
};

class ScenarioSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kImages + "/PlatformDrivers.fv")) GTEST_SKIP() << "build the firmware preset first";
    SKIP_UNLESS_INSTALLED("iasl");
    dir_ = fs::temp_directory_path() / ("scenario-schema-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "assets");
    fs::copy_file(kSource + "/scenarios/assets/dsdt.asl", dir_ / "assets/dsdt.asl");
    fs::copy_file(kImages + "/RouterPlatformDxe.efi", dir_ / "signed.efi");
    // One EFI_CERT_SHA256_GUID list with one entry for each database file.
    std::vector<uint8_t> list = {0x26, 0x16, 0xC4, 0xC1, 0x4C, 0x50, 0x92, 0x40,
                                 0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28};
    for (uint32_t x : {28u + 48u, 0u, 48u})
      for (int i = 0; i < 4; ++i) list.push_back(static_cast<uint8_t>(x >> (8 * i)));
    list.resize(list.size() + 48, 0x11);
    for (const char* f : {"db.esl", "dbx.esl", "dbt.esl"})
      std::ofstream(dir_ / f, std::ios::binary).write(reinterpret_cast<const char*>(list.data()), list.size());
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The scenario from the examples, for the images folder or the volume.
  json Example(bool volume, Generator* g) {
    json doc = g->Make(schema_, "", json::json_pointer(), "", {});
    doc.erase(volume ? "drivers" : "dispatch");
    // Functions on one bus need their own device numbers.
    std::function<void(json&)> renumber = [&](json& list) {
      for (size_t i = 0; i < list.size(); ++i) {
        list[i]["device"] = i;
        if (list[i].contains("children")) renumber(list[i]["children"]);
      }
    };
    renumber(doc["platform"]["pcie"]);
    return doc;
  }

  // Reads Doc as dxe-sim does; the FieldError's path, or "" when it was read.
  std::string Load(const json& doc, bool volume, std::set<std::string>* asked = nullptr, std::string* what = nullptr) {
    tools::FieldLog log;
    std::unique_ptr<tools::FvBoot> fv;
    if (volume) fv = std::make_unique<tools::FvBoot>(kImages + "/PlatformDrivers.fv");
    tools::Simulation sim(dir_ / "s.json", volume ? "" : kImages, std::move(fv));
    std::string at;
    try {
      sim.Load(doc);
    } catch (const tools::FieldError& e) {
      at = e.path();
      if (what) *what = e.what();
    }
    if (asked)
      for (const std::string& p : log.Paths()) asked->insert(Flat(p));
    return at;
  }

  json schema_ = Schema();
  fs::path dir_;
};

TEST_F(ScenarioSchema, ReaderAsksForExactlyTheSchemasFields) {
  std::set<std::string> documented;
  Walk(schema_, schema_, "", {}, &documented);
  std::set<std::string> asked;
  for (bool volume : {false, true}) {
    Generator g{schema_, {}};
    json doc = Example(volume, &g);
    std::string what;
    EXPECT_EQ("", Load(doc, volume, &asked, &what)) << what << "\n" << doc.dump(1);
  }
  std::vector<std::string> undocumented, unread;
  std::set_difference(asked.begin(), asked.end(), documented.begin(), documented.end(),
                      std::back_inserter(undocumented));
  std::set_difference(documented.begin(), documented.end(), asked.begin(), asked.end(), std::back_inserter(unread));
  EXPECT_THAT(undocumented, ::testing::IsEmpty()) << "fields the reader takes that the schema does not list";
  EXPECT_THAT(unread, ::testing::IsEmpty()) << "fields the schema lists that the reader never asks for";
  // The walk reaches fields inside definitions, map keys and nested lists.
  for (const char* f : {"platform.pcie[].secondary_bus", "platform.pcie[].powered", "platform.variables[].bytes.*",
                        "platform.boot.options[].device_path[].usb", "dispatch.arrivals[].after"})
    EXPECT_TRUE(documented.count(f)) << f;
}

// A number at its maximum is read; one above it is refused with its path.
// A choice's every value is read; another is refused with its path.
TEST_F(ScenarioSchema, RangesAndChoicesAreTheReaders) {
  Generator g{schema_, {}};
  json doc = Example(false, &g);
  ASSERT_EQ("", Load(doc, false));
  std::set<std::string> checked;
  for (const auto& [path, place] : g.where) {
    const json& f = *place.field;
    const json::json_pointer& pointer = place.pointer;
    if (!doc.contains(pointer)) continue;
    const std::string& at = place.reader_path;
    SCOPED_TRACE(path + " at " + at);
    auto with = [&](const json& value) {
      json d = doc;
      d[pointer] = value;
      return Load(d, false);
    };
    if (f.contains("maximum") && f.value("type", json()).dump().find("integer") != std::string::npos) {
      uint64_t max = f["maximum"].get<uint64_t>();
      EXPECT_NE(at, with(max)) << "the maximum is refused";
      if (max < UINT64_MAX) EXPECT_EQ(at, with(max + 1)) << "one above the maximum is read";
      checked.insert(path);
    }
    if (f.contains("enum") && f.value("type", json()) == "string") {
      for (const json& v : f["enum"]) EXPECT_NE(at, with(v)) << v << " is refused";
      EXPECT_EQ(at, with("no-such-value"));
      checked.insert(path);
    }
  }
  for (const char* f : {"platform.pcie[].device", "platform.variables[].bytes.*", "platform.secure_boot.audit_mode",
                        "platform.router_info_hob.controllers[].nvs_pass_byte", "platform.tpm", "images[].origin"})
    EXPECT_TRUE(checked.count(f)) << f;
}

// Each field says what it is in one line, and numbers say their range.
TEST_F(ScenarioSchema, EveryFieldIsDocumented) {
  std::function<void(const json&, const std::string&)> check = [&](const json& n, const std::string& path) {
    if (path.find("/if") != std::string::npos || path.find("/then") != std::string::npos) return;  // documents map keys
    if (n.is_object()) {
      if (n.contains("properties") && !IsMap(n)) {
        for (auto it = n["properties"].begin(); it != n["properties"].end(); ++it) {
          const json& f = it.value();
          std::string p = path + "." + it.key();
          if (f.contains("$ref")) continue;
          ASSERT_TRUE(f.contains("description")) << p;
          EXPECT_EQ(std::string::npos, f["description"].get<std::string>().find('\n')) << p;
          EXPECT_TRUE(f.contains("type") || f.contains("const") || f.contains("anyOf")) << p;
          if (f.value("type", json()).dump().find("integer") != std::string::npos)
            EXPECT_TRUE(f.contains("minimum") && f.contains("maximum")) << p;
        }
      }
      for (auto it = n.begin(); it != n.end(); ++it) check(it.value(), path + "/" + it.key());
    } else if (n.is_array()) {
      for (const json& x : n) check(x, path);
    }
  };
  check(schema_, "");
}

// The schema read by another implementation of JSON Schema 2020-12
// (python3-jsonschema): it is a valid schema, the shipped scenarios and the
// examples built from it conform, and the test scenarios the reader refuses
// for a misspelt field or phase do not.
TEST_F(ScenarioSchema, AnotherValidatorAgrees) {
  if (std::system("/usr/bin/python3 -c 'import jsonschema' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-jsonschema is not installed (scripts/setup installs it)";
  std::vector<std::string> valid = {kSource + "/scenarios/default.json",
                                    kSource + "/tests/tools/scenarios/router_only.json"};
  for (bool volume : {false, true}) {
    Generator g{schema_, {}};
    std::string f = (dir_ / (volume ? "example_fv.json" : "example.json")).string();
    std::ofstream(f) << Example(volume, &g).dump(1);
    valid.push_back(f);
  }
  std::vector<std::string> invalid = {kSource + "/tests/tools/scenarios/misspelt.json",
                                      kSource + "/tests/tools/scenarios/bad_phase.json"};
  std::string cmd = "/usr/bin/python3 " + kSource + "/tests/tools/dxe_sim/validate_scenarios.py " + kSource +
                    "/scenarios/scenario.schema.json";
  for (const auto& f : valid) cmd += " " + f;
  for (const auto& f : invalid) cmd += " " + f;
  std::string said;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  ASSERT_NE(nullptr, p);
  char buf[1024];
  while (fgets(buf, sizeof buf, p) != nullptr) said += buf;
  EXPECT_EQ(0, pclose(p)) << said;
  for (const auto& f : valid) EXPECT_THAT(said, ::testing::HasSubstr(f + ": valid\n"));
  EXPECT_THAT(said, ::testing::HasSubstr("misspelt.json: invalid: platform/pcie/0:"));
  EXPECT_THAT(said, ::testing::HasSubstr("bad_phase.json: invalid: phases/1: 'end_of_dex' is not one of"));
}

}  // namespace
