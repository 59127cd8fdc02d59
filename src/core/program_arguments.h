#pragma once

#include <string>
#include <vector>

namespace quorvane {

// The program's arguments after its own name, as UTF-8. On Windows they are read again from the
// wide command line: the narrow argv there is in the system's ANSI code page, where a gadget
// name such as "Café" is not the bytes a gadget advertises and characters outside the code page
// are lost. argc and argv are what main was given (Windows falls back to them if the wide
// command line cannot be read).
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace quorvane
