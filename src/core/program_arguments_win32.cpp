/*
 * Builds the list from the wide command line, or from argv when splitting that fails.
 */
#include <windows.h>

#include "core/program_arguments.h"
// shellapi.h needs windows.h before it.
#include <shellapi.h>

#include "core/wide_text.h"

namespace quorvane {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    if (argc <= 1) return {};
    return {argv + 1, argv + argc};
  }
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(Utf8FromWide(wide[i]));
  // One block holds the array and its strings, so one call frees both.
  LocalFree(wide);
  return args;
}

}  // namespace quorvane
