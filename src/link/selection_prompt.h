#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/link_context.h"
#include "link/select_gadget.h"

namespace quorvane::ble {

// Reads a typed selection the way a base-10 string-to-unsigned conversion with a 32-bit result
// does: an optional sign, then the leading digits; anything after them is ignored. A minus sign
// gives 2^32 minus the value ("-1" is 4294967295, "-0" is 0). nullopt when no digit follows the
// sign or the digits exceed 4294967295.
std::optional<uint32_t> ParseSelection(std::string_view word);

// One line of the ranked list: "  [<position>] <name padded to 20 characters> [0x<address>]
// RSSI: <rssi> dBm\n" (two spaces before RSSI). The padding counts characters, not bytes.
std::string CandidateListLine(size_t position, const GadgetCandidate& candidate);

// Supervisor thread: shows the ranked list (strongest first, already sorted) and asks for a
// number until a valid one comes. Returns the chosen index into `ranked`, or nullopt when the
// user answered 0. When the console input has ended, chooses the strongest gadget and says so.
std::optional<size_t> PromptForCandidate(LinkContext& link, const CandidateList& ranked);

}  // namespace quorvane::ble
