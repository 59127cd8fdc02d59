#pragma once

#include "link/link_context.h"

namespace quorvane::ble {

// Pairing kinds offered to the platform: ConfirmOnly, ProvidePin and ConfirmPinMatch (13);
// DisplayPin is not offered.
inline constexpr uint32_t OfferedPairingKinds = DevicePairingKinds::ConfirmOnly |
                                                DevicePairingKinds::ProvidePin |
                                                DevicePairingKinds::ConfirmPinMatch;

// Third phase of a connection attempt, on the link supervisor's thread: passes an already paired
// gadget straight on, else pairs it, answering the ceremony on the console. Returns false when
// the pairing failed (reported on standard error). Platform errors leave the call.
bool PairGadget(LinkContext& link, BluetoothLEDevice& device);

// Platform callback thread, while PairGadget waits: answers one pairing request. ConfirmOnly is
// accepted silently; ProvidePin asks for the PIN and passes the typed word as it is;
// ConfirmPinMatch shows the PIN and accepts on y or Y (anything else leaves the request
// unanswered); other kinds get no answer. When the console input has ended, either prompt
// cancels the request instead, and says once (until an answer is read again) that the gadget
// needs a PIN and nobody can type it; an input ended by the bridge's stop cancels silently.
// PromptActive is set for the whole call and cleared on every way out.
void AnswerPairingRequest(LinkContext& link, DevicePairingRequestedEventArgs& args);

}  // namespace quorvane::ble
