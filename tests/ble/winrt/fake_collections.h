/*
 * Serves fixed lists through the WinRT vector interfaces, by index and size. One class copies GUID
 * values out; the other is a template over fake objects and hands out interface pointers to them.
 * Both take their items at construction, so a later change to the list they were filled from does
 * not show.
 */
#pragma once

// Windows only: fakes of the Windows.Foundation.Collections vectors the backend reads.

#include <utility>
#include <vector>

#include "ble/winrt/abi/foundation.h"
#include "ble/winrt/fake_support.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvane::ble::winrt::fake {

class FakeGuidVector final : public FakeCom<abi::IVector<Guid>> {
 public:
  explicit FakeGuidVector(std::vector<GUID> items) : items_(std::move(items)) {}
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, GUID* item) override {
    // An index at or past the end fails and leaves *item as it was; for an empty vector that is
    // already index 0.
    if (index >= items_.size()) return Bounds;
    *item = items_[index];
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) override {
    *size = static_cast<UINT32>(items_.size());
    return S_OK;
  }
  QV_FAKE_UNUSED(GetView, abi::IVectorView<Guid>**)
  QV_FAKE_UNUSED(IndexOf, GUID, UINT32*, boolean*)
  QV_FAKE_UNUSED(SetAt, UINT32, GUID)
  QV_FAKE_UNUSED(InsertAt, UINT32, GUID)
  QV_FAKE_UNUSED(RemoveAt, UINT32)
  QV_FAKE_UNUSED(Append, GUID)
  QV_FAKE_UNUSED(RemoveAtEnd)
  QV_FAKE_UNUSED(Clear)
  QV_FAKE_UNUSED(GetMany, UINT32, UINT32, GUID*, UINT32*)
  QV_FAKE_UNUSED(ReplaceAll, UINT32, GUID*)

 private:
  std::vector<GUID> items_;
};

// T picks the interface that callers see and Item is the fake class behind it; the GATT results
// use this for services and for characteristics.
template <typename T, typename Item>
class FakeVectorView final : public FakeCom<abi::IVectorView<T>> {
 public:
  using Abi = abi::AbiType<T>;
  explicit FakeVectorView(std::vector<ComPtr<Item>> items) : items_(std::move(items)) {}
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, Abi* item) override {
    if (index >= items_.size()) return Bounds;
    return OutObject(items_[index], item);
  }
  HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) override {
    *size = static_cast<UINT32>(items_.size());
    return S_OK;
  }
  QV_FAKE_UNUSED(IndexOf, Abi, UINT32*, boolean*)
  QV_FAKE_UNUSED(GetMany, UINT32, UINT32, Abi*, UINT32*)

 protected:
  // Drops the view's references, so that it no longer keeps the items alive.
  void OnFinalRelease() override { items_.clear(); }

 private:
  std::vector<ComPtr<Item>> items_;
};

}  // namespace quorvane::ble::winrt::fake

#pragma GCC diagnostic pop
