#include "console/console_keys_win32.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "console/terminal.h"

namespace quorvane {
namespace {

using Ready = ConsoleInputSource::Ready;

INPUT_RECORD Key(wchar_t typed, WORD virtualKey, bool down = true) {
  INPUT_RECORD event{};
  event.EventType = KEY_EVENT;
  event.Event.KeyEvent.bKeyDown = down;
  event.Event.KeyEvent.wRepeatCount = 1;
  event.Event.KeyEvent.wVirtualKeyCode = virtualKey;
  event.Event.KeyEvent.uChar.UnicodeChar = typed;
  return event;
}

INPUT_RECORD Other(WORD eventType) {
  INPUT_RECORD event{};
  event.EventType = eventType;
  return event;
}

// The console's input queue and the wake-up, played from a script: each sleep that nothing ends
// at once runs the next step of WhileAsleep (what arrives meanwhile). Every wait is recorded.
class ScriptedConsole : public ConsoleInputSource {
 public:
  struct WaitCall {
    bool WithInput;
    DWORD TimeoutMs;
  };

  Ready Wait(bool withInput, DWORD timeoutMs) override {
    Waits.push_back({withInput, timeoutMs});
    if (Waits.size() > 1000) {
      ADD_FAILURE() << "spins: the wait keeps ending at once";
      return Ready::Wake;
    }
    for (;;) {
      if (WakeSet) {
        WakeSet = false;
        return Ready::Wake;
      }
      if (withInput && !Queue.empty()) return Ready::Input;
      if (timeoutMs != INFINITE) return Ready::TimedOut;
      if (WhileAsleep.empty()) {
        ADD_FAILURE() << "sleeps for ever: nothing is left to end the wait";
        return Ready::Wake;
      }
      std::function<void()> step = std::move(WhileAsleep.front());
      WhileAsleep.pop_front();
      step();
    }
  }

  bool PeekWaiting(INPUT_RECORD& event) override {
    if (Queue.empty()) return false;
    event = Queue.front();
    return true;
  }

  bool TakeWaiting(INPUT_RECORD& event) override {
    if (Queue.empty()) return false;
    event = Queue.front();
    Queue.pop_front();
    ++Taken;
    return true;
  }

  // What arrives in the queue during one sleep.
  void Arrive(std::vector<INPUT_RECORD> events) {
    WhileAsleep.push_back(
        [this, events] { Queue.insert(Queue.end(), events.begin(), events.end()); });
  }

