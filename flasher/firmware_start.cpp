#include "firmware_start.h"

#include <ctime>
#include <span>

#include "bootloader.h"
#include "chip.h"
#include "pause.h"
#include "print.h"
#include "programming.h"
#include "run.h"

namespace {

// Between two probes: a firmware starts in some milliseconds, and a probe
// costs the bus a fraction of one.
constexpr uint32_t kProbeIntervalUs = 10000;

int64_t MonotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Probes `address` until the firmware acknowledges it or `wait_ms` has
// passed, or an interrupt came. Returns the milliseconds it took to answer,
// or -1.
int64_t WaitForFirmware(uint8_t address, uint32_t wait_ms) {
  const int64_t start = MonotonicUs();
  const int64_t deadline = start + static_cast<int64_t>(wait_ms) * 1000;
  for (;;) {
    if (ProbeAddress(appI2CFd, address)) {
      return (MonotonicUs() - start) / 1000;
    }
    if (destroy_flag != 0 || MonotonicUs() >= deadline) {
      return -1;
    }
    Pause(kProbeIntervalUs);
  }
}

}  // namespace

int64_t AwaitFirmwareAnswer(FlasherRun& run) {
  if (run.wait_started_ms == 0) {
    return -1;
  }
  const int64_t took_ms = WaitForFirmware(run.app_address, run.wait_started_ms);
  if (took_ms >= 0) {
    run.firmware_answers = 1;
  } else if (destroy_flag == 0) {
    run.firmware_answers = 0;
  }
  return took_ms;
}

Restart StartFirmwareIfItStarts(FlasherRun& run, std::span<const uint8_t> held) {
  if (CommandUnanswered()) {
    return Restart::kNotAsked;
  }
  return StartFirmwareIfItStarts(run, ReadFlashStart(run.chip, held));
}

Restart StartFirmwareIfItStarts(FlasherRun& run, FlashStart start) {
  if (CommandUnanswered()) {
    return Restart::kNotAsked;
  }
  switch (start) {
    case FlashStart::kStartsCode:
      break;
    case FlashStart::kReadsRefused:
      return Restart::kReadProtected;
    case FlashStart::kUnreadable:
      return Restart::kUnreadable;
    case FlashStart::kErased:
    case FlashStart::kCannotStart:
      return Restart::kNoFirmware;
  }
  run.go_result = GoCommand(kFlashBase);
  if (run.go_result < 0) {
    return Restart::kGoRefused;
  }
  if (run.wait_started_ms == 0) {
    return Restart::kAnswers;
  }
  static_cast<void>(AwaitFirmwareAnswer(run));
  if (run.firmware_answers < 0) {
    return Restart::kInterrupted;
  }
  return run.firmware_answers == 1 ? Restart::kAnswers : Restart::kSilent;
}

void StartFirmwareAgain(FlasherRun& run, std::span<const uint8_t> held) {
  // Nothing is read after an interrupt, nor after an unanswered command.
  const bool may_read = destroy_flag == 0 && !CommandUnanswered();
  StartFirmwareAgain(run, may_read ? ReadFlashStart(run.chip, held) : FlashStart::kUnreadable);
}

void StartFirmwareAgain(FlasherRun& run, FlashStart start) {
  if (destroy_flag != 0) {
    PrintHint("interrupted: the chip stays in its bootloader; a power cycle starts its firmware");
    return;
  }
  switch (StartFirmwareIfItStarts(run, start)) {
    case Restart::kAnswers:
      return;
    case Restart::kSilent:
      PrintHint("the firmware was started again but does not answer at 0x%02x: power-cycle the "
                "board",
                static_cast<unsigned>(run.app_address));
      return;
    case Restart::kInterrupted:
      PrintHint("interrupted while waiting for the firmware to answer: it was started again");
      return;
    case Restart::kGoRefused:
      PrintHint("the bootloader did not start the firmware: the chip stays in its bootloader "
                "until a power cycle");
      return;
    case Restart::kNoFirmware:
      PrintHint("flash holds no firmware that starts on this chip (an update that did not "
                "finish?): the chip stays in its bootloader, where an update reaches it");
      return;
    case Restart::kReadProtected:
      PrintHint("the chip's flash is read-protected, so its firmware cannot be checked or "
                "started from here: the chip stays in its bootloader until a power cycle");
      return;
    case Restart::kUnreadable:
      PrintHint("the start of flash could not be read back: the chip stays in its bootloader "
                "until a power cycle");
      return;
    case Restart::kNotAsked:
      PrintHint("the bootloader did not answer its last command, so nothing more was sent to "
                "it: the chip stays in its bootloader until a power cycle");
      return;
  }
}
