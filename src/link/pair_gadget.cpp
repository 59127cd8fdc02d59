#include "link/pair_gadget.h"

#include "console/printable.h"
#include "link/prompt_scope.h"

namespace quorvane::ble {

namespace pairing {

void PairingRequestedHandler(LinkContext& link, DevicePairingRequestedEventArgs& args) {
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
      args.Accept(pin.value_or(std::string()));
      break;
    }
    case DevicePairingKinds::ConfirmPinMatch: {
      console.Out("[?] Confirm PIN matches [" + PrintableText(args.Pin()) + "] (y/n): ");
      std::optional<std::string> answer = console.ReadChar();
      if (answer == "y" || answer == "Y") args.Accept();
      break;
    }
    default:
      break;  // not offered: left unanswered, which refuses it
  }
}

}  // namespace pairing

bool PairGadget(LinkContext& link, BluetoothLEDevice& device) {
  Console& console = link.UserConsole;
  if (device.IsPaired()) {
    console.Out("[*] Device is already paired with this PC.\n");
    return true;
  }
  console.Out("[*] Device is not paired with this PC. Initiating 6-digit PIN pairing...\n");

  std::shared_ptr<DeviceInformationCustomPairing> custom = device.CustomPairing();
  EventRegistration requested =
      custom->AddPairingRequested([&link](DevicePairingRequestedEventArgs& args) {
        pairing::PairingRequestedHandler(link, args);
      });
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
  console.Err("[!] Pairing failed (Status: " + std::to_string(static_cast<int32_t>(status)) +
              ").\n");
  return false;
}

}  // namespace quorvane::ble
