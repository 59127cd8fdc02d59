#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "ble/platform_error.h"
#include "ble/winrt/runtime/async_wait.h"
#include "ble/winrt/runtime/fake_async_operation.h"
#include "ble/winrt/runtime/fake_runtime_fixture.h"

namespace quorvane::ble::winrt {
namespace {

namespace types = winrt::types;
using fake::FakeAsyncOperation;
using fake::FakeInspectable;
using BoolOperation = FakeAsyncOperation<bool>;
using ObjectOperation = FakeAsyncOperation<types::Inspectable>;

using AsyncWaitTest = fake::FakeRuntimeTest;

// The handler is invoked by put_Completed when the operation has already completed (on the
// waiting thread), and from the runtime's thread when it completes during the wait.
TEST_F(AsyncWaitTest, CompletedBeforeAndAfterTheHandlerIsSet) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "completed before" : "completed during the wait");
    auto operation = runtime_.Make<BoolOperation>();
    runtime_.Post([operation, before] {
      if (!before) operation->WaitForHandler();
      operation->Complete(true);
    });
    if (before) runtime_.Drain();
    EXPECT_EQ(Await<bool>(operation.Get()), true);
    ASSERT_TRUE(operation->InvokedOn());
    EXPECT_EQ(*operation->InvokedOn(),
              before ? std::this_thread::get_id() : runtime_.CompletionThread());
  }
}

TEST_F(AsyncWaitTest, ObjectResultsCarryOneReferenceAndTheHandlerIsReleased) {
  auto result = runtime_.Make<FakeInspectable>();
  auto operation = runtime_.Make<ObjectOperation>();
  operation->KeepHandler();
  runtime_.Post([operation, result] {
    operation->WaitForHandler();
    operation->Complete(result.Get());
  });
  {
    ComPtr<IInspectable> got = Await<types::Inspectable>(operation.Get());
    runtime_.Drain();  // the posted work's copies are gone
    EXPECT_EQ(got.Get(), static_cast<IInspectable*>(result.Get()));
    EXPECT_EQ(result->References(), 3);  // the test's, the operation's and the wait's result
  }
  EXPECT_EQ(result->References(), 2);
  // The wait gave up its handler reference: the operation's is the last one.
  operation->ReleaseHandler();
  EXPECT_EQ(operation->HandlerReferencesLeft(), 0u);
}

TEST_F(AsyncWaitTest, FailedOperationsRaiseTheirError) {
  for (const bool before : {true, false}) {
    auto operation = runtime_.Make<BoolOperation>();
    runtime_.Post([operation, before] {
      if (!before) operation->WaitForHandler();
      operation->Fail(HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    });
    if (before) runtime_.Drain();
    try {
      Await<bool>(operation.Get());
      ADD_FAILURE() << "the failed operation gave a result";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.Code(), ErrorCodes::DeviceNotConnected);
    }
  }
  // Out of memory is the ordinary allocation failure.
  auto operation = runtime_.Make<ObjectOperation>();
  runtime_.Post([operation] { operation->Fail(E_OUTOFMEMORY); });
  EXPECT_THROW(Await<types::Inspectable>(operation.Get()), std::bad_alloc);
}

TEST_F(AsyncWaitTest, CancelledOperationsRaiseCancelled) {
  // Cancelled by the runtime, then by a stop request during the wait.
  auto operation = runtime_.Make<BoolOperation>();
  runtime_.Post([operation] {
    operation->WaitForHandler();
    operation->Cancel();
  });
  try {
    Await<bool>(operation.Get());
    ADD_FAILURE() << "the cancelled operation gave a result";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.Code(), ErrorCodes::Cancelled);
  }

  auto stopped = runtime_.Make<ObjectOperation>();
  std::stop_source stop;
  runtime_.Post([stopped, &stop] {
    stopped->WaitForHandler();
    stop.request_stop();  // runs the wait's cancel callback on this thread
  });
  try {
    Await<types::Inspectable>(stopped.Get(), stop.get_token());
    ADD_FAILURE() << "the stopped wait gave a result";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.Code(), ErrorCodes::Cancelled);
  }
  EXPECT_EQ(stopped->CancelCalls(), 1);
}

TEST_F(AsyncWaitTest, AStopThatComesTooLateKeepsTheResult) {
  // The runtime may complete an operation although it was asked to cancel it.
  auto result = runtime_.Make<FakeInspectable>();
  auto operation = runtime_.Make<ObjectOperation>();
  operation->SetCancellable(false);
  std::stop_source stop;
  runtime_.Post([operation, result, &stop] {
    operation->WaitForHandler();
    stop.request_stop();
    operation->Complete(result.Get());
  });
  auto got = Await<types::Inspectable>(operation.Get(), stop.get_token());
  EXPECT_EQ(got.Get(), static_cast<IInspectable*>(result.Get()));
  EXPECT_EQ(operation->CancelCalls(), 1);
  // Already stopped before the wait: the operation is asked to cancel at once.
  auto late = runtime_.Make<BoolOperation>();
  EXPECT_THROW(Await<bool>(late.Get(), stop.get_token()), PlatformError);
  EXPECT_EQ(late->CancelCalls(), 1);
}

TEST_F(AsyncWaitTest, ASecondWaitOnTheSameOperationIsRefused) {
  auto operation = runtime_.Make<BoolOperation>();
  operation->Complete(false);
  EXPECT_EQ(Await<bool>(operation.Get()), false);
  try {
    Await<bool>(operation.Get());
    ADD_FAILURE() << "a second handler was accepted";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.Code(), static_cast<int32_t>(IllegalDelegateAssignment));
  }
  EXPECT_THROW(Await<bool>(nullptr), PlatformError);
}

}  // namespace
}  // namespace quorvane::ble::winrt
