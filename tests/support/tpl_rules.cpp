// Linked into every test program: a service call above its priority level
// that the test did not name fails the test that made it.
#include <gtest/gtest.h>

#include "testbed/core/testbed.h"

namespace {

void Fail(const tb::TplViolation& v) {
  ADD_FAILURE() << "priority level rule broken: " << tb::Describe(v)
                << "; name it with TestBed::NameTplViolation if the departure is intended";
}

const bool kInstalled = [] {
  tb::TestBed::on_unnamed_tpl_violation = Fail;
  return true;
}();

}  // namespace
