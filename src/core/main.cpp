/*
 * Passes RunBridge a factory for the platform and returns its exit code.
 */
#include "ble/platform_factory.h"
#include "core/process_entry.h"

int main(int argc, char** argv) {
  return quorvane::RunBridge(argc, argv, [] { return quorvane::ble::CreatePlatform(); });
}
