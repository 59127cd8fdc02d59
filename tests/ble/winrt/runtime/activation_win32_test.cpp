/*
 * Tests how activation factories and instances are obtained by class name from an
 * ActivationFactorySource. The first test uses the fake runtime's source and checks results, error
 * codes, activation count and the order of requested names. The second asks the system's source
 * for an unregistered class.
 */
#include <gtest/gtest.h>
#include <roapi.h>

#include <string>
#include <vector>

#include "ble/platform_error.h"
#include "ble/winrt/abi/storage_streams.h"
#include "ble/winrt/runtime/activation.h"
#include "ble/winrt/runtime/fake_runtime_fixture.h"

namespace quorvane::ble::winrt {
namespace {

using fake::FakeActivationFactory;

using ActivationTest = fake::FakeRuntimeTest;

constexpr const char* WriterClass = "Windows.Storage.Streams.DataWriter";

// Gives 0 when the call doesn't throw, so matching a failure code also proves that it threw.
// Exceptions other than PlatformError pass through.
int32_t CodeOf(const auto& call) {
  try {
    call();
  } catch (const PlatformError& error) {
    return error.Code();
  }
  return 0;
}

TEST_F(ActivationTest, TheSourceGivesTheRegisteredFactories) {
  auto factory = runtime_.Make<FakeActivationFactory>(runtime_);
  runtime_.RegisterClass(WriterClass, factory.As<IInspectable>());
  const ActivationFactorySource source = runtime_.ActivationSource();

  auto got = GetActivationFactory<IActivationFactory>(source, WriterClass);
  EXPECT_EQ(got.Get(), static_cast<IActivationFactory*>(factory.Get()));
  ComPtr<IInspectable> instance = ActivateInstance<IInspectable>(source, WriterClass);
  EXPECT_TRUE(instance);
  EXPECT_EQ(factory->Activations(), 1);

  // A class the source lacks; a factory interface the factory lacks (no reference left behind).
  EXPECT_EQ(CodeOf([&] { GetActivationFactory<IActivationFactory>(source, "Nope.Class"); }),
            static_cast<int32_t>(REGDB_E_CLASSNOTREG));
  EXPECT_EQ(CodeOf([&] { GetActivationFactory<abi::IDataReaderStatics>(source, WriterClass); }),
            static_cast<int32_t>(E_NOINTERFACE));
  // The instance lacks the interface asked for.
  EXPECT_EQ(CodeOf([&] { ActivateInstance<abi::IDataWriter>(source, WriterClass); }),
            static_cast<int32_t>(E_NOINTERFACE));
  // The failed IDataWriter request counts too: the object is activated first and only then asked
  // for the interface. The two factory requests activate nothing.
  EXPECT_EQ(factory->Activations(), 2);
  // Five calls, five lookups in call order: failed requests are recorded as well, and a repeated
  // class name is looked up again.
  EXPECT_EQ(
      runtime_.RequestedClasses(),
      (std::vector<std::string>{WriterClass, WriterClass, "Nope.Class", WriterClass, WriterClass}));
}

TEST(SystemActivationTest, TheSystemSourceIsTheRuntimesRegistry) {
  // A class no system registers: the runtime's own "not registered" comes back as the error.
  ASSERT_TRUE(SUCCEEDED(RoInitialize(RO_INIT_MULTITHREADED)));
  const int32_t code = CodeOf([] {
    GetActivationFactory<IActivationFactory>(SystemActivationFactories(),
                                             "Quorvane.Tests.NoSuchClass");
  });
  // Balances RoInitialize before the check. CodeOf has already turned the PlatformError into a
  // number, so the throw can't skip this line.
  RoUninitialize();
  EXPECT_EQ(code, static_cast<int32_t>(REGDB_E_CLASSNOTREG));
}

}  // namespace
}  // namespace quorvane::ble::winrt
