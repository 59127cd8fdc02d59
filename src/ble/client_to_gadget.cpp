#include "ble/client_to_gadget.h"

namespace quorvane::ble {

void WriteToGadget(BridgeState& state, Console& console, const uint8_t* bytes, int32_t length) {
  // No link code yet: every byte is dropped.
  (void)state;
  (void)console;
  (void)bytes;
  (void)length;
}

}  // namespace quorvane::ble
