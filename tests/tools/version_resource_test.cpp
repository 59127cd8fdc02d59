#include "tools/version_resource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "core/bridge_state.h"
#include "core/version.h"
#include "support/fake_console.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

const std::string ExpectedScript = R"(#include <winver.h>
IDI_ICON1 ICON "quorvane_relay.ico"
VS_VERSION_INFO VERSIONINFO
FILEVERSION 1,6,0,0
PRODUCTVERSION 1,6,0,0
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
            VALUE "FileVersion", "1.6\0"
            VALUE "InternalName", "quorvane_relay.exe\0"
            VALUE "OriginalFilename", "quorvane_relay.exe\0"
            VALUE "ProductName", "Quorvane BLE-to-TCP Bridge\0"
            VALUE "ProductVersion", "1.6\0"
        END
    END
    BLOCK "VarFileInfo"
    BEGIN
        VALUE "Translation", 0x409, 1200
    END
END
)";

// Icon directory, its entry and the bitmap header, little-endian.
const std::string ExpectedIconHeader = std::string(
    "\x00\x00\x01\x00\x01\x00"           // reserved, icon, one image
    "\x20\x20\x00\x00\x01\x00\x20\x00"   // 32x32, no palette, 1 plane, 32 bpp
    "\xA8\x10\x00\x00\x16\x00\x00\x00"   // 4264 bytes at offset 22
    "\x28\x00\x00\x00\x20\x00\x00\x00"   // header 40, width 32
    "\x40\x00\x00\x00\x01\x00\x20\x00"   // height 64, 1 plane, 32 bpp
    "\x00\x00\x00\x00\x00\x10\x00\x00"   // no compression, 4096 bytes of pixels
    "\x00\x00\x00\x00\x00\x00\x00\x00"   // resolutions
    "\x00\x00\x00\x00\x00\x00\x00\x00",  // colours used, important
    62);

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The resource script is a text file: read in text mode, its line ends are "\n" on every
// system (the file itself has CR LF on Windows).
std::string ReadScript(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The 4 bytes of pixel (x, y) in the file: rows are stored bottom-up.
std::string PixelInFile(const std::string& icon, int x, int y) {
  return icon.substr(62 + ((31 - y) * 32 + x) * 4, 4);
}

class VersionResourceTest : public ::testing::Test {
 protected:
  VersionResourceTest() {
    // A directory of its own, under a name no other test run uses.
    std::random_device random;
    for (int attempt = 0; attempt < 16 && dir_.empty(); ++attempt) {
      fs::path candidate =
          fs::temp_directory_path() / ("quorvane-gen-res-" + std::to_string(random()));
      std::error_code error;
      if (fs::create_directory(candidate, error)) dir_ = candidate;
    }
  }
  ~VersionResourceTest() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  int Run(std::string_view version = BridgeVersion) {
    return WriteVersionResource(console_, dir_, version);
  }

  fs::path dir_;
  testing::FakeConsole console_;
};

TEST_F(VersionResourceTest, WritesTheScriptAndTheIconAndPrintsTheVersionLine) {
  ASSERT_FALSE(dir_.empty());
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(console_.AllOut(), "    -> APP_VERSION: 1.6 (Resource VERSIONINFO: 1.6.0.0)\n");
  EXPECT_EQ(console_.AllErr(), "");

  std::string script = ReadScript(dir_ / "version.rc");
  EXPECT_EQ(script, ExpectedScript);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 29);

  std::string icon = ReadAll(dir_ / "quorvane_relay.ico");
  ASSERT_EQ(icon.size(), 4286u);
  EXPECT_EQ(icon.substr(0, 62), ExpectedIconHeader);
  EXPECT_EQ(icon.substr(4158), std::string(128, '\0'));
  EXPECT_EQ(PixelInFile(icon, 0, 0), std::string("\x00\x00\x00\x00", 4));  // corner: transparent
  EXPECT_EQ(PixelInFile(icon, 15, 15), "\xFF\xD7\x5A\xFF");                // stem: rune
  EXPECT_EQ(PixelInFile(icon, 15, 1), "\xFF\x87\x2D\xFF");                 // edge: ring
  EXPECT_EQ(PixelInFile(icon, 5, 15), "\x30\x16\x0C\xFF");                 // disc
}

