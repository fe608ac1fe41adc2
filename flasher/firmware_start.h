// After Go: whether the firmware that was started runs, as far as the bus
// can tell, by its answering at its address; and starting the firmware
// that flash holds again, once a job is done with the bootloader.
#pragma once

#include <cstdint>
#include <span>

#include "chip.h"

struct FlasherRun;

// How long a run waits by default for a started firmware to answer.
inline constexpr uint32_t kDefaultFirmwareWaitMs = 5000;

// The one wait for a firmware's answer after Go, whichever job started it:
// the firmware's address probed on the application channel every 10 ms, up
// to run.wait_started_ms on the monotonic clock (no wait at all when it is
// 0); an interrupt ends the wait too. Sets
// run.firmware_answers to 1 when the firmware answered and to 0 when the
// whole wait passed without an answer; with no wait, or when an interrupt
// ended the wait, it stays -1: unknown. Returns the milliseconds it took to
// answer, or -1.
int64_t AwaitFirmwareAnswer(FlasherRun& run);

// What became of starting the firmware that flash holds.
enum class Restart {
  kAnswers,        // started, and it answers (or the wait is 0)
  kSilent,         // started, and it does not answer within the wait
  kInterrupted,    // started, and an interrupt ended the wait for its answer
  kGoRefused,      // flash starts code, but Go failed
  kNoFirmware,     // flash holds no vector table that starts code on this chip
  kReadProtected,  // the chip refuses to read its flash
  kUnreadable,     // the flash could not be read back
  kNotAsked,       // a command went unanswered before: nothing was sent
};

// Judges the vector table (from `held`, flash from the base as the job read
// it, and from the chip for what `held` lacks) and, only when it starts code
// on this chip, starts it with Go at the flash base and waits for it to
// answer (AwaitFirmwareAnswer). After a command that went unanswered
// (CommandUnanswered) it sends nothing and says kNotAsked. Prints nothing on
// standard output but Go's own "no ack" line.
Restart StartFirmwareIfItStarts(FlasherRun& run, std::span<const uint8_t> held = {});

// The same, with the vector table already judged.
Restart StartFirmwareIfItStarts(FlasherRun& run, FlashStart start);
