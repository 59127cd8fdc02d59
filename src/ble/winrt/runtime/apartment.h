#pragma once

// Windows only: the calling thread's membership of the Windows Runtime's multithreaded apartment
// for the life of the object. Threads that never join an apartment themselves (the link
// supervisor, the runtime's own callback threads) run in that apartment as long as one thread of
// the process holds it.

#include <windows.h>

namespace quorvane::ble::winrt {

class ApartmentGuard {
 public:
  // RoInitialize(RO_INIT_MULTITHREADED). A thread already in a single-threaded apartment stays
  // there (the calls still work through agile objects); any other failure is left for the first
  // runtime call to report, so that the bridge around it still starts.
  ApartmentGuard();
  // RoUninitialize when the constructor joined (or joined again); must run on the same thread.
  ~ApartmentGuard();
  ApartmentGuard(const ApartmentGuard&) = delete;
  ApartmentGuard& operator=(const ApartmentGuard&) = delete;

  // The result of RoInitialize: S_OK, S_FALSE (already in the apartment), or a failure.
  HRESULT Result() const { return result_; }

 private:
  HRESULT result_;
};

}  // namespace quorvane::ble::winrt
