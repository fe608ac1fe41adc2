// The fixed pauses that pace every exchange with the bootloader.
#pragma once

#include <atomic>
#include <cstdint>

// How long before a pause's deadline its sleep ends, in nanoseconds: the
// kernel wakes a sleeper some time after the moment asked for (tens of
// microseconds on a virtual machine), so the sleep ends that much early and
// the last stretch is waited on the clock. Learnt from the wake-ups seen so
// far; lock-free, because a pause in the interrupt handler may learn while
// the pause it interrupted is under way.
using WakeMargin = std::atomic<int32_t>;

// Pauses for `microseconds` on the monotonic clock, also when that is a
// second or more, and returns at the deadline: never before it, and after it
// only by what the machine's wake-up latency exceeds the learnt margin. An
// interrupt does not shorten the pause (the device is owed its full time)
// nor move its deadline. Safe in a signal handler. Learns with the process's
// own margin for pauses of about that length, which starts at 0.
void Pause(uint32_t microseconds);

// The same, learning with `margin`.
void Pause(uint32_t microseconds, WakeMargin& margin);

// Asks the kernel to wake this process from its sleeps without the default
// timer slack (50 us per sleep), which would otherwise be part of every
// wake-up's lateness.
void TightenTimerSlack();
