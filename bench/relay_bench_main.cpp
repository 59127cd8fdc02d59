// quorvane_relay_bench: measures the bridge's relay end to end, as a client sees it, on the
// simulated echo gadget (quorvane_relay_sim), next to socat relaying the same stream to an echo.
//
// (a) No link delay: a client pushes a stream and reads the echo back; throughput and the
//     relay's CPU time per MiB, for the bridge and for socat, in interleaved runs.
// (b) The link model (ATT MTU 247, one connection event every 7.5 ms, 4 packets per event):
//     the throughput as a fraction of the model's limit (with full packets, and for the
//     packets actually sent), and the time of a 20-byte request and its echo.
//
// Run it inside a private network namespace (scripts/bench.sh does): the bridge broadcasts UDP.
#include <net/if.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_process.h"
#include "bench_stats.h"
#include "relay_client.h"

namespace quorvane::bench {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The link model of (b), as given to quorvane_relay_sim.
constexpr int ModelIntervalMicros = 7500;
constexpr int ModelPacketsPerEvent = 4;
constexpr int ModelMtu = 247;               // the echo gadget's ATT MTU
constexpr int ModelPayload = ModelMtu - 3;  // the ATT header takes 3 bytes of each PDU
constexpr double MiB = 1024.0 * 1024.0;

constexpr uint16_t BridgePort = 2000;
constexpr uint16_t PacedBridgePort = 2001;
constexpr uint16_t SocatPort = 2100;

struct Settings {
  int Runs = 5;        // (a): interleaved rounds, each one run of every relay
  int StreamMiB = 16;  // (a): bytes echoed per run
  int PacedRuns = 3;   // (b): throughput runs under the link model
  int PacedKiB = 256;  //      bytes echoed per run
  int Samples = 1000;  // (b): requests per relay
  std::string RelaySim = QUORVANE_RELAY_SIM_PATH;
  std::string Socat = "socat";
};

void Usage() {
  std::fputs(
      "Usage: quorvane_relay_bench [--runs=N] [--mib=N] [--paced-runs=N] [--paced-kib=N]\n"
      "                            [--samples=N] [--quick] [--relay-sim=PATH] [--socat=PATH]\n"
      "Run inside a private network namespace (scripts/bench.sh does).\n",
      stderr);
}

std::optional<Settings> ParseArguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') {
        return std::nullopt;
      }
      return std::string(arg.substr(name.size() + 1));
    };
    auto number = [&](std::string_view name, int& out) {
      auto text = value(name);
      if (!text) return false;
      out = std::atoi(text->c_str());
      if (out <= 0) throw std::invalid_argument(std::string(arg) + ": expected a positive number");
      return true;
    };
    if (arg == "--quick") {
      settings.Runs = 1;
      settings.StreamMiB = 2;
      settings.PacedRuns = 1;
      settings.PacedKiB = 32;
      settings.Samples = 50;
    } else if (number("--runs", settings.Runs) || number("--mib", settings.StreamMiB) ||
               number("--paced-runs", settings.PacedRuns) ||
               number("--paced-kib", settings.PacedKiB) || number("--samples", settings.Samples)) {
    } else if (auto path = value("--relay-sim")) {
      settings.RelaySim = *path;
    } else if (auto path = value("--socat")) {
      settings.Socat = *path;
    } else {
      return std::nullopt;
    }
  }
  return settings;
}

// True when loopback is the only network interface, as in a fresh network namespace.
bool OnlyLoopback() {
  struct if_nameindex* list = ::if_nameindex();
  if (!list) return false;
  bool onlyLo = true;
  for (struct if_nameindex* entry = list; entry->if_index != 0; ++entry) {
    if (std::string_view(entry->if_name) != "lo") onlyLo = false;
  }
  ::if_freenameindex(list);
  return onlyLo;
}

