#include <gtest/gtest.h>

#include "ble/platform_error.h"
#include "ble/winrt/abi/foundation.h"
#include "ble/winrt/runtime/com_ptr.h"
#include "ble/winrt/runtime/fake_runtime_fixture.h"

namespace quorvane::ble::winrt {
namespace {

using fake::FakeCom;
using fake::FakeInspectable;

// An object with a second interface, to ask for.
class FakeClosable final : public FakeCom<IInspectable, abi::IClosable> {
 public:
  HRESULT STDMETHODCALLTYPE Close() override {
    ++closes;
    return S_OK;
  }
  int closes = 0;
};

using ComPtrTest = fake::FakeRuntimeTest;

TEST_F(ComPtrTest, CopiesMovesAndResetsHoldExactlyTheirReferences) {
  auto first = runtime_.Make<FakeInspectable>();
  FakeInspectable* object = first.Get();
  EXPECT_EQ(object->References(), 1);
  {
    ComPtr<FakeInspectable> copy = first;
    EXPECT_EQ(object->References(), 2);
    ComPtr<FakeInspectable> moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(object->References(), 2);
    ComPtr<FakeInspectable> assigned;
    assigned = moved;
    EXPECT_EQ(object->References(), 3);
    assigned = assigned;  // self-assignment keeps the count
    EXPECT_EQ(object->References(), 3);
    moved.Reset();
    EXPECT_EQ(object->References(), 2);
  }
  EXPECT_EQ(object->References(), 1);

  ComPtr<FakeInspectable> borrowed(object);  // a new reference of its own
  EXPECT_EQ(object->References(), 2);
  FakeInspectable* detached = borrowed.Detach();
  EXPECT_EQ(object->References(), 2);
  auto adopted = ComPtr<FakeInspectable>::Adopt(detached);
  EXPECT_EQ(object->References(), 2);
  *adopted.Put() = nullptr;  // Put gives up the old reference before the call fills it in
  EXPECT_EQ(object->References(), 1);
}

TEST_F(ComPtrTest, AsQueriesInterfacesByTheirIids) {
  auto object = runtime_.Make<FakeClosable>();
  {
    ComPtr<abi::IClosable> closable = object.As<abi::IClosable>();
    ASSERT_TRUE(closable);
    EXPECT_EQ(object->References(), 2);
    closable->Close();
    EXPECT_EQ(object->closes, 1);
    ComPtr<IUnknown> unknown = closable.As<IUnknown>();
    EXPECT_EQ(object->References(), 3);
  }
  EXPECT_EQ(object->References(), 1);

  // An interface the object lacks: empty from TryAs, E_NOINTERFACE from As, no reference taken.
  EXPECT_FALSE(object.TryAs<abi::IDeferral>());
  try {
    object.As<abi::IDeferral>();
    FAIL() << "As<IDeferral> succeeded";
  } catch (const PlatformError& error) {
    EXPECT_EQ(static_cast<uint32_t>(error.Code()), 0x80004002u);  // E_NOINTERFACE
  }
  EXPECT_EQ(object->References(), 1);
  EXPECT_THROW(ComPtr<IInspectable>().As<IUnknown>(), PlatformError);
}

TEST_F(ComPtrTest, TheFakeSeesALeakAndADoubleRelease) {
  auto object = runtime_.Make<FakeInspectable>();
  object->AddRef();
  EXPECT_EQ(runtime_.LiveReferences(), 2);  // what the fixture reports as a leak
  object->Release();
  FakeInspectable* raw = object.Detach();
  raw->Release();
  raw->Release();  // once too often: counted, the object is not touched after its end
  EXPECT_EQ(runtime_.LiveReferences(), 0);
  EXPECT_EQ(runtime_.TakeReleaseFaults(), 1);  // taken, so that the fixture passes
}

}  // namespace
}  // namespace quorvane::ble::winrt
