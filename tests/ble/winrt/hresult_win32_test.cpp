/*
 * Checks how an HRESULT becomes a C++ exception: ThrowHresult gives a PlatformError with the code
 * and, where the system has a text for it, the details, while Check throws for failures alone and
 * turns E_OUTOFMEMORY into std::bad_alloc.
 */
#include <gtest/gtest.h>

#include <new>

#include "ble/platform_error.h"
#include "ble/winrt/hresult.h"

namespace quorvane::ble::winrt {
namespace {

// Catches PlatformError only; an exception of another type passes through and fails the calling
// test.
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
    // Searching backwards from position 0 can match only at the start, so this asks whether
    // `shown` is a prefix of `text`.
    EXPECT_EQ(text.rfind(shown, 0), 0u);  // the same text, its line break removed
    EXPECT_NE(shown.back(), '\n');
  }
  EXPECT_EQ(ErrorText(Raised(HRESULT_FROM_WIN32(ERROR_NOT_FOUND))), "Element not found.");
}

TEST(HresultTest, CodesWithoutMessageAndSuccesses) {
  constexpr HRESULT kUnknown = static_cast<HRESULT>(0xA0E1FFFF);
  EXPECT_EQ(SystemMessageText(kUnknown), "");
  const PlatformError error = Raised(kUnknown);
  EXPECT_FALSE(error.Details());
  EXPECT_EQ(ErrorText(error), "");

  EXPECT_NO_THROW(Check(S_OK));
  // S_FALSE is 1, a success other than S_OK, so Check may not treat every non-zero code as a
  // failure.
  EXPECT_NO_THROW(Check(S_FALSE));
  EXPECT_THROW(Check(E_FAIL), PlatformError);
  EXPECT_THROW(Check(E_OUTOFMEMORY), std::bad_alloc);
}

}  // namespace
}  // namespace quorvane::ble::winrt