size_t CountLines(const std::string& path) {
  std::ifstream in(path);
  return static_cast<size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// One relay under test: how to reach it and whose CPU time to count.
struct Relay {
  std::string Name;
  // Starts a fresh relay for one connection (socat serves one), or nullptr for a relay that
  // runs throughout (the bridge).
  std::function<std::unique_ptr<BenchProcess>()> StartForRun;
  BenchProcess* Running = nullptr;
  uint16_t Port = 0;
};

struct StreamRun {
  double MiBPerSecond = 0;
  double CpuMsPerMiB = 0;
};

// One connection pushing bytes through the relay and reading the echo back.
StreamRun MeasureStream(Relay& relay, uint64_t bytes) {
  std::unique_ptr<BenchProcess> own;
  if (relay.StartForRun) own = relay.StartForRun();
  BenchProcess& process = own ? *own : *relay.Running;
  int fd = ConnectLoopback(relay.Port, milliseconds(5000));
  if (fd < 0) throw std::runtime_error(relay.Name + ": cannot connect; log: " + process.LogPath());
  double cpuBefore = process.CpuSeconds();
  StreamResult result = PushAndEcho(fd, bytes, milliseconds(10000));
  double cpuAfter = process.CpuSeconds();
  ::close(fd);
  if (!result.Error.empty()) {
    throw std::runtime_error(relay.Name + ": " + result.Error + "; log: " + process.LogPath());
  }
  double mib = static_cast<double>(bytes) / MiB;
  return {mib / result.Seconds, (cpuAfter - cpuBefore) * 1000.0 / mib};
}

constexpr int RequestSize = 20;
constexpr size_t LatencyBlock = 200;

// The median of the 99th percentiles of consecutive blocks of LatencyBlock samples: a burst of
// load on the machine spoils one block, not the figure.
double MedianOfBlockP99(const std::vector<double>& micros) {
  std::vector<double> blocks;
  for (size_t at = 0; at + LatencyBlock <= micros.size(); at += LatencyBlock) {
    blocks.push_back(Percentile({micros.begin() + static_cast<std::ptrdiff_t>(at),
                                 micros.begin() + static_cast<std::ptrdiff_t>(at + LatencyBlock)},
                                99));
  }
  return blocks.empty() ? Percentile(micros, 99) : Median(blocks);
}

// Times requests and their echoes on every relay, interleaved, and prints one row per relay,
// with the scheduler's account of the relay's threads per request: time on a CPU, and time
// ready to run but waiting for a CPU behind other programs.
void MeasureLatency(const std::vector<Relay>& relays, int samples) {
  std::vector<double> medians;
  std::vector<double> p99s;
  std::vector<std::unique_ptr<BenchProcess>> own;
  std::vector<BenchProcess*> processes;
  std::vector<int> fds;
  for (const Relay& relay : relays) {
    if (relay.StartForRun) own.push_back(relay.StartForRun());
    processes.push_back(relay.StartForRun ? own.back().get() : relay.Running);
    int fd = ConnectLoopback(relay.Port, milliseconds(5000));
    if (fd < 0) throw std::runtime_error(relay.Name + ": cannot connect");
    fds.push_back(fd);
  }
  std::vector<SchedTimes> before;
  for (BenchProcess* process : processes) before.push_back(process->Sched());
  // A request on each connection every 3 pauses: more than one connection interval, so each
  // request finds the modelled link idle; and never the 2500 ms of silence that would bring a
  // keepalive byte.
  RoundTripResult trips = RoundTrips(fds, RequestSize, samples, microseconds(3000),
                                     microseconds(4000), milliseconds(2000));
  if (!trips.Error.empty()) throw std::runtime_error("round trips: " + trips.Error);
  std::printf("  %-32s %7s %7s %10s %7s %9s %9s\n", "relay", "median", "p99", "p99 blocks", "max",
              "CPU/req", "wait/req");
  for (size_t i = 0; i < relays.size(); ++i) {
    const std::vector<double>& micros = trips.Micros[i];
    SchedTimes after = processes[i]->Sched();
    double perRequest = 1e6 / static_cast<double>(micros.size());
    std::printf("  %-32s %7.0f %7.0f %10.0f %7.0f %9.0f %9.0f\n", relays[i].Name.c_str(),
                Median(micros), Percentile(micros, 99), MedianOfBlockP99(micros),
                Percentile(micros, 100), (after.Running - before[i].Running) * perRequest,
                (after.Waiting - before[i].Waiting) * perRequest);
    medians.push_back(Median(micros));
    p99s.push_back(Percentile(micros, 99));
  }
  // The last relay is the reference (socat); the same run, interleaved request by request.
  const size_t reference = relays.size() - 1;
  for (size_t i = 0; i < reference; ++i) {
    const double p50Ratio = medians[i] / medians[reference];
    const double p99Ratio = p99s[i] / p99s[reference];
    std::printf(
        "  %-32s vs %s: median x%.2f (target <= x1.2: %s), p99 x%.2f (target <= x1.5: "
        "%s)\n",
        relays[i].Name.c_str(), relays[reference].Name.c_str(), p50Ratio,
        p50Ratio <= 1.2 ? "met" : "NOT met", p99Ratio, p99Ratio <= 1.5 ? "met" : "NOT met");
  }
  for (int fd : fds) ::close(fd);
  std::fflush(stdout);
}

std::string Join(const std::vector<double>& values, const char* format) {
  std::string text;
  char item[32];
  for (double v : values) {
    std::snprintf(item, sizeof item, format, v);
    if (!text.empty()) text += ' ';
    text += item;
  }
  return text;
}

// Runs everything, with the programs' logs in dir.
void Run(const Settings& settings, const std::string& dir) {
  const std::string pacedWrites = dir + "/paced-writes.log";
  std::printf("Quorvane relay benchmark\n");
  std::fflush(stdout);

  // Both bridges scan for their gadget at once; each is ready once its link is up.
  BenchProcess bridge({settings.RelaySim, "Quorvane", std::to_string(BridgePort)},
                      dir + "/bridge.log");
  BenchProcess pacedBridge({settings.RelaySim, "Quorvane", std::to_string(PacedBridgePort),
                            "--sim-link-timing=" + std::to_string(ModelIntervalMicros) + "," +
                                std::to_string(ModelPacketsPerEvent),
                            "--sim-write-log=" + pacedWrites},
                           dir + "/paced-bridge.log");
  for (BenchProcess* process : {&bridge, &pacedBridge}) {
    if (!process->WaitForLog("[+] BLE Encrypted & Ready", milliseconds(20000))) {
      throw std::runtime_error("the bridge did not link to the simulated gadget; log: " +
                               process->LogPath());
    }
  }

  int socatRuns = 0;
  auto socat = [&](int block) {
    return [&settings, &dir, &socatRuns, block] {
      auto process = std::make_unique<BenchProcess>(
          std::vector<std::string>{settings.Socat, "-b", std::to_string(block),
                                   "TCP-LISTEN:" + std::to_string(SocatPort) + ",reuseaddr,nodelay",
                                   "PIPE"},
          dir + "/socat-" + std::to_string(++socatRuns) + ".log");
      return process;
    };
  };
  std::vector<Relay> relays = {
      {"quorvane_relay_sim", nullptr, &bridge, BridgePort},
      {"socat -b 512", socat(512), nullptr, SocatPort},
      {"socat -b 8192", socat(8192), nullptr, SocatPort},
  };

  // (a) No link delay.
  const uint64_t streamBytes = static_cast<uint64_t>(settings.StreamMiB) * 1024 * 1024;
  for (Relay& relay : relays) MeasureStream(relay, std::min<uint64_t>(streamBytes, 2 << 20));
  std::vector<std::vector<StreamRun>> runs(relays.size());
  for (int round = 0; round < settings.Runs; ++round) {
    // The order turns each round, so that no relay always runs first or last.
    for (size_t k = 0; k < relays.size(); ++k) {
      size_t i = (k + static_cast<size_t>(round)) % relays.size();
      runs[i].push_back(MeasureStream(relays[i], streamBytes));
    }
  }
  std::printf("\n(a) No link delay: %d MiB echoed per run, %d interleaved rounds\n",
              settings.StreamMiB, settings.Runs);
  std::printf("  %-20s %10s %12s   %s\n", "relay", "MiB/s", "CPU ms/MiB",
              "each round: MiB/s, CPU ms/MiB");
  for (size_t i = 0; i < relays.size(); ++i) {
    std::vector<double> speeds;
    std::vector<double> cpus;
    for (const StreamRun& run : runs[i]) {
      speeds.push_back(run.MiBPerSecond);
      cpus.push_back(run.CpuMsPerMiB);
    }
    std::printf("  %-20s %10.1f %12.2f   %s | %s\n", relays[i].Name.c_str(), Median(speeds),
                Median(cpus), Join(speeds, "%.1f").c_str(), Join(cpus, "%.1f").c_str());
  }
  // The ratios are taken round by round: the relays of one round ran within seconds of each
  // other, under the same load, so the ratio holds where the absolute figures swing.
  for (size_t i = 1; i < relays.size(); ++i) {
    std::vector<double> speedRatios;
    std::vector<double> cpuRatios;
    for (size_t r = 0; r < runs[0].size(); ++r) {
      speedRatios.push_back(runs[0][r].MiBPerSecond / runs[i][r].MiBPerSecond);
      cpuRatios.push_back(runs[0][r].CpuMsPerMiB / runs[i][r].CpuMsPerMiB);
    }
    auto [speedLow, speedHigh] = std::minmax_element(speedRatios.begin(), speedRatios.end());
    auto [cpuLow, cpuHigh] = std::minmax_element(cpuRatios.begin(), cpuRatios.end());
    std::printf("  quorvane vs %s, each round:\n", relays[i].Name.c_str());
    std::printf("    throughput  x%s (median x%.2f, range x%.2f-x%.2f)\n",
                Join(speedRatios, "%.2f").c_str(), Median(speedRatios), *speedLow, *speedHigh);
    std::printf("    CPU per MiB x%s (median x%.2f, range x%.2f-x%.2f)\n",
                Join(cpuRatios, "%.2f").c_str(), Median(cpuRatios), *cpuLow, *cpuHigh);
    if (i == 1) {
      std::printf("    target in every round: throughput >= x2: %s; CPU per MiB <= x0.5: %s\n",
                  *speedLow >= 2 ? "met" : "NOT met", *cpuHigh <= 0.5 ? "met" : "NOT met");
    }
  }
  std::fflush(stdout);

  // (b) The link model: throughput.
  Relay paced{"quorvane_relay_sim (link model)", nullptr, &pacedBridge, PacedBridgePort};
  const double interval = ModelIntervalMicros / 1e6;
  const uint64_t pacedBytes = static_cast<uint64_t>(settings.PacedKiB) * 1024;
  std::vector<double> pacedSpeeds;
  std::vector<double> packetFractions;
  std::vector<double> writesPerBlock;
  std::vector<double> pacedCpuShare;
  for (int run = 0; run < settings.PacedRuns; ++run) {
    size_t writesBefore = CountLines(pacedWrites);
    StreamRun result = MeasureStream(paced, pacedBytes);
    double seconds = static_cast<double>(pacedBytes) / MiB / result.MiBPerSecond;
    // Every write fits one packet (at most MTU - 3 bytes) and comes back as one notification,
    // since the gadget echoes in pieces of MTU - 3: two packets per write. The model needs at
    // least this long for them: the first event starts with the first packet, the last packet
    // goes at the start of the last event.
    double writes = static_cast<double>(CountLines(pacedWrites) - writesBefore);
    double events = std::ceil(2 * writes / ModelPacketsPerEvent);
    packetFractions.push_back((events - 1) * interval / seconds);
    pacedSpeeds.push_back(static_cast<double>(pacedBytes) / 1000.0 / seconds);
    writesPerBlock.push_back(writes / (static_cast<double>(pacedBytes) / 512));
    pacedCpuShare.push_back(result.CpuMsPerMiB * result.MiBPerSecond / 1000.0);
  }
  // With every packet full, both directions sharing the events.
  const double fullPacketLimit = ModelPacketsPerEvent * ModelPayload / interval / 2 / 1000.0;
  std::printf(
      "\n(b) Link model: ATT MTU %d, one connection event every %.1f ms, %d packets per event\n",
      ModelMtu, interval * 1000, ModelPacketsPerEvent);
  std::printf("  echoed: %.1f kB/s, median of %d runs of %d KiB (%s)\n", Median(pacedSpeeds),
              settings.PacedRuns, settings.PacedKiB, Join(pacedSpeeds, "%.1f").c_str());
  std::printf(
      "  fraction of the model's limit with full packets (%.1f kB/s): %.3f "
      "(target >= 0.95)\n",
      fullPacketLimit, Median(pacedSpeeds) / fullPacketLimit);
  std::printf("  fraction of the model's limit for the packets actually sent: %.3f (%s)\n",
              Median(packetFractions), Join(packetFractions, "%.3f").c_str());
  std::printf("  writes to the gadget per 512 bytes from the client: %.2f\n",
              Median(writesPerBlock));
  std::printf("  the bridge's CPU time: %.2f%% of one core\n", 100 * Median(pacedCpuShare));
  std::fflush(stdout);

  // (b) The link model: request and response. On an idle modelled link the request and its echo
  // both go out in the connection event that starts at once, so the model adds no delay: all of the
  // time measured on the link model's row is the relay's, with the client's own loopback round trip
  // (socat's row).
  std::vector<Relay> latencyRelays = {paced, relays[0], relays[1]};
  std::printf(
      "\n  %d-byte request and its echo, %d per relay, interleaved, 3-4 ms apart, in "
      "microseconds\n  (the link model adds no delay here; target < 1000 at p99 for the link "
      "model's row;\n  p99 blocks: median of the p99 of each %zu requests; CPU/req and "
      "wait/req: the relay's threads\n  on a CPU, and ready but waiting for one, per "
      "request):\n",
      RequestSize, settings.Samples, LatencyBlock);
  MeasureLatency(latencyRelays, settings.Samples);
}

}  // namespace
}  // namespace quorvane::bench

int main(int argc, char** argv) {
  using namespace quorvane::bench;
  std::optional<Settings> settings;
  try {
    settings = ParseArguments(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[!] %s\n", error.what());
    return 2;
  }
  if (!settings) {
    Usage();
    return 2;
  }
  if (!OnlyLoopback()) {
    std::fputs(
        "[!] Network interfaces other than loopback are present. Run the benchmark inside a "
        "private network namespace (scripts/bench.sh does): the bridge broadcasts UDP.\n",
        stderr);
    return 2;
  }
  char dirTemplate[] = "/tmp/quorvane-bench.XXXXXX";
  if (!::mkdtemp(dirTemplate)) {
    std::perror("[!] Cannot make a directory for the logs in /tmp");
    return 1;
  }
  try {
    Run(*settings, dirTemplate);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[!] %s\n[!] The programs' logs are kept in %s\n", error.what(),
                 dirTemplate);
    return 1;
  }
  std::filesystem::remove_all(dirTemplate);
  return 0;
}
