#include "tests/support/tools.h"

#include <cstdlib>
#include <map>
#include <sstream>

namespace support {

bool Installed(const std::string& tool) {
  static std::map<std::string, bool> known;
  auto it = known.find(tool);
  if (it != known.end()) return it->second;
  // The name goes to the shell quoted; a tool name never holds a quote.
  bool found =
      tool.find('\'') == std::string::npos && std::system(("command -v '" + tool + "' >/dev/null 2>&1").c_str()) == 0;
  known.emplace(tool, found);
  return found;
}

std::string Missing(std::initializer_list<std::string> tools) {
  for (const std::string& t : tools)
    if (!Installed(t)) return t;
  return "";
}

ToolRun RunTool(const ToolMain& tool, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int rc = tool(args, out, err);
  return {rc, out.str(), err.str()};
}

}  // namespace support
