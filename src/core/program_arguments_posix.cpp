/*
 * Copies argv[1] onwards byte for byte; argc 0 gives none.
 */
#include "core/program_arguments.h"

namespace quorvane {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return {argv + 1, argv + argc};
}

}  // namespace quorvane
