// quorvane_relay_sim: the bridge, with the same command line, on the simulated Bluetooth
// platform. The --sim-... options (see --sim-help) choose the simulated world and are taken
// out before the bridge sees the arguments. SIGUSR1 drops every gadget's link (not on Windows).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ble/sim/sim_options.h"
#include "ble/sim/sim_platform.h"
#include "ble/sim/sim_process.h"
#include "core/clock.h"
#include "core/process_entry.h"

namespace {

using namespace quorvane::ble;
using namespace quorvane::ble::sim;

// Set once the bridge has made its platform; read by the link-drop threads.
std::atomic<SimPlatform*> TheSimPlatform{nullptr};

void DropEveryLink(const SimOptions& options) {
  SimPlatform* platform = TheSimPlatform.load();
  if (!platform) return;
  for (const SimGadget& gadget : options.Scenario.Gadgets) {
    if (platform->IsConnected(gadget.Name)) platform->SimulateLinkLoss(gadget.Name);
  }
}

void StartDropTimer(const SimOptions& options) {
  if (!options.DropAfterSeconds && !options.DropEverySeconds) return;
  std::thread([&options] {
    quorvane::Clock& clock = quorvane::SystemClock();
    auto seconds = [](double s) {
      return std::chrono::duration_cast<quorvane::Clock::Duration>(
          std::chrono::duration<double>(s));
    };
    if (options.DropAfterSeconds) {
      clock.SleepFor(seconds(*options.DropAfterSeconds));
      DropEveryLink(options);
    }
    while (options.DropEverySeconds) {
      clock.SleepFor(seconds(*options.DropEverySeconds));
      DropEveryLink(options);
    }
  }).detach();
}

// One line per write a gadget receives, appended whole with one write.
std::function<void(const SimWrite&)> WriteLogger(const std::string& path) {
  std::function<void(std::string_view)> append = OpenAppendLog(path);
  if (!append) std::exit(1);
  return [append](const SimWrite& write) {
    if (!write.Delivered()) return;
    static constexpr char Hex[] = "0123456789abcdef";
    std::string line = write.Gadget;
    line += write.Option == GattWriteOption::WriteWithResponse ? "\twith\t" : "\twithout\t";
    for (size_t i = 0; i < write.Bytes.size(); ++i) {
      if (i > 0) line += ' ';
      line += Hex[write.Bytes[i] >> 4];
      line += Hex[write.Bytes[i] & 0x0F];
    }
    line += '\n';
    append(line);
  };
}

}  // namespace

int main(int argc, char** argv) {
  SplitArguments split = SplitSimArguments(argc, argv);
  std::string error;
  std::optional<SimOptions> parsed = ParseSimOptions(split.SimArguments, error);
  if (!parsed) {
    std::fprintf(stderr, "[!] %s\n", error.c_str());
    return 1;
  }
  // Never destroyed: the detached drop threads and the platform's scenario read it until the
  // process has ended, exit handlers included.
  static SimOptions* const options = new SimOptions(std::move(*parsed));
  if (options->ShowHelp) {
    std::fputs(SimHelpText().c_str(), stdout);
    return 0;
  }

  StartLinkDropSignal([] { DropEveryLink(*options); });
  StartDropTimer(*options);

  auto makePlatform = []() -> std::unique_ptr<Platform> {
    auto platform = std::make_unique<SimPlatform>(options->Scenario);
    // Writes are not kept in memory, where a long run would pile them up; the log has them.
    platform->RecordWrites(false);
    if (!options->WriteLog.empty()) platform->SetWriteObserver(WriteLogger(options->WriteLog));
    if (options->FailWrite > 0) {
      platform->FailCall(SimOp::Write, ErrorCodes::DeviceNotConnected, options->FailWrite);
    }
    if (options->FailWriteStatus > 0) {
      platform->CompleteWriteWith(GattCommunicationStatus::Unreachable, options->FailWriteStatus);
    }
    TheSimPlatform.store(platform.get());
    return platform;
  };
  int bridgeArgc = static_cast<int>(split.BridgeArguments.size()) - 1;
  return quorvane::RunBridge(bridgeArgc, split.BridgeArguments.data(), makePlatform);
}
