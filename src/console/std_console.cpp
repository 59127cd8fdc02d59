/*
 * Sends text straight to descriptors 1 and 2 with one write each, ignores titles, and answers
 * every prompt read with nullopt at once, so a prompt never waits for input.
 */
#include "console/std_console.h"

#include <unistd.h>

namespace quorvane {

struct StdConsole::Impl {};

StdConsole::StdConsole() : impl_(std::make_unique<Impl>()) {}
StdConsole::~StdConsole() = default;
void StdConsole::Out(std::string_view text) { (void)!::write(1, text.data(), text.size()); }
void StdConsole::Err(std::string_view text) { (void)!::write(2, text.data(), text.size()); }
void StdConsole::SetTitle(std::string_view) {}
std::optional<std::string> StdConsole::ReadWord() { return std::nullopt; }
std::optional<std::string> StdConsole::ReadChar() { return std::nullopt; }

}  // namespace quorvane
