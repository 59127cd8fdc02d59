#include "link/selection_prompt.h"

#include "link/prompt_scope.h"

namespace quorvane::ble {

namespace {

constexpr size_t NameColumnWidth = 20;

// Characters of a UTF-8 text: every byte that does not continue a sequence starts one.
size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

std::optional<uint32_t> ParseSelection(std::string_view word) {
  size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
    negative = word[i] == '-';
    ++i;
  }
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i, ++digits) {
    value = value * 10 + static_cast<uint64_t>(word[i] - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  auto result = static_cast<uint32_t>(value);
  // Unsigned negation wraps modulo 2^32, as the conversion it mirrors does.
  return negative ? static_cast<uint32_t>(0u - result) : result;
}

std::string CandidateListLine(size_t position, const GadgetCandidate& candidate) {
  std::string name = CandidateDisplayName(candidate);
  size_t width = CharacterCount(name);
  if (width < NameColumnWidth) name.append(NameColumnWidth - width, ' ');
  return "  [" + std::to_string(position) + "] " + name + " [0x" + AddressHex(candidate.Address) +
         "]" + "  RSSI: " + std::to_string(candidate.Rssi) + " dBm\n";
}

std::optional<size_t> PromptForCandidate(LinkContext& link, const CandidateList& ranked) {
  Console& console = link.UserConsole;
  console.Out("\n[*] Multiple unpaired BLE gadgets found (ranked strongest to weakest):\n");
  for (size_t i = 0; i < ranked.size(); ++i) console.Out(CandidateListLine(i + 1, ranked[i]));

  PromptActiveScope prompt(link.State.PromptActive, link.UserConsole);
  const std::string question =
      "[?] Select a device number (1-" + std::to_string(ranked.size()) + ", or 0 to rescan): ";
  for (;;) {
    console.Out(question);
    std::optional<std::string> word = console.ReadWord();
    if (!word) {
      // The bridge's stop ends the input too: nothing is chosen then.
      if (link.Stop.stop_requested()) return std::nullopt;
      // Nobody can answer (input ended or closed): asking again would never end. A bridge
      // without a console still connects, to the strongest gadget.
      const GadgetCandidate& strongest = ranked.front();
      console.Out("\n[*] No console input: choosing the strongest gadget, " +
                  CandidateDisplayName(strongest) + " [0x" + AddressHex(strongest.Address) +
                  "].\n");
      return 0;
    }
    std::optional<uint32_t> number = ParseSelection(*word);
    if (!number || *number > ranked.size()) {
      console.Out("[!] Invalid selection.\n");
      continue;
    }
    if (*number == 0) return std::nullopt;
    return *number - 1;
  }
}

}  // namespace quorvane::ble
