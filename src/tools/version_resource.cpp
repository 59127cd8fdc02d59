#include "tools/version_resource.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/version.h"

namespace quorvane {
namespace {

constexpr int IconSide = 32;
constexpr uint32_t PixelBytes = IconSide * IconSide * 4;  // 4096
constexpr uint32_t MaskBytes = IconSide * IconSide / 8;   // 128: one bit per pixel
constexpr uint32_t BitmapHeaderBytes = 40;
constexpr uint32_t ImageOffset = 6 + 16;  // after the icon directory and its one entry

void PutLe16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void PutLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The light stroke drawn over the disc: a stem, two diagonals crossing it, and two short strokes
// from the stem's ends.
bool OnRune(int x, int y) {
  if (x == 15 && y >= 6 && y <= 25) return true;
  if (std::abs(x - y) <= 1 && y >= 9 && y <= 21) return true;
  if (std::abs(x + y - 30) <= 1 && y >= 9 && y <= 21) return true;
  return x >= 15 && x <= 21 && (std::abs(x - y - 9) <= 1 || std::abs(x + y - 40) <= 1);
}

// Opens path ("w": text, with the system's line ends; "wb": binary) and writes bytes; false
// when the file could not be opened or not all of it was written (a full disk must not pass
// for a finished file). The path goes to the system as it is, wide on Windows.
bool WriteFile(const std::filesystem::path& path, const char* mode, const void* bytes,
               size_t size) {
  std::ios::openmode openMode = std::ios::out | std::ios::trunc;
  if (std::string_view(mode).find('b') != std::string_view::npos) openMode |= std::ios::binary;
  std::ofstream file(path, openMode);
  if (!file.is_open()) return false;
  file.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  file.close();
  return !file.fail();
}

// "1,6,0,0" or "1.6.0.0": the four numbers in decimal with the given separator.
std::string JoinNumbers(const VersionNumbers& n, char separator) {
  return std::to_string(n.Major) + separator + std::to_string(n.Minor) + separator +
         std::to_string(n.Build) + separator + std::to_string(n.Revision);
}

}  // namespace

VersionNumbers ParseVersionNumbers(std::string_view text) {
  VersionNumbers numbers;
  int* fields[] = {&numbers.Major, &numbers.Minor, &numbers.Build, &numbers.Revision};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) {
      if (at == end || *at != '.') break;
      ++at;
    }
    // Like a formatted read of a decimal: leading white space, an optional sign, digits.
    while (at != end && std::isspace(static_cast<unsigned char>(*at))) ++at;
    if (at != end && *at == '+') {
      ++at;
      if (at == end || !std::isdigit(static_cast<unsigned char>(*at))) break;
    }
    int value = 0;
    auto [next, error] = std::from_chars(at, end, value);
    if (error != std::errc{}) break;  // no number here, or one too large for an int
    *fields[i] = value;
    at = next;
  }
  return numbers;
}

std::string VersionResourceScript(std::string_view versionText, const VersionNumbers& n) {
  // The script with two placeholders: the numbers joined by commas (@NUMBERS@) and the version
  // text as given (@VERSION@). Each is filled in at one place per value the resource keeps.
  constexpr std::string_view Template = R"(#include <winver.h>
IDI_ICON1 ICON "quorvane_relay.ico"
VS_VERSION_INFO VERSIONINFO
FILEVERSION @NUMBERS@
PRODUCTVERSION @NUMBERS@
FILEFLAGSMASK 0x3fL
FILEFLAGS 0x0L
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
FILESUBTYPE 0x0L
BEGIN
    BLOCK "StringFileInfo"
    BEGIN
        BLOCK "040904b0"
        BEGIN
            VALUE "CompanyName", "Quorvane Zurivorur\0"
            VALUE "FileDescription", "Quorvane BLE-to-TCP Bridge for Telescope Mounts\0"
            VALUE "FileVersion", "@VERSION@\0"
            VALUE "InternalName", "quorvane_relay.exe\0"
            VALUE "OriginalFilename", "quorvane_relay.exe\0"
            VALUE "ProductName", "Quorvane BLE-to-TCP Bridge\0"
            VALUE "ProductVersion", "@VERSION@\0"
        END
    END
    BLOCK "VarFileInfo"
    BEGIN
        VALUE "Translation", 0x409, 1200
    END
END
)";
  constexpr std::string_view NumbersMark = "@NUMBERS@";
  constexpr std::string_view VersionMark = "@VERSION@";
  const std::string numbers = JoinNumbers(n, ',');
  std::string script;
  size_t at = 0;
  for (;;) {
    size_t mark = Template.find('@', at);
    if (mark == std::string_view::npos) break;
    script += Template.substr(at, mark - at);
    if (Template.substr(mark).starts_with(NumbersMark)) {
      script += numbers;
      at = mark + NumbersMark.size();
    } else if (Template.substr(mark).starts_with(VersionMark)) {
      script += versionText;
      at = mark + VersionMark.size();
    } else {
      script += '@';
      at = mark + 1;
    }
  }
  script += Template.substr(at);
  return script;
}

