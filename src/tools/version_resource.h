#pragma once

#include "console/console.h"

namespace quorvane {

// Writes "version.rc" and "quorvane_relay.ico" into the current directory. Returns the exit
// code: 0 when both were written, 1 when a file could not be opened.
int GenerateVersionResource(Console& console);

}  // namespace quorvane
