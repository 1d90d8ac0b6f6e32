// Base fixture: a fresh test bed, and the service layer's module state reset
// and captured on it, as a driver's start-up would.
#pragma once

#include <gtest/gtest.h>

#include "lib/service/service.h"
#include "testbed/core/testbed.h"

namespace tb {

class BedTest : public ::testing::Test {
 protected:
  BedTest() {
    gService = {};
    ServiceCapture(bed.SystemTable());
  }
  ~BedTest() override { gService = {}; }
  TestBed bed;
};

}  // namespace tb
