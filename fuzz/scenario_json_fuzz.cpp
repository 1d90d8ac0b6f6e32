// The scenario file's strict reading: JSON text with keys given twice
// refused by path, then every field read as the reader reads fields
// (numbers, hex bytes, choices, maps) and unknown ones matched for a
// "did you mean".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tools/common/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json doc;
  try {
    doc = tools::ParseStrictJson(std::vector<uint8_t>(data, data + size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  } catch (const tools::FieldError& e) {
    if (e.path().size() > size * 16 + 16) __builtin_trap();  // a path made of more than the text held
    return 0;
  }
  std::function<void(tools::Field&, int)> walk = [&](tools::Field& f, int depth) {
    if (depth > 64) return;
    auto tries = [](const std::function<void()>& read) {
      try {
        read();
      } catch (const tools::FieldError&) {
      }
    };
    tries([&] { (void)f.U64(0xFFFF); });
    tries([&] { (void)f.HexBytes(); });
    tries([&] { (void)f.Choice({"entry", "end_of_dxe", "exit_boot_services"}); });
    tries([&] { (void)f.Bool(); });
    if (f.raw().is_array()) {
      for (tools::Field& item : f.Items()) walk(item, depth + 1);
    } else if (f.raw().is_object()) {
      tries([&] { (void)f.Opt("secondary_bus"); });
      for (auto& [key, value] : f.Entries()) {
        (void)tools::Closest(key, {"secondary_bus", "device", "kind", "children"});
        walk(value, depth + 1);
      }
      tries([&] { f.Done(); });
    }
  };
  tools::Field root(doc, "");
  walk(root, 0);
  return 0;
}
