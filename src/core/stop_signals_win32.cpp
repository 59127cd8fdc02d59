#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "core/stop_signals.h"

namespace quorvane {

namespace {

// What a process ended by Ctrl+C reports on Windows.
constexpr UINT ControlCExit = 0xC000013A;
// Windows ends a process this long after a close, log-off or shut-down event at the latest;
// the handler waits a little less for the orderly stop.
constexpr DWORD CloseWaitMs = 4500;

}  // namespace

struct StopSignals::Impl {
  std::function<void()> OnStop;
  std::function<void()> BeforeDying;
  std::atomic<int> Received{0};  // the console event + 1 of the first request
  std::mutex Lock;               // held while a request is handed on, and by Unwatch
  bool Watching = false;         // under Lock
  HANDLE Finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

namespace {

// The console's control handler runs on a thread the system makes for each event.
std::atomic<StopSignals::Impl*> Current{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD type) {
  StopSignals::Impl* impl = Current.load();
  if (!impl) return FALSE;  // the default handling: end the process
  {
    std::lock_guard lock(impl->Lock);
    if (!impl->Watching) return FALSE;
    int expected = 0;
    if (impl->Received.compare_exchange_strong(expected, static_cast<int>(type) + 1)) {
      impl->OnStop();
    } else if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
      impl->BeforeDying();
      ExitProcess(ControlCExit);
    }
  }
  // After a close, log-off or shut-down event the system ends the process once this returns:
  // give the orderly stop its time first.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && impl->Finished) {
    WaitForSingleObject(impl->Finished, CloseWaitMs);
  }
  return TRUE;
}

}  // namespace

StopSignals::StopSignals() : impl_(new Impl) {
  Current.store(impl_);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopSignals::~StopSignals() {
  Unwatch();
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  Current.store(nullptr);
  if (impl_->Finished) CloseHandle(impl_->Finished);
  delete impl_;
}

void StopSignals::Watch(std::function<void()> onStop, std::function<void()> beforeDying) {
  std::lock_guard lock(impl_->Lock);
  impl_->OnStop = std::move(onStop);
  impl_->BeforeDying = std::move(beforeDying);
  impl_->Watching = true;
}

void StopSignals::Unwatch() {
  {
    // A handler already handing a request on finishes first: it only asks for the stop.
    std::lock_guard lock(impl_->Lock);
    impl_->Watching = false;
  }
  if (impl_->Finished) SetEvent(impl_->Finished);
}

int StopSignals::Received() const {
  return impl_->Received.load();
}

void StopSignals::ResendReceived() {
  if (impl_->Received.load() != 0) ExitProcess(ControlCExit);
}

}  // namespace quorvane
