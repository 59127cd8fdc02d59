#pragma once

// The simulated bridge's own command-line options (--sim-...), which choose the simulated
// world; everything else on the command line belongs to the bridge.

#include <optional>
#include <string>
#include <vector>

#include "ble/sim/sim_platform.h"

namespace quorvane::ble::sim {

struct SimOptions {
  bool ShowHelp = false;
  SimScenario Scenario;                    // the echo gadget when no --sim-gadget is given
  std::optional<double> DropAfterSeconds;  // drop every link once, this long after start
  std::optional<double> DropEverySeconds;  // and/or periodically
  int FailWrite = 0;                       // the nth write throws (0: none)
  int FailWriteStatus = 0;                 // the nth write completes Unreachable (0: none)
  std::string WriteLog;                    // file that gets one line per write the gadget receives
};

struct SplitArguments {
  std::vector<std::string> BridgeArguments;  // every argument that is not --sim-...
  std::vector<std::string> SimArguments;
};

// Separates the --sim-... arguments from the bridge's (both without the program's name).
SplitArguments SplitSimArguments(const std::vector<std::string>& args);

// Reads the --sim-... arguments. On a bad one, returns nullopt and sets error.
std::optional<SimOptions> ParseSimOptions(const std::vector<std::string>& args, std::string& error);

// The text printed by --sim-help.
std::string SimHelpText();

}  // namespace quorvane::ble::sim
