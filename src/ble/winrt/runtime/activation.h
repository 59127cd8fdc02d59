#pragma once

// Windows only: where the backend gets the activation factories of runtime classes. The system's
// source is RoGetActivationFactory; tests hand in a source of fakes.

#include <activation.h>

#include <functional>
#include <string_view>

#include "ble/winrt/runtime/com_ptr.h"
#include "ble/winrt/runtime/hresult.h"
#include "ble/winrt/runtime/hstring.h"

namespace quorvane::ble::winrt {

// Gives the factory of the named class as the interface iid through *factory, with the result
// code RoGetActivationFactory would give. Called from any thread.
using ActivationFactorySource =
    std::function<HRESULT(HSTRING className, const GUID& iid, void** factory)>;

// RoGetActivationFactory (the calling thread must have joined the Windows Runtime).
ActivationFactorySource SystemActivationFactories();

// The factory of the named class as interface Factory (IActivationFactory or the class's
// statics); PlatformError when the source has none.
template <typename Factory>
ComPtr<Factory> GetActivationFactory(const ActivationFactorySource& source,
                                     std::string_view className) {
  const HString name(className);
  ComPtr<Factory> factory;
  Check(source(name.Get(), InterfaceIdOf<Factory>(), factory.PutVoid()));
  if (!factory) ThrowHresult(E_POINTER);
  return factory;
}

// A new object of the named class from its default constructor, as interface Interface.
template <typename Interface>
ComPtr<Interface> ActivateInstance(const ActivationFactorySource& source,
                                   std::string_view className) {
  const auto factory = GetActivationFactory<IActivationFactory>(source, className);
  ComPtr<IInspectable> instance;
  Check(factory->ActivateInstance(instance.Put()));
  return instance.As<Interface>();
}

}  // namespace quorvane::ble::winrt
