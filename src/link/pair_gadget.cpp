#include "link/pair_gadget.h"

#include <string_view>

#include "console/printable.h"
#include "link/prompt_scope.h"

namespace quorvane::ble {

namespace {

constexpr std::string_view NoInputLine =
    "[!] Pairing needs a PIN, and no console input is available: run the bridge once in a "
    "terminal to pair the gadget. Retrying without sending a PIN...\n";

// The prompt's read came back with nothing. The bridge's stop ends the input too: the request
// is cancelled without a word then. Otherwise nobody can answer: the ceremony is cancelled
// rather than answered with nothing (a gadget may count wrong PINs and lock itself), and the
// user is told once, not at every retry.
void CancelForEndedInput(LinkContext& link, DevicePairingRequestedEventArgs& args) {
  if (!link.Stop.stop_requested()) {
    link.UserConsole.Out("\n");  // ends the prompt's line
    if (!link.State.NoPairingInputReported.exchange(true)) link.UserConsole.Err(NoInputLine);
  }
  args.Cancel();
}

// An answer came: the input is there (again), and its next end is worth a line.
void NoteAnswer(LinkContext& link) {
  link.State.NoPairingInputReported.store(false);
}

}  // namespace

void AnswerPairingRequest(LinkContext& link, DevicePairingRequestedEventArgs& args) {
  PromptActiveScope prompt(link.State.PromptActive, link.UserConsole);
  Console& console = link.UserConsole;
  switch (args.PairingKind()) {
    case DevicePairingKinds::ConfirmOnly:
      args.Accept();
      break;
    case DevicePairingKinds::ProvidePin: {
      console.Out("[?] Enter the 6-digit PIN for your gadget: ");
      // The PIN goes to the platform exactly as typed; it judges it.
      std::optional<std::string> pin = console.ReadWord();
      if (!pin) {
        CancelForEndedInput(link, args);
        break;
      }
      NoteAnswer(link);
      args.Accept(*pin);
      break;
    }
    case DevicePairingKinds::ConfirmPinMatch: {
      console.Out("[?] Confirm PIN matches [" + PrintableText(args.Pin()) + "] (y/n): ");
      std::optional<std::string> answer = console.ReadChar();
      if (!answer) {
        CancelForEndedInput(link, args);
        break;
      }
      NoteAnswer(link);
      if (answer == "y" || answer == "Y") args.Accept();
      break;
    }
    default:
      break;  // not offered: left unanswered, which refuses it
  }
}

bool PairGadget(LinkContext& link, BluetoothLEDevice& device) {
  Console& console = link.UserConsole;
  if (device.IsPaired()) {
    console.Out("[*] Device is already paired with this PC.\n");
    return true;
  }
  console.Out("[*] Device is not paired with this PC. Initiating 6-digit PIN pairing...\n");

  std::shared_ptr<DeviceInformationCustomPairing> custom = device.CustomPairing();
  EventRegistration requested = custom->AddPairingRequested(
      [&link](DevicePairingRequestedEventArgs& args) { AnswerPairingRequest(link, args); });
  // A pairing cancelled by the bridge's stop throws; the registration is removed all the same.
  DevicePairingResultStatus status = custom->PairAsync(
      OfferedPairingKinds, DevicePairingProtectionLevel::EncryptionAndAuthentication);
  try {
    requested.Remove();
  } catch (const PlatformError&) {
    // The ceremony is over; a handler left registered has nothing more to answer.
  }

  if (status == DevicePairingResultStatus::Paired ||
      status == DevicePairingResultStatus::AlreadyPaired) {
    console.Out("[+] Paired and bonded with PC!\n");
    return true;
  }
  // A ceremony that the bridge's stop ended (its prompt cancelled) is no failure worth a line.
  if (link.Stop.stop_requested()) return false;
  console.Err("[!] Pairing failed (Status: " + std::to_string(static_cast<int32_t>(status)) +
              ").\n");
  return false;
}

}  // namespace quorvane::ble
