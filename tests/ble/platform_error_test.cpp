/*
 * Checks how a platform error turns into text or an exception, and how UUIDs are read and printed.
 * The text rules form a table: each row gives a code, optional details and the exact text
 * ErrorText must return. Separate tests cover which exception ThrowPlatformError raises and how
 * strict Uuid::Parse is.
 */
#include "ble/platform_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "ble/uuid.h"

namespace quorvane::ble {
namespace {

// Details carry a code of their own, so a row can pair an error with details that belong to
// another code.
struct ErrorTextCase {
  const char* Name;
  int32_t Code;
  std::optional<ErrorDetails> Details;
  std::string Expected;
};

class ErrorTextTest : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(ErrorTextTest, ReadsAsTheUserSeesIt) {
  const auto& c = GetParam();
  EXPECT_EQ(ErrorText(PlatformError(c.Code, c.Details)), c.Expected);
}

// The last argument makes Name part of the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, ErrorTextTest,
    ::testing::Values(
        ErrorTextCase{"RestrictedDescriptionWins", ErrorCodes::Fail,
                      ErrorDetails{ErrorCodes::Fail, "general", "specific"}, "specific"},
        ErrorTextCase{"DescriptionWhenNoRestricted", ErrorCodes::Fail,
                      ErrorDetails{ErrorCodes::Fail, "general\r\n", ""}, "general"},
        ErrorTextCase{"DetailsOfAnotherCodeAreIgnored", ErrorCodes::AccessDenied,
                      ErrorDetails{ErrorCodes::Fail, "general", "specific"}, "Access is denied."},
        ErrorTextCase{"TrailingWhiteSpaceGoesLeadingStays", ErrorCodes::Fail,
                      ErrorDetails{ErrorCodes::Fail, "  text \t\n\v\f\r", ""}, "  text"},
        ErrorTextCase{"UnknownCodeWithoutDetailsIsEmpty", 0x12345678, std::nullopt, ""},
        ErrorTextCase{"OnlyWhiteSpaceIsEmpty", ErrorCodes::Fail,
                      ErrorDetails{ErrorCodes::Fail, " \r\n", ""}, ""},
        // "Connection timed out" with glibc.
        ErrorTextCase{"ErrnoCodesUseTheLibraryText", ErrorCodes::FromErrno(ETIMEDOUT), std::nullopt,
                      std::strerror(ETIMEDOUT)}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ThrowPlatformError, RaisesOutOfMemoryAsBadAlloc) {
  EXPECT_THROW(ThrowPlatformError(ErrorCodes::OutOfMemory), std::bad_alloc);
  EXPECT_THROW(ThrowPlatformError(ErrorCodes::Fail), PlatformError);
}

TEST(Uuid, ParsesBothCasesAndPrintsLowerCase) {
  auto upper = Uuid::Parse("6E400001-B5A3-F393-E0A9-E50E24DCCA9E");
  auto lower = Uuid::Parse("6e400001-b5a3-f393-e0a9-e50e24dcca9e");
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, *lower);
  EXPECT_EQ(*upper, UartServiceUuid);
  EXPECT_EQ(UartCharacteristicUuid.ToString(), "6e400002-b5a3-f393-e0a9-e50e24dcca9e");
  // This has 36 characters, as a well-formed UUID does, so its length does not give it away: the
  // first hyphen is missing and a digit is added at the end.
  EXPECT_FALSE(Uuid::Parse("6E400001B5A3-F393-E0A9-E50E24DCCA9E0"));
  EXPECT_FALSE(Uuid::Parse("6E400001-B5A3-F393-E0A9-E50E24DCCA9G"));
}

}  // namespace
}  // namespace quorvane::ble
