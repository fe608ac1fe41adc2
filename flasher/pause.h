// The fixed pauses that pace every exchange with the bootloader.
#pragma once

#include <cstdint>

// Sleeps for `microseconds`, also when that is a second or more. An interrupt
// does not shorten the pause: the device is owed its full time. Safe in a
// signal handler.
void Pause(uint32_t microseconds);

// Asks the kernel to wake this process from its pauses without the default
// timer slack (50 us per sleep), so that the run lasts what its pauses say.
void TightenTimerSlack();
