// What both ways of running a scenario share: a boot of the host build and
// the comparison of two observations. Private to the harness.
#pragma once

#include <functional>
#include <string>

#include "tests/system/scenario.h"

namespace sys::detail {

// One driver's host build through the scenario on a fresh platform, with
// every module state reset around it. `before` runs after the platform, just
// before the entry point; `after` at the end, while the bed and the module
// state are still there.
Outcome BootHost(const Scenario& s, const Driver& d, const std::function<void(World&)>& before = nullptr,
                 const std::function<void(World&, const Outcome&)>& after = nullptr);

// `run` once for each crypto service the scenario names, on a copy of it
// whose platform asks for that service (and whose name says which).
void ForEachCryptoService(const Scenario& s, const std::function<void(const Scenario&)>& run);

// The first differing line of two observations, with a little context.
std::string FirstDifference(const std::string& image, const std::string& host);

}  // namespace sys::detail
