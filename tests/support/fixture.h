// Base fixture: a fresh test bed, every module state reset, and the service
// layer's captured on the bed, as a driver's start-up would.
#pragma once

#include <gtest/gtest.h>

#include "lib/service/service.h"
#include "testbed/core/testbed.h"
#include "tests/support/module_state.h"

namespace tb {

class BedTest : public ::testing::Test {
 protected:
  BedTest() {
    support::ResetModuleStates();
    ServiceCapture(bed.SystemTable());
  }
  ~BedTest() override { support::ResetModuleStates(); }
  TestBed bed;
};

}  // namespace tb
