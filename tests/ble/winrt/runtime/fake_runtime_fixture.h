#pragma once

// Windows only: a test that uses the fake runtime fails when it leaves a fake object referenced
// or gives up a reference it did not hold.

#include <gtest/gtest.h>

#include "ble/winrt/runtime/fake_runtime.h"

namespace quorvane::ble::winrt::fake {

class FakeRuntimeTest : public ::testing::Test {
 protected:
  // The test's own pointers must be gone by now: they are members of the test body's scope.
  void TearDown() override {
    runtime_.Drain();
    runtime_.ClearClasses();
    EXPECT_EQ(runtime_.LiveReferences(), 0) << "fake objects still referenced (a leak)";
    EXPECT_EQ(runtime_.ReleaseFaults(), 0) << "references given up that were not held";
  }

  FakeRuntime runtime_;
};

}  // namespace quorvane::ble::winrt::fake
