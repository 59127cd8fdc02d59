#pragma once

// The owner of a backend thread whose object was destroyed on that very thread: the last
// reference to the bus, a notification socket or the pairing agent can be dropped by one of its
// own handlers, and a thread cannot join itself. Such a thread is handed over here as the
// object goes; the reaper's own thread ("ble-reaper", started with the first hand-over) joins
// it once it has run to its end. The reaper is the process's: its thread is stopped and joined,
// after every thread handed to it, when the process exits.

#include <thread>

namespace quorvane::ble::bluez {

// Takes over thread, which is the calling thread and ends soon without touching the object
// that owned it. Never throws: when the reaper's thread cannot be started, the thread is joined
// at the process's exit instead.
void HandOverToReaper(std::thread thread) noexcept;

}  // namespace quorvane::ble::bluez
