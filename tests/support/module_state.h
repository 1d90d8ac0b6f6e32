// Every module state of the shipped code (the drivers' and the library's),
// named once: fixtures and whole boots reset them before and after a test or
// boot, and the failure sweep reads them for the pointers they hold. A test
// program that does not link a library has none of its state: the list holds
// only the states the program has.
#pragma once

#include <cstddef>
#include <vector>

namespace support {

struct ModuleState {
  const char* name;  // the global's name, for messages
  const void* address;
  size_t size;
  void (*reset)();  // zero-initialises it again
};

// The module states linked into this program.
const std::vector<ModuleState>& ModuleStates();

// Zero-initialises every module state, as a fresh load of the images has it.
void ResetModuleStates();

// Resets every module state when made and again when it goes.
class ModuleStateScope {
 public:
  ModuleStateScope() { ResetModuleStates(); }
  ~ModuleStateScope() { ResetModuleStates(); }
  ModuleStateScope(const ModuleStateScope&) = delete;
  ModuleStateScope& operator=(const ModuleStateScope&) = delete;
};

}  // namespace support
