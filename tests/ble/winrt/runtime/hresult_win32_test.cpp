#include <gtest/gtest.h>

#include <new>

#include "ble/platform_error.h"
#include "ble/winrt/abi/error_info.h"
#include "ble/winrt/runtime/fake_runtime_fixture.h"
#include "ble/winrt/runtime/hresult.h"

namespace quorvane::ble::winrt {
namespace {

PlatformError Raised(HRESULT code) {
  try {
    ThrowHresult(code);
  } catch (const PlatformError& error) {
    return error;
  }
}

// The texts differ between Windows versions (and Wine): checked against the system's table,
// one of them word for word.
TEST(HresultTest, FailuresCarryTheSystemMessage) {
  for (const HRESULT code :
       {E_ACCESSDENIED, E_INVALIDARG, HRESULT_FROM_WIN32(ERROR_NOT_FOUND), E_FAIL}) {
    SCOPED_TRACE(code);
    const std::string text = SystemMessageText(code);
    ASSERT_FALSE(text.empty());
    const PlatformError error = Raised(code);
    EXPECT_EQ(error.Code(), static_cast<int32_t>(code));
    ASSERT_TRUE(error.Details());
    EXPECT_EQ(error.Details()->Code, error.Code());
    EXPECT_EQ(error.Details()->Description, text);
    const std::string shown = ErrorText(error);
    EXPECT_FALSE(shown.empty());
    EXPECT_EQ(text.rfind(shown, 0), 0u);  // the same text, its line break removed
    EXPECT_NE(shown.back(), '\n');
  }
  EXPECT_EQ(ErrorText(Raised(HRESULT_FROM_WIN32(ERROR_NOT_FOUND))), "Element not found.");
}

TEST(HresultTest, CodesWithoutMessageAndSuccesses) {
  constexpr HRESULT Unknown = static_cast<HRESULT>(0xA0E1FFFF);
  EXPECT_EQ(SystemMessageText(Unknown), "");
  const PlatformError error = Raised(Unknown);
  EXPECT_FALSE(error.Details());
  EXPECT_EQ(ErrorText(error), "");

  EXPECT_NO_THROW(Check(S_OK));
  EXPECT_NO_THROW(Check(S_FALSE));
  EXPECT_THROW(Check(E_FAIL), PlatformError);
  EXPECT_THROW(Check(E_OUTOFMEMORY), std::bad_alloc);
}

// What a failing runtime call leaves on its thread.
class FakeRestrictedErrorInfo final : public fake::FakeCom<abi::IRestrictedErrorInfo> {
 public:
  FakeRestrictedErrorInfo(HRESULT code, const wchar_t* description, const wchar_t* restricted)
      : code_(code), description_(description), restricted_(restricted) {}
  HRESULT STDMETHODCALLTYPE GetErrorDetails(BSTR* description, HRESULT* error,
                                            BSTR* restrictedDescription,
                                            BSTR* capabilitySid) override {
    *description = SysAllocString(description_);
    *error = code_;
    *restrictedDescription = SysAllocString(restricted_);
    *capabilitySid = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetReference(BSTR* reference) override {
    *reference = nullptr;
    return S_OK;
  }

 private:
  HRESULT code_;
  const wchar_t* description_;
  const wchar_t* restricted_;
};

using RestrictedErrorTest = fake::FakeRuntimeTest;

// The information a failing runtime call leaves on its thread is preferred when it is about the
// code. (Wine keeps none: SetRestrictedErrorInfo is missing there, so it is handed in.)
TEST_F(RestrictedErrorTest, TheRuntimesErrorInformationIsPreferredWhenItIsAboutTheCode) {
  constexpr HRESULT Code = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  auto info = runtime_.Make<FakeRestrictedErrorInfo>(Code, L"Element not found.\r\n",
                                                     L"No gadget \u00e9 here \r\n");
  auto details = DetailsForHresult(Code, info.Get());
  ASSERT_TRUE(details);
  EXPECT_EQ(details->Code, Code);
  EXPECT_EQ(details->RestrictedDescription, "No gadget \xC3\xA9 here \r\n");
  EXPECT_EQ(ErrorText(PlatformError(Code, details)), "No gadget \xC3\xA9 here");

  // No description of its own: the system's is added.
  auto bare = runtime_.Make<FakeRestrictedErrorInfo>(Code, L"", L"");
  details = DetailsForHresult(Code, bare.Get());
  ASSERT_TRUE(details);
  EXPECT_EQ(ErrorText(PlatformError(Code, details)), "Element not found.");

  // About another code: dropped, the system's text alone.
  auto other = runtime_.Make<FakeRestrictedErrorInfo>(E_ACCESSDENIED, L"", L"Not this one");
  details = DetailsForHresult(Code, other.Get());
  ASSERT_TRUE(details);
  EXPECT_TRUE(details->RestrictedDescription.empty());
  EXPECT_EQ(ErrorText(PlatformError(Code, details)), "Element not found.");
}

}  // namespace
}  // namespace quorvane::ble::winrt
