#pragma once

// The project's own declarations of the Windows Runtime ABI it calls (mingw-w64 ships none for
// Windows.Devices.*): each interface with its IID and its methods in vtable order, IUnknown's and
// IInspectable's six slots first. Only the methods the backend calls are typed exactly; slots
// before them that it never calls keep their metadata names with pointer-sized stand-in types.
// Windows-only: needs mingw-w64's <inspectable.h>. The IIDs come from the portable table
// (../interface_ids.h) and generic instances compute theirs at compile time
// (../runtime_types.h), both unit-tested on Linux.
//
// This header: COM/Windows.Foundation basics and the generic interfaces and delegates.

#include <eventtoken.h>
#include <inspectable.h>

#include <cstdint>

#include "ble/winrt/ids/guid.h"
#include "ble/winrt/ids/interface_ids.h"
#include "ble/winrt/ids/runtime_types.h"

// COM interfaces are released, never deleted through a pointer: no virtual destructors.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt::abi {

constexpr GUID ToGuid(const Guid& guid) {
  return GUID{guid.Data1,
              guid.Data2,
              guid.Data3,
              {guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
               guid.Data4[5], guid.Data4[6], guid.Data4[7]}};
}

// The IID of an interface declared in these headers, for QueryInterface and
// RoGetActivationFactory.
template <typename Interface>
constexpr GUID IidOf() {
  return ToGuid(Interface::Iid);
}

// How a type argument of a generic interface is passed at the ABI: runtime classes as a pointer
// to their default interface (specialized next to that interface), enums as their 32-bit value.
template <typename T>
struct AbiOf;
template <>
struct AbiOf<bool> {
  using Type = boolean;
};
template <>
struct AbiOf<Guid> {
  using Type = GUID;
};
template <>
struct AbiOf<types::String> {
  using Type = HSTRING;
};
template <>
struct AbiOf<types::Inspectable> {
  using Type = IInspectable*;
};
template <>
struct AbiOf<types::RadioAccessStatus> {
  using Type = int32_t;
};
template <>
struct AbiOf<types::GattCommunicationStatus> {
  using Type = int32_t;
};
template <typename T>
using AbiType = typename AbiOf<T>::Type;

enum class AsyncStatus : int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

// COM: the state of an asynchronous operation; every IAsyncOperation<T> also is one.
struct IAsyncInfo : IInspectable {
  static constexpr Guid Iid = iids::IAsyncInfo;
  virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* errorCode) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// Windows.Foundation.IClosable
struct IClosable : IInspectable {
  static constexpr Guid Iid = iids::IClosable;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// Windows.Foundation.IDeferral
struct IDeferral : IInspectable {
  static constexpr Guid Iid = iids::IDeferral;
  virtual HRESULT STDMETHODCALLTYPE Complete() = 0;
};

template <typename TResult>
struct IAsyncOperation;

// Windows.Foundation.AsyncOperationCompletedHandler<TResult> (a delegate: IUnknown and Invoke)
template <typename TResult>
struct AsyncOperationCompletedHandler : IUnknown {
  static constexpr Guid Iid = types::IidOf<types::AsyncOperationCompletedHandler<TResult>>();
  virtual HRESULT STDMETHODCALLTYPE Invoke(IAsyncOperation<TResult>* asyncInfo,
                                           AsyncStatus status) = 0;
};

// Windows.Foundation.IAsyncOperation<TResult>
template <typename TResult>
struct IAsyncOperation : IInspectable {
  static constexpr Guid Iid = types::IidOf<types::IAsyncOperation<TResult>>();
  virtual HRESULT STDMETHODCALLTYPE
  put_Completed(AsyncOperationCompletedHandler<TResult>* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  get_Completed(AsyncOperationCompletedHandler<TResult>** handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResults(AbiType<TResult>* results) = 0;
};

// Windows.Foundation.TypedEventHandler<TSender, TArgs> (a delegate)
template <typename TSender, typename TArgs>
struct TypedEventHandler : IUnknown {
  static constexpr Guid Iid = types::IidOf<types::TypedEventHandler<TSender, TArgs>>();
  virtual HRESULT STDMETHODCALLTYPE Invoke(AbiType<TSender> sender, AbiType<TArgs> args) = 0;
};

// Windows.Foundation.Collections.IVectorView<T>
template <typename T>
struct IVectorView : IInspectable {
  static constexpr Guid Iid = types::IidOf<types::IVectorView<T>>();
  virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, AbiType<T>* item) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE IndexOf(AbiType<T> value, UINT32* index, boolean* found) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMany(UINT32 startIndex, UINT32 capacity, AbiType<T>* items,
                                            UINT32* actual) = 0;
};

// Windows.Foundation.Collections.IVector<T>
template <typename T>
struct IVector : IInspectable {
  static constexpr Guid Iid = types::IidOf<types::IVector<T>>();
  virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, AbiType<T>* item) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetView(IVectorView<T>** view) = 0;
  virtual HRESULT STDMETHODCALLTYPE IndexOf(AbiType<T> value, UINT32* index, boolean* found) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAt(UINT32 index, AbiType<T> item) = 0;
  virtual HRESULT STDMETHODCALLTYPE InsertAt(UINT32 index, AbiType<T> item) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveAt(UINT32 index) = 0;
  virtual HRESULT STDMETHODCALLTYPE Append(AbiType<T> item) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveAtEnd() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clear() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMany(UINT32 startIndex, UINT32 capacity, AbiType<T>* items,
                                            UINT32* actual) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReplaceAll(UINT32 count, AbiType<T>* items) = 0;
};

}  // namespace quorvane::ble::winrt::abi

#pragma GCC diagnostic pop
