#pragma once

// Windows only: an owned Windows Runtime string (HSTRING) and its UTF-8 conversions. The null
// HSTRING is the empty string.

#include <windows.h>
#include <winstring.h>

#include <string>
#include <string_view>
#include <utility>

namespace quorvane::ble::winrt {

class HString {
 public:
  HString() = default;
  // A new string holding the UTF-8 text (invalid sequences become U+FFFD); PlatformError when
  // the runtime cannot make it.
  explicit HString(std::string_view utf8);
  // Takes over a string the caller owns (e.g. from an out parameter).
  static HString Adopt(HSTRING string) {
    HString owned;
    owned.string_ = string;
    return owned;
  }

  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  HString(HString&& other) noexcept : string_(std::exchange(other.string_, nullptr)) {}
  HString& operator=(HString&& other) noexcept {
    std::swap(string_, other.string_);
    return *this;
  }
  ~HString() { Reset(); }

  HSTRING Get() const { return string_; }
  // For an out parameter that receives a string: deletes the current one first.
  HSTRING* Put() {
    Reset();
    return &string_;
  }
  void Reset();

  std::string ToUtf8() const { return ToUtf8(string_); }
  // The UTF-8 text of a string the caller keeps owning.
  static std::string ToUtf8(HSTRING string);

 private:
  HSTRING string_ = nullptr;
};

}  // namespace quorvane::ble::winrt
