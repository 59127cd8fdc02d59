#include "link/handler_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace quorvane::ble {
namespace {

using namespace std::chrono_literals;

// A delivery is under way on a platform thread when the link is released: the release returns
// only once that delivery has finished, and no delivery runs afterwards.
TEST(HandlerGate, RemovalWaitsForADeliveryUnderWayAndKeepsLaterOnesOut) {
  auto gate = std::make_shared<HandlerGate>();
  std::atomic<bool> platformRemoved{false};
  EventRegistration registration =
      GatedRegistration(gate, EventRegistration([&] { platformRemoved = true; }));

  std::promise<void> entered;
  std::promise<void> finish;
  int deliveries = 0;  // written by the deliveries, read once the removal has returned
  std::thread platformThread([&] {
    gate->Run([&] {
      entered.set_value();
      finish.get_future().wait();
      ++deliveries;
    });
  });
  entered.get_future().wait();

  auto removal = std::async(std::launch::async, [&] { registration.Remove(); });
  // The platform's own removal is not held up; the gate's wait is what keeps the release back.
  while (!platformRemoved) std::this_thread::yield();
  EXPECT_EQ(removal.wait_for(100ms), std::future_status::timeout)
      << "the release returned while a delivery was still using the link";
  finish.set_value();
  removal.get();
  platformThread.join();
  EXPECT_EQ(deliveries, 1);

  gate->Run([&] { ++deliveries; });
  EXPECT_EQ(deliveries, 1) << "a delivery ran after the release";
}

TEST(HandlerGate, AFailingPlatformRemovalStillClosesTheGateAndIsReported) {
  auto gate = std::make_shared<HandlerGate>();
  EventRegistration registration =
      GatedRegistration(gate, EventRegistration([] { throw PlatformError(ErrorCodes::Fail); }));
  EXPECT_THROW(registration.Remove(), PlatformError);
  bool ran = false;
  gate->Run([&] { ran = true; });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvane::ble
