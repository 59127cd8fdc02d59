// quorvane_relay_sim: the bridge, with the same command line, on the simulated Bluetooth
// platform. The --sim-... options (see --sim-help) choose the simulated world and are taken
// out before the bridge sees the arguments. SIGUSR1 drops every gadget's link (not on Windows).
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "app/process_entry.h"
#include "app/sim/sim_options.h"
#include "app/sim/sim_process.h"
#include "ble/forwarding_platform.h"
#include "ble/sim/sim_platform.h"
#include "core/clock.h"
#include "core/hex_text.h"
#include "core/process_settings.h"
#include "core/program_arguments.h"

namespace {

using namespace quorvane::ble;
using namespace quorvane::ble::sim;

quorvane::Clock::Duration Seconds(double s) {
  return std::chrono::duration_cast<quorvane::Clock::Duration>(std::chrono::duration<double>(s));
}

// The simulated platform with the link drops the options ask for: a timer thread, and SIGUSR1
// taken on a thread of its own. Both threads are owned here and end before the simulated
// platform goes away.
class DroppingSimPlatform final : public ForwardingPlatform {
 public:
  DroppingSimPlatform(std::unique_ptr<SimPlatform> sim, const SimOptions& options)
      : ForwardingPlatform(*sim),
        sim_(std::move(sim)),
        options_(options),
        signal_([this] { DropEveryLink(); }) {
    if (options.DropAfterSeconds || options.DropEverySeconds) {
      timer_ = std::jthread([this](std::stop_token stop) { RunDropTimer(stop); });
    }
  }

  ~DroppingSimPlatform() override { timer_ = {}; }  // requests the timer's stop and joins it

 private:
  void DropEveryLink() {
    for (const SimGadget& gadget : options_.Scenario.Gadgets) {
      if (sim_->IsConnected(gadget.Name)) sim_->SimulateLinkLoss(gadget.Name);
    }
  }

  void RunDropTimer(std::stop_token stop) {
    quorvane::Clock& clock = quorvane::SystemClock();
    if (options_.DropAfterSeconds) {
      if (!clock.SleepFor(Seconds(*options_.DropAfterSeconds), stop)) return;
      DropEveryLink();
    }
    while (options_.DropEverySeconds) {
      if (!clock.SleepFor(Seconds(*options_.DropEverySeconds), stop)) return;
      DropEveryLink();
    }
  }

  // Destroyed in reverse: the timer and the signal thread end before the platform goes.
  std::unique_ptr<SimPlatform> sim_;
  const SimOptions& options_;  // not owned: main's, outlives the bridge
  LinkDropSignal signal_;
  std::jthread timer_;
};

// One line per write a gadget receives, appended whole with one write.
std::function<void(const SimWrite&)> WriteLogger(const AppendLog& log) {
  return [&log](const SimWrite& write) {
    if (!write.Delivered()) return;
    std::string line = write.Gadget;
    line += write.Option == GattWriteOption::WriteWithResponse ? "\twith\t" : "\twithout\t";
    quorvane::AppendHex(line, write.Bytes, quorvane::HexCase::Lower, ' ');
    line += '\n';
    log.Append(line);
  };
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::OpenMissingStandardStreams();
  SplitArguments split = SplitSimArguments(quorvane::ProgramArguments(argc, argv));
  std::string error;
  std::optional<SimOptions> parsed = ParseSimOptions(split.SimArguments, error);
  if (!parsed) {
    std::fprintf(stderr, "[!] %s\n", error.c_str());
    return 1;
  }
  const SimOptions& options = *parsed;
  if (options.ShowHelp) {
    std::fputs(SimHelpText().c_str(), stdout);
    return 0;
  }

  // Before any thread exists: SIGUSR1 is left to the platform's own thread.
  BlockLinkDropSignal();

  // Opened before the bridge starts, so a bad path ends the program before any thread runs.
  std::optional<AppendLog> writeLog;
  if (!options.WriteLog.empty()) {
    writeLog.emplace(options.WriteLog);
    if (!writeLog->IsOpen()) return 1;
  }

  auto makePlatform = [&options, &writeLog]() -> std::unique_ptr<Platform> {
    auto platform = std::make_unique<SimPlatform>(options.Scenario);
    // Writes are not kept in memory, where a long run would pile them up; the log has them.
    platform->RecordWrites(false);
    if (writeLog) platform->SetWriteObserver(WriteLogger(*writeLog));
    if (options.FailWrite > 0) {
      platform->FailCall(SimOp::Write, ErrorCodes::DeviceNotConnected, options.FailWrite);
    }
    if (options.FailWriteStatus > 0) {
      platform->CompleteWriteWith(GattCommunicationStatus::Unreachable, options.FailWriteStatus);
    }
    return std::make_unique<DroppingSimPlatform>(std::move(platform), options);
  };
  return quorvane::RunBridge(
      {"quorvane_relay_sim",
       "The bridge on a simulated Bluetooth platform; --sim-help lists the --sim-... options.\n"},
      split.BridgeArguments, makePlatform);
}
