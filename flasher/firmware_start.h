// After Go: whether the firmware that was started runs, as far as the bus
// can tell, by its answering at its address; and starting the firmware
// that flash holds again, once a job is done with the bootloader.
#pragma once

#include <cstdint>

struct FlasherRun;

// How long a run waits by default for a started firmware to answer.
inline constexpr uint32_t kDefaultFirmwareWaitMs = 5000;

// Probes `address` on the application channel every 10 ms until the
// firmware acknowledges it or `wait_ms` has passed (on the monotonic clock);
// an interrupt ends the wait too. Returns the milliseconds it took to
// answer, or -1.
int64_t WaitForFirmware(uint8_t address, uint32_t wait_ms);

// What became of starting the firmware that flash holds.
enum class Restart {
  kAnswers,        // started, and it answers (or the wait is 0)
  kSilent,         // started, and it does not answer within the wait
  kGoRefused,      // flash starts code, but Go failed
  kNoFirmware,     // flash holds no vector table that starts code on this chip
  kReadProtected,  // the chip refuses to read its flash
  kUnreadable,     // the flash could not be read back
};

// Reads the vector table back from the chip and, only when it starts code
// on this chip, starts it with Go at the flash base and waits for it to
// answer (run.wait_started_ms). Prints nothing on standard output but
// Go's own "no ack" line; sets run.firmware_answers.
Restart StartFirmwareIfItStarts(FlasherRun& run);