TEST_F(VersionResourceTest, ReplacesEarlierFilesWithTheSameBytes) {
  ASSERT_FALSE(dir_.empty());
  for (const char* name : {"version.rc", "quorvane_relay.ico"}) {
    std::ofstream(dir_ / name) << std::string(10000, 'j');  // longer than what replaces it
  }
  ASSERT_EQ(Run(), 0);
  std::string script = ReadScript(dir_ / "version.rc");
  std::string icon = ReadAll(dir_ / "quorvane_relay.ico");
  EXPECT_EQ(script, ExpectedScript);
  EXPECT_EQ(icon.size(), 4286u);
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(ReadScript(dir_ / "version.rc"), script);
  EXPECT_EQ(ReadAll(dir_ / "quorvane_relay.ico"), icon);
}

TEST_F(VersionResourceTest, FailsWithOneWhenAFileCannotBeOpened) {
  ASSERT_FALSE(dir_.empty());
  // A directory in the file's place cannot be opened for writing.
  fs::create_directory(dir_ / "version.rc");
  EXPECT_EQ(Run(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "quorvane_relay.ico"));

  fs::remove(dir_ / "version.rc");
  fs::create_directory(dir_ / "quorvane_relay.ico");
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(ReadScript(dir_ / "version.rc"), ExpectedScript);  // the script is left complete

  // Nothing but the version line, once per run.
  EXPECT_EQ(console_.AllOut(),
            "    -> APP_VERSION: 1.6 (Resource VERSIONINFO: 1.6.0.0)\n"
            "    -> APP_VERSION: 1.6 (Resource VERSIONINFO: 1.6.0.0)\n");
  EXPECT_EQ(console_.AllErr(), "");
}

TEST_F(VersionResourceTest, FailsWithOneWhenAFileCannotBeWrittenInFull) {
  ASSERT_FALSE(dir_.empty());
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to stand for a full disk here";
  // A full disk: the file opens, but no byte of it can be stored.
  fs::create_symlink("/dev/full", dir_ / "quorvane_relay.ico");
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(ReadScript(dir_ / "version.rc"), ExpectedScript);

  fs::remove(dir_ / "quorvane_relay.ico");
  fs::remove(dir_ / "version.rc");
  fs::create_symlink("/dev/full", dir_ / "version.rc");
  EXPECT_EQ(Run(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "quorvane_relay.ico"));
}

TEST_F(VersionResourceTest, TakesTheNumbersFromTheTextAndTheValuesVerbatim) {
  ASSERT_FALSE(dir_.empty());
  EXPECT_EQ(Run("2.10.3.44"), 0);
  EXPECT_EQ(Run("beta"), 0);
  EXPECT_EQ(console_.AllOut(),
            "    -> APP_VERSION: 2.10.3.44 (Resource VERSIONINFO: 2.10.3.44)\n"
            "    -> APP_VERSION: beta (Resource VERSIONINFO: 1.0.0.0)\n");
  std::string script = ReadScript(dir_ / "version.rc");
  EXPECT_NE(script.find("\nFILEVERSION 1,0,0,0\nPRODUCTVERSION 1,0,0,0\n"), std::string::npos);
  EXPECT_NE(script.find("\"FileVersion\", \"beta\\0\"\n"), std::string::npos);
  EXPECT_NE(script.find("\"ProductVersion\", \"beta\\0\"\n"), std::string::npos);
}

TEST(ParseVersionNumbers, ReadsUpToFourDottedNumbersKeepingTheRest) {
  struct Case {
    const char* Text;
    VersionNumbers Expected;
  };
  const Case cases[] = {
      {"1.6", {1, 6, 0, 0}},
      {"2.3.4.5", {2, 3, 4, 5}},
      {"3.4.5.6.7", {3, 4, 5, 6}},
      {"7", {7, 0, 0, 0}},
      {"", {1, 0, 0, 0}},
      {"v1.6", {1, 0, 0, 0}},
      {"4.x.9", {4, 0, 0, 0}},
      {"5.6-rc1", {5, 6, 0, 0}},
      {" 8. +9.-1", {8, 9, -1, 0}},
      {"1..2", {1, 0, 0, 0}},
      {"99999999999.2", {1, 0, 0, 0}},  // too large for the number: left at its start value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(ParseVersionNumbers(c.Text), c.Expected);
  }
}

}  // namespace
}  // namespace quorvane
