#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "link/link_context.h"

namespace quorvane::ble {

// One gadget seen during the scan.
struct GadgetCandidate {
  uint64_t Address = 0;  // 48-bit address in the low bits; unique within a CandidateList
  std::string Name;      // UTF-8 local name as advertised; empty while none has qualified
  int16_t Rssi = 0;      // strongest signal seen during the scan, dBm
};

// The gadgets of one scan, in the order they were first seen.
using CandidateList = std::vector<GadgetCandidate>;

// Whether an advertised local name qualifies: it is not empty and holds the filter as a
// contiguous, case-sensitive run of bytes (on valid UTF-8 that is a run of whole characters).
// An empty filter matches every non-empty name.
bool NameMatches(std::string_view localName, std::string_view nameFilter);

// A gadget's name as every console line shows it: made printable, or "(Unnamed)" when empty.
std::string CandidateDisplayName(const GadgetCandidate& candidate);

// The address as lower-case hexadecimal digits without leading zeros (the "0x" is the caller's).
std::string AddressHex(uint64_t address);

// What the advertisement handler shares with its scan. Shared ownership keeps it valid for a
// delivery that comes late; Open (false once the scan has ended) keeps such a delivery away
// from the list.
struct ScanContext {
  ScanContext(std::string nameFilter, Console& console)
      : NameFilter(std::move(nameFilter)), UserConsole(console) {}

  std::mutex CandidateLock;
  CandidateList Candidates;  // guarded by CandidateLock
  bool Open = true;          // guarded by CandidateLock
  const std::string NameFilter;
  Console& UserConsole;  // not owned: lives for the whole process
};

// Platform callback threads: records one advertisement or scan response that qualifies by name
// or by the UART service UUID, and announces each gadget the first time it qualifies.
void OnAdvertisementReceived(ScanContext& scan, const AdvertisementReceivedEventArgs& args);

// Second phase of a connection attempt, on the link supervisor's thread: scans for 3 seconds
// for gadgets that match the state's GadgetNameFilter or advertise the UART service, picks one (an
// already-paired one first, else the only one, else the user's choice) and puts its device into
// `device`, its name into `chosenName`. `watcher` receives the scan's watcher, for the caller to
// hold until the attempt ends. Returns false when the attempt ends here (nothing found, the user
// asked for a rescan, no device for the chosen address).
bool SelectGadget(LinkContext& link, std::shared_ptr<BluetoothLEDevice>& device,
                  std::string& chosenName,
                  std::shared_ptr<BluetoothLEAdvertisementWatcher>& watcher);

}  // namespace quorvane::ble
