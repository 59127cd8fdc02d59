#pragma once

// A test on the fake runtime with the fake Bluetooth classes registered and the WinRT backend's
// platform made on them.

#include <memory>
#include <optional>

#include "ble/platform.h"
#include "ble/winrt/fake_bluetooth_world.h"
#include "ble/winrt/runtime/fake_runtime_fixture.h"

namespace quorvane::ble::winrt::fake {

class FakeBluetoothTest : public FakeRuntimeTest {
 protected:
  void SetUp() override {
    bluetooth_.emplace(runtime_);
    platform_ = bluetooth_->MakePlatform();
  }
  // The backend and the fakes go before the runtime counts what is left.
  void TearDown() override {
    platform_.reset();
    bluetooth_.reset();
    FakeRuntimeTest::TearDown();
  }

  std::optional<FakeBluetooth> bluetooth_;
  std::unique_ptr<Platform> platform_;
};

}  // namespace quorvane::ble::winrt::fake
