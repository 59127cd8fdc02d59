#include "console/keyboard_watcher.h"

namespace quorvane {

void StartKeyboardWatcher(BridgeState&, Console&) {}

}  // namespace quorvane