std::array<uint8_t, 4> IconPixel(int x, int y) {
  double dx = x - 15.5;
  double dy = y - 15.5;
  double d = std::sqrt(dx * dx + dy * dy);
  if (d > 15.0) return {0x00, 0x00, 0x00, 0x00};      // transparent ground
  if (OnRune(x, y)) return {0xFF, 0xD7, 0x5A, 0xFF};  // rune
  if (d >= 13.3) return {0xFF, 0x87, 0x2D, 0xFF};     // ring
  return {0x30, 0x16, 0x0C, 0xFF};                    // disc
}

std::vector<uint8_t> IconFile() {
  std::vector<uint8_t> file;
  const uint32_t imageBytes = BitmapHeaderBytes + PixelBytes + MaskBytes;
  // Icon directory and its one entry.
  PutLe16(file, 0);  // reserved
  PutLe16(file, 1);  // type: icon
  PutLe16(file, 1);  // image count
  file.push_back(IconSide);
  file.push_back(IconSide);
  file.push_back(0);  // no palette
  file.push_back(0);  // reserved
  PutLe16(file, 1);   // planes
  PutLe16(file, 32);  // bits per pixel
  PutLe32(file, imageBytes);
  PutLe32(file, ImageOffset);
  // Bitmap information header; the height counts the pixel rows and the mask rows.
  PutLe32(file, BitmapHeaderBytes);
  PutLe32(file, IconSide);
  PutLe32(file, 2 * IconSide);
  PutLe16(file, 1);   // planes
  PutLe16(file, 32);  // bits per pixel
  PutLe32(file, 0);   // no compression
  PutLe32(file, PixelBytes);
  for (int i = 0; i < 4; ++i) PutLe32(file, 0);  // resolutions, colours used and important
  // Bitmap rows run bottom-up.
  for (int y = IconSide - 1; y >= 0; --y) {
    for (int x = 0; x < IconSide; ++x) {
      auto pixel = IconPixel(x, y);
      file.insert(file.end(), pixel.begin(), pixel.end());
    }
  }
  file.insert(file.end(), MaskBytes, 0);  // all clear: the alpha channel decides
  return file;
}

int WriteVersionResource(Console& console, const std::filesystem::path& directory,
                         std::string_view versionText) {
  VersionNumbers numbers = ParseVersionNumbers(versionText);
  console.Out("    -> APP_VERSION: " + std::string(versionText) +
              " (Resource VERSIONINFO: " + JoinNumbers(numbers, '.') + ")\n");
  std::string script = VersionResourceScript(versionText, numbers);
  if (!WriteFile(directory / "version.rc", "w", script.data(), script.size())) return 1;
  std::vector<uint8_t> icon = IconFile();
  if (!WriteFile(directory / "quorvane_relay.ico", "wb", icon.data(), icon.size())) return 1;
  return 0;
}

int GenerateVersionResource(Console& console) {
  return WriteVersionResource(console, ".", BridgeVersion);
}

}  // namespace quorvane
