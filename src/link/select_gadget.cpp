#include "link/select_gadget.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "console/printable.h"
#include "link/selection_prompt.h"

namespace quorvane::ble {

namespace {

constexpr std::chrono::seconds ScanWindow{3};

bool AdvertisesUartService(const AdvertisementReceivedEventArgs& args) {
  // Every entry is looked at; one equal UUID (all 128 bits) is enough.
  bool found = false;
  for (const Uuid& uuid : args.ServiceUuids) found = found || uuid == UartServiceUuid;
  return found;
}

// Ends the scan's hold on its list on every way out of the scan: after this, a delivery that
// still arrives finds the context closed and leaves the list alone.
class ScanGuard {
 public:
  explicit ScanGuard(std::shared_ptr<ScanContext> scan) : scan_(std::move(scan)) {}
  ~ScanGuard() { Close(); }
  ScanGuard(const ScanGuard&) = delete;
  ScanGuard& operator=(const ScanGuard&) = delete;

  // Closes the context and takes its list.
  CandidateList Close() {
    std::lock_guard lock(scan_->CandidateLock);
    scan_->Open = false;
    return std::move(scan_->Candidates);
  }

 private:
  std::shared_ptr<ScanContext> scan_;
};

// Collects the qualifying gadgets for the length of the scan window.
CandidateList Scan(LinkContext& link, std::shared_ptr<BluetoothLEAdvertisementWatcher>& watcher) {
  auto scan = std::make_shared<ScanContext>(link.State.GadgetNameFilter, link.UserConsole);
  ScanGuard guard(scan);

  watcher = link.Ble.CreateAdvertisementWatcher();
  // Active scanning asks the gadgets for their scan responses, where many carry their name.
  watcher->SetScanningMode(BluetoothLEScanningMode::Active);
  EventRegistration received = watcher->AddReceived(
      [scan](const AdvertisementReceivedEventArgs& args) { OnAdvertisementReceived(*scan, args); });
  watcher->Start();
  // A stop request ends the window early; the attempt then ends with what was seen unused.
  link.TimeSource.SleepFor(ScanWindow, link.Stop);
  watcher->Stop();

  CandidateList candidates = guard.Close();
  try {
    received.Remove();
  } catch (const PlatformError&) {
    // The closed context already keeps late deliveries out.
  }
  if (link.Stop.stop_requested()) candidates.clear();
  return candidates;
}

std::string DiscoveredLine(const GadgetCandidate& c) {
  return "  -> Discovered: " + CandidateDisplayName(c) + " [0x" + AddressHex(c.Address) +
         "] (RSSI: " + std::to_string(c.Rssi) + " dBm)\n";
}

// Whether the platform knows the gadget as paired with this machine; false when it has no device
// for the address or cannot tell. The probe device is closed again either way.
bool IsAlreadyPaired(Platform& ble, uint64_t address) {
  std::shared_ptr<BluetoothLEDevice> probe;
  bool paired = false;
  try {
    probe = ble.FromBluetoothAddressAsync(address);
    if (probe) paired = probe->IsPaired();
  } catch (const PlatformError&) {
    paired = false;
  }
  if (probe) {
    try {
      probe->Close();
    } catch (const PlatformError&) {
      // Only a probe: dropping it is enough.
    }
  }
  return paired;
}

}  // namespace

bool NameMatches(std::string_view localName, std::string_view nameFilter) {
  return !localName.empty() && localName.find(nameFilter) != std::string_view::npos;
}

std::string CandidateDisplayName(const GadgetCandidate& candidate) {
  return candidate.Name.empty() ? std::string("(Unnamed)") : PrintableText(candidate.Name);
}

std::string AddressHex(uint64_t address) {
  char digits[16];
  auto result = std::to_chars(digits, digits + sizeof digits, address, 16);
  return std::string(digits, result.ptr);
}

void OnAdvertisementReceived(ScanContext& scan, const AdvertisementReceivedEventArgs& args) {
  const std::string& name = args.LocalName;
  bool nameMatches = NameMatches(name, scan.NameFilter);
  bool serviceMatches = AdvertisesUartService(args);
  if (!nameMatches && !serviceMatches) return;

  std::lock_guard lock(scan.CandidateLock);
  if (!scan.Open) return;
  uint64_t address = args.BluetoothAddress;
  int16_t rssi = args.RawSignalStrengthInDBm;
  auto known = std::find_if(scan.Candidates.begin(), scan.Candidates.end(),
                            [&](const GadgetCandidate& c) { return c.Address == address; });
  if (known != scan.Candidates.end()) {
    if (rssi > known->Rssi) known->Rssi = rssi;
    if (known->Name.empty() && !name.empty()) known->Name = name;
    return;
  }
  scan.Candidates.push_back({address, name, rssi});
  // Under the lock, so that discovery lines of concurrent deliveries never interleave.
  scan.UserConsole.Out(DiscoveredLine(scan.Candidates.back()));
}

bool SelectGadget(LinkContext& link, std::shared_ptr<BluetoothLEDevice>& device,
                  std::string& chosenName,
                  std::shared_ptr<BluetoothLEAdvertisementWatcher>& watcher) {
  link.UserConsole.Out("\n[*] Scanning BLE for \"" + PrintableText(link.State.GadgetNameFilter) +
                       "\" or UUID 6E400001 (3 seconds)...\n");
  CandidateList candidates = Scan(link, watcher);
  if (candidates.empty()) return false;

  const GadgetCandidate* chosen = nullptr;
  // A gadget already paired with this machine wins at once: the first one in order of sighting.
  for (const GadgetCandidate& candidate : candidates) {
    if (IsAlreadyPaired(link.Ble, candidate.Address)) {
      link.UserConsole.Out(
          "[*] Connecting to already-paired device: " + CandidateDisplayName(candidate) + " [0x" +
          AddressHex(candidate.Address) + "]\n");
      chosen = &candidate;
      break;
    }
  }

  if (!chosen && candidates.size() == 1) {
    const GadgetCandidate& only = candidates.front();
    link.UserConsole.Out("[*] Found 1 unpaired gadget: " + CandidateDisplayName(only) + " [0x" +
                         AddressHex(only.Address) + "] (RSSI: " + std::to_string(only.Rssi) +
                         " dBm)\n");
    chosen = &only;
  }

  if (!chosen) {
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const GadgetCandidate& a, const GadgetCandidate& b) { return a.Rssi > b.Rssi; });
    std::optional<size_t> index = PromptForCandidate(link, candidates);
    if (!index) return false;  // the user asked for a rescan
    chosen = &candidates[*index];
  }

  uint64_t chosenAddress = chosen->Address;
  chosenName = chosen->Name;

  device = link.Ble.FromBluetoothAddressAsync(chosenAddress);
  if (!device) {
    link.UserConsole.Err("[!] Failed to instantiate BluetoothLEDevice.\n");
    return false;
  }
  if (chosenName.empty()) chosenName = device->Name();
  return true;
}

}  // namespace quorvane::ble
