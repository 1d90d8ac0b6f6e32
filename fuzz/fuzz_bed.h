// One test bed for a fuzz target's whole run, captured as a driver's start-up
// would; its pool records what each input leaves allocated.
#pragma once

#include "lib/service/service.h"
#include "testbed/core/testbed.h"

inline tb::TestBed& FuzzBed() {
  static tb::TestBed* bed = [] {
    auto* b = new tb::TestBed;
    ServiceCapture(b->SystemTable());
    return b;
  }();
  return *bed;
}
