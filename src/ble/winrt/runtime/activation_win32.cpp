/*
 * Supplies the system's factory source, passing the HRESULT through unchanged for
 * GetActivationFactory to check.
 */
#include <roapi.h>

#include "ble/winrt/runtime/activation.h"

namespace quorvane::ble::winrt {

ActivationFactorySource SystemActivationFactories() {
  return [](HSTRING className, const GUID& iid, void** factory) {
    return RoGetActivationFactory(className, iid, factory);
  };
}

}  // namespace quorvane::ble::winrt
