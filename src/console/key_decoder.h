#pragma once

#include <cstdint>
#include <optional>

namespace quorvane {

// Splits the bytes typed on a terminal into plain keys and escape sequences. Arrow, function and
// editing keys arrive as escape sequences (ESC [ parameters final, ESC O parameters final, the
// Linux console's ESC [ [ x, ESC x for Alt+x); each is consumed whole, even when it arrives in
// pieces, so that none of its bytes is taken for a key of its own.
// Runs on the KeyboardWatcher thread; not thread-safe.
class KeyDecoder {
 public:
  // Feeds one byte. Returns it when it is a key of its own; nothing when it belongs to an escape
  // sequence.
  std::optional<uint8_t> Feed(uint8_t byte);

  // Called when no byte came for a whole poll period: an unfinished sequence is abandoned, so a
  // lone ESC counts as the Escape key and the next byte is a key of its own again.
  void Expire() { state_ = State::Ground; }

  // True while an escape sequence has begun and not yet ended.
  bool Pending() const { return state_ != State::Ground; }

 private:
  enum class State {
    Ground,     // between keys
    Escape,     // after ESC
    Sequence,   // after ESC [ or ESC O: parameter and intermediate bytes up to the final byte
    LinuxFKey,  // after ESC [ [: one more byte names the function key
  };

  State state_ = State::Ground;
  bool atSequenceStart_ = false;  // no byte yet after ESC [
};

}  // namespace quorvane
