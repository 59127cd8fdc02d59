#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// Outside text (gadget names from the air, the typed filter) made safe to put on a terminal:
// control characters (C0, DEL, C1) and bytes that are not valid UTF-8 become '?', so a name
// can never carry a terminal escape sequence, and so does each bidirectional control
// (U+202A-U+202E, U+2066-U+2069), so a name cannot reorder the text around it. Other valid
// UTF-8 characters pass unchanged.
std::string PrintableText(std::string_view text);

}  // namespace quorvane
