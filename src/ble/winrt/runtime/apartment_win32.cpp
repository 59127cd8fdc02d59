#include <roapi.h>

#include "ble/winrt/runtime/apartment.h"

namespace quorvane::ble::winrt {

ApartmentGuard::ApartmentGuard() : result_(RoInitialize(RO_INIT_MULTITHREADED)) {}

ApartmentGuard::~ApartmentGuard() {
  // S_OK and S_FALSE each count one membership that must be given back; a failure counts none.
  if (SUCCEEDED(result_)) RoUninitialize();
}

}  // namespace quorvane::ble::winrt