  std::deque<INPUT_RECORD> Queue;
  bool WakeSet = false;
  std::deque<std::function<void()>> WhileAsleep;
  std::vector<WaitCall> Waits;
  int Taken = 0;
};

std::string TakeText(ConsoleInputSource& source, size_t capacity = 64) {
  std::string buffer(capacity, '\0');
  buffer.resize(TakeTypedKeys(source, buffer.data(), capacity));
  return buffer;
}

TEST(ConsoleKeyWait, SleepsWithoutTimerUntilATypedKeyAndDropsEventsThatTypeNothing) {
  ScriptedConsole console;
  std::mutex lock;
  std::atomic<bool> promptActive{false};
  console.Arrive({Other(FOCUS_EVENT)});
  console.Arrive({Other(MOUSE_EVENT), Other(WINDOW_BUFFER_SIZE_EVENT), Other(MENU_EVENT)});
  console.Arrive({Key(L'v', 'V', false)});                   // the release of an earlier key
  console.Arrive({Key(0, VK_SHIFT), Key(0x1B, VK_ESCAPE)});  // no character, Escape left out
  console.Arrive({Key(L'v', 'V'), Other(MOUSE_EVENT)});

  EXPECT_TRUE(WaitForTypedKey(console, lock, promptActive, -1));

  // One sleep per arrival, every one on the input with no time-out: the events that typed
  // nothing were dropped and the sleep went on.
  ASSERT_EQ(console.Waits.size(), 5u);
  for (const auto& wait : console.Waits) {
    EXPECT_TRUE(wait.WithInput);
    EXPECT_EQ(wait.TimeoutMs, INFINITE);
  }
  EXPECT_EQ(console.Taken, 7);
  // The key stays for the read, which takes it and what came after.
  ASSERT_EQ(console.Queue.size(), 2u);
  EXPECT_EQ(TakeText(console), "v");
  EXPECT_TRUE(console.Queue.empty());
}

TEST(ConsoleKeyWait, APromptOwnsTheInputFromItsWakeUpUntilItsEndWakesTheWatcher) {
  ScriptedConsole console;
  std::mutex lock;
  std::atomic<bool> promptActive{false};
  // A prompt begins: it wakes the watcher from its sleep on the input.
  console.WhileAsleep.push_back([&] {
    promptActive = true;
    console.WakeSet = true;
  });
  EXPECT_TRUE(WaitForTypedKey(console, lock, promptActive, -1));

  // Keys and other events typed into the prompt neither end the watcher's sleep nor are taken.
  console.Arrive({Key(L'1', '1'), Other(FOCUS_EVENT), Key(L'2', '2')});
  console.WhileAsleep.push_back([&] {
    promptActive = false;
    console.WakeSet = true;
  });
  EXPECT_TRUE(WaitForTypedKey(console, lock, promptActive, -1));
  // One sleep through the whole prompt, on the wake-up alone.
  ASSERT_EQ(console.Waits.size(), 2u);
  EXPECT_TRUE(console.Waits[0].WithInput);
  EXPECT_FALSE(console.Waits[1].WithInput);
  EXPECT_EQ(console.Waits[1].TimeoutMs, INFINITE);
  EXPECT_EQ(console.Taken, 0);
  EXPECT_EQ(console.Queue.size(), 3u);
}

TEST(ConsoleKeyWait, LeavesTheInputAloneOnceAPromptHasBegunDuringTheSleep) {
  ScriptedConsole console;
  std::mutex lock;
  std::atomic<bool> promptActive{false};
  // The prompt's start lands between an event's arrival and the watcher's look at the queue.
  console.WhileAsleep.push_back([&] {
    console.Queue.push_back(Other(FOCUS_EVENT));
    promptActive = true;
  });
  EXPECT_TRUE(WaitForTypedKey(console, lock, promptActive, -1));
  EXPECT_EQ(console.Taken, 0);
  EXPECT_EQ(console.Queue.size(), 1u);
}

TEST(ConsoleKeyWait, ALimitedWaitEndsAtItsLimit) {
  ScriptedConsole console;
  std::mutex lock;
  std::atomic<bool> promptActive{false};
  EXPECT_FALSE(WaitForTypedKey(console, lock, promptActive, 50));
  ASSERT_EQ(console.Waits.size(), 1u);
  EXPECT_EQ(console.Waits[0].TimeoutMs, 50u);
}

TEST(ConsoleKeyWait, TakesTheTypedCharactersAsUtf8UpToTheRoomGiven) {
  ScriptedConsole console;
  console.Queue = {Key(L'a', 'A'), Other(MOUSE_EVENT), Key(L'\u00E9', 0), Key(L'v', 'V', false),
                   Key(L'v', 'V')};
  // Room for two characters in their longest UTF-8 form: the rest stays queued.
  EXPECT_EQ(TakeText(console, 6), "a\xC3\xA9");
  EXPECT_EQ(console.Queue.size(), 2u);
  EXPECT_EQ(TakeText(console), "v");
}

// The process's own wake-up, as the stop and the prompts raise it: one wake-up ends one wait.
// (With a prompt active the wait leaves standard input out; the limit only bounds a failure.)
TEST(ConsoleKeyWait, AWakeUpEndsTheNextWaitAndOnlyThatOne) {
  std::atomic<bool> promptActive{true};
  WakeKeyWait();
  EXPECT_TRUE(WaitForKeys(promptActive, 10000));
  EXPECT_FALSE(WaitForKeys(promptActive, 0));
}

}  // namespace
}  // namespace quorvane
