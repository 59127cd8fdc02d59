/*
 * Tests event subscriptions against a fake source that keeps its handlers in a map from token to
 * handler. SubscribeTo passes the source's add and remove methods to Subscribe, and the returned
 * registration later takes the handler out again. Raise plays the runtime's part by invoking the
 * registered handlers and collecting their HRESULTs. The tests cover delivery, failures in the
 * function, a delivery that overlaps removal, and a refused registration, using reference counts
 * to show what is still held.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "ble/platform_error.h"
#include "ble/winrt/runtime/event_handler.h"
#include "ble/winrt/runtime/fake_runtime_fixture.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt {
namespace {

namespace types = winrt::types;
using Handler = abi::TypedEventHandler<types::Inspectable, types::Inspectable>;

// An event source of the test's own, shaped like the runtime's (add_X and remove_X).
struct ITestEventSource : IInspectable {
  static constexpr Guid Iid = ParseGuid("5e1f0c11-7a2b-4c3d-9e8f-0a1b2c3d4e5f");
  virtual HRESULT STDMETHODCALLTYPE add_Happened(Handler* handler,
                                                 EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Happened(EventRegistrationToken token) = 0;
};

class FakeEventSource final : public fake::FakeCom<ITestEventSource> {
 public:
  HRESULT STDMETHODCALLTYPE add_Happened(Handler* handler, EventRegistrationToken* token) override {
    // Refuses before taking a reference or writing the token, so a failed add leaves nothing to
    // undo.
    if (refuse_add) return E_ACCESSDENIED;
    std::lock_guard lock(mutex_);
    // The map stores raw pointers, so each entry owns this reference. It is given back by
    // remove_Happened or, for entries still left, by OnFinalRelease.
    handler->AddRef();
    // Tokens count up from 1 and aren't reused after a removal, so an old token can't remove a
    // newer handler.
    token->value = ++last_token_;
    handlers_[token->value] = handler;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_Happened(EventRegistrationToken token) override {
    Handler* handler = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto found = handlers_.find(token.value);
      // An unknown or already removed token counts as success and releases nothing.
      if (found == handlers_.end()) return S_OK;
      handler = found->second;
      handlers_.erase(found);
    }
    // Released outside the lock: this may be the last reference, and destroying the handler can
    // run code that calls back into this source, whose mutex isn't recursive.
    handler->Release();
    return S_OK;
  }
  // Delivers to every handler, as the runtime does, and gives their results.
  std::vector<HRESULT> Raise(IInspectable* args) {
    // Counted copies keep each handler alive if it is removed during delivery. Invoking them
    // without the lock lets a handler add or remove registrations without deadlock.
    std::vector<ComPtr<Handler>> handlers;
    {
      std::lock_guard lock(mutex_);
      for (auto& [token, handler] : handlers_) handlers.emplace_back(handler);
    }
    std::vector<HRESULT> results;
    for (auto& handler : handlers) results.push_back(handler->Invoke(this, args));
    return results;
  }
  // A handler the runtime was about to deliver to when it was removed.
  ComPtr<Handler> AnyHandler() {
    std::lock_guard lock(mutex_);
    // The returned pointer holds its own reference, so the handler outlives its removal from the
    // map. It is empty when nothing is registered.
    return handlers_.empty() ? ComPtr<Handler>() : ComPtr<Handler>(handlers_.begin()->second);
  }
  bool refuse_add = false;

 protected:
  void OnFinalRelease() override {
    for (auto& [token, handler] : handlers_) handler->Release();
    handlers_.clear();
  }

 private:
  std::mutex mutex_;
  int64_t last_token_ = 0;
  std::map<int64_t, Handler*> handlers_;
};

EventRegistration SubscribeTo(
    const ComPtr<FakeEventSource>& source,
    EventHandler<types::Inspectable, types::Inspectable>::Function function) {
  // The source is passed as the interface that declares the two methods, in a ComPtr with a
  // reference of its own.
  return Subscribe<types::Inspectable, types::Inspectable>(
      ComPtr<ITestEventSource>(source.Get()), &ITestEventSource::add_Happened,
      &ITestEventSource::remove_Happened, std::move(function));
}

using EventHandlerTest = fake::FakeRuntimeTest;

TEST_F(EventHandlerTest, DeliversUntilRemovedAndReportsTheFunctionsFailure) {
  auto source = runtime_.Make<FakeEventSource>();
  auto args = runtime_.Make<fake::FakeInspectable>();
  std::vector<IInspectable*> seen;
  bool fail = false;
  EventRegistration registration =
      SubscribeTo(source, [&](IInspectable* sender, IInspectable* delivered) {
        EXPECT_EQ(sender, static_cast<IInspectable*>(source.Get()));
        // Recorded before the possible throw, so the failing delivery is counted in seen as well.
        seen.push_back(delivered);
        if (fail) ThrowHresult(HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
      });
  EXPECT_EQ(source->Raise(args.Get()), std::vector<HRESULT>{S_OK});
  fail = true;
  // The exception doesn't leave Invoke: it comes back to the source as the handler's HRESULT.
  EXPECT_EQ(source->Raise(args.Get()),
            std::vector<HRESULT>{HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED)});
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], static_cast<IInspectable*>(args.Get()));

  registration.Remove();
  EXPECT_TRUE(source->Raise(args.Get()).empty());
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(source->References(), 1);  // the registration let go of the source
}

TEST_F(EventHandlerTest, NoDeliveryStartsAfterTheRemovalReturned) {
  auto source = runtime_.Make<FakeEventSource>();
  int calls = 0;
  auto registration = SubscribeTo(source, [&](IInspectable*, IInspectable*) { ++calls; });
  // Stands for a delivery already under way: the handler is fetched before the removal and invoked
  // after it.
  ComPtr<Handler> inFlight = source->AnyHandler();
  registration.Reset();
  // The late call still reports success to the source, but the function isn't run, so calls stays
  // 0.
  EXPECT_EQ(inFlight->Invoke(source.Get(), nullptr), S_OK);
  EXPECT_EQ(calls, 0);
}

TEST_F(EventHandlerTest, ARefusedRegistrationRaisesAndHoldsNothing) {
  auto source = runtime_.Make<FakeEventSource>();
  source->refuse_add = true;
  try {
    auto registration = SubscribeTo(source, [](IInspectable*, IInspectable*) {});
    ADD_FAILURE() << "the refused registration succeeded";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.Code(), ErrorCodes::AccessDenied);
  }
  // Only the test's own reference is left, so the failed subscription kept none on the source.
  EXPECT_EQ(source->References(), 1);
}

}  // namespace
}  // namespace quorvane::ble::winrt

#pragma GCC diagnostic pop
