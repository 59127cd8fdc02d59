/*
 * Runs the bridge on the platform from CreatePlatform and exits with its result.
 */
#include "app/process_entry.h"
#include "ble/platform_factory.h"
#include "core/process_settings.h"
#include "core/program_arguments.h"

// Standard streams come first, before anything can print.
int main(int argc, char** argv) {
  quorvane::OpenMissingStandardStreams();
  return quorvane::RunBridge({"quorvane_relay", ""}, quorvane::ProgramArguments(argc, argv),
                             [] { return quorvane::ble::CreatePlatform(); });
}
