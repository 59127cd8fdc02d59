#pragma once

// Windows only: conversions between the bridge's UTF-8 text and the UTF-16 text of the
// system's wide-character calls. Invalid sequences become U+FFFD.

#include <string>
#include <string_view>

namespace quorvane {

std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

}  // namespace quorvane
