// gen_res: the version resource generator alone, built for the machine that builds, so that a
// cross-build can make the resource script and the icon that it links into the Windows
// programs. Writes them into the current directory, like "quorvane_relay --gen-res".
#include <cstdio>

#include "console/console.h"
#include "tools/version_resource.h"

namespace {

class PlainConsole final : public quorvane::Console {
 public:
  void Out(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }
  void Err(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stderr); }
  void SetTitle(std::string_view) override {}
  std::optional<std::string> ReadWord() override { return std::nullopt; }
  std::optional<std::string> ReadChar() override { return std::nullopt; }
};

}  // namespace

int main() {
  PlainConsole console;
  return quorvane::GenerateVersionResource(console);
}
