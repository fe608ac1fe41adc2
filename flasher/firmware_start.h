// After Go: whether the firmware that was started runs, as far as the bus
// can tell, by its answering at its address.
#pragma once

#include <cstdint>

// How long a run waits by default for a started firmware to answer.
inline constexpr uint32_t kDefaultFirmwareWaitMs = 5000;

// Probes `address` on the application channel every 10 ms until the
// firmware acknowledges it or `wait_ms` has passed (on the monotonic clock);
// an interrupt ends the wait too. Returns the milliseconds it took to
// answer, or -1.
int64_t WaitForFirmware(uint8_t address, uint32_t wait_ms);
