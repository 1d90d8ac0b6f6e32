/*
 * Keeps one table of the global states linked into this program and resets them by walking it. The
 * table is built on the first call of ModuleStates and kept, so later calls return the same
 * entries, and resets run in the order of the add calls.
 */
#include "tests/support/module_state.h"

#include "image_auth/image_auth.h"
#include "image_auth/image_hash.h"
#include "lib/gpio/chipset.h"
#include "lib/service/service.h"
#include "nvme_feature/nvme_feature.h"
#include "router_platform/router_platform.h"

// Weak references: a program that does not link the library holding a state
// sees its address as null and leaves it out, rather than pulling the library in.
extern SERVICE_STATE gService __attribute__((weak));
extern GPIO_STATE gGpio __attribute__((weak));
extern IMAGE_AUTH_STATE gImageAuth __attribute__((weak));
extern IMAGE_VERIFY_STATE gImageVerify __attribute__((weak));
extern NVME_FEATURE_STATE gNvmeFeature __attribute__((weak));
extern ROUTER_PLATFORM_STATE gRouterPlatform __attribute__((weak));

namespace support {

const std::vector<ModuleState>& ModuleStates() {
  static const std::vector<ModuleState> states = [] {
    std::vector<ModuleState> s;
    // The null test must come before the entry is stored: reset writes through the symbol, so an
    // entry for an absent state would write to address zero. sizeof needs only the type, so it
    // works for absent states too.
    auto add = [&](const char* name, const void* address, size_t size, void (*reset)()) {
      if (address != nullptr) s.push_back({name, address, size, reset});
    };
    add("gService", &gService, sizeof gService, [] { gService = {}; });
    add("gGpio", &gGpio, sizeof gGpio, [] { gGpio = {}; });
    add("gImageAuth", &gImageAuth, sizeof gImageAuth, [] { gImageAuth = {}; });
    add("gImageVerify", &gImageVerify, sizeof gImageVerify, [] { gImageVerify = {}; });
    add("gNvmeFeature", &gNvmeFeature, sizeof gNvmeFeature, [] { gNvmeFeature = {}; });
    add("gRouterPlatform", &gRouterPlatform, sizeof gRouterPlatform, [] { gRouterPlatform = {}; });
    return s;
  }();
  return states;
}

void ResetModuleStates() {
  for (const ModuleState& s : ModuleStates()) s.reset();
}

}  // namespace support
