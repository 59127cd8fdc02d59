#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"

namespace quorvane {

// Writes "version.rc" and "quorvane_relay.ico" into the current directory. Returns the exit
// code: 0 when both were written, 1 when a file could not be opened or written.
int GenerateVersionResource(Console& console);

// The same for any version text and directory: prints the version line, writes the resource
// script, then the icon. A file that cannot be opened ends the run with 1 and no message; a
// write that fails after a successful open is not reported (the result stays 0).
int WriteVersionResource(Console& console, const std::filesystem::path& directory,
                         std::string_view versionText);

// The four numbers of a VERSIONINFO block. The text is read as "major.minor.build.revision";
// numbers it does not supply keep these starting values.
struct VersionNumbers {
  int Major = 1;
  int Minor = 0;
  int Build = 0;
  int Revision = 0;

  friend bool operator==(const VersionNumbers&, const VersionNumbers&) = default;
};
VersionNumbers ParseVersionNumbers(std::string_view versionText);

// The resource script: the icon reference and the version block, lines ending in "\n".
std::string VersionResourceScript(std::string_view versionText, const VersionNumbers& numbers);

// One pixel of the 32x32 icon, x and y from the top left, as blue, green, red, alpha.
std::array<uint8_t, 4> IconPixel(int x, int y);

// The whole icon file: directory, bitmap header, pixels bottom row first, transparency mask.
std::vector<uint8_t> IconFile();

}  // namespace quorvane
