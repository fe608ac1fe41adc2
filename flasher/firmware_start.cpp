#include "firmware_start.h"

#include <ctime>

#include "bootloader.h"
#include "pause.h"

namespace {

// Between two probes: a firmware starts in some milliseconds, and a probe
// costs the bus a fraction of one.
constexpr uint32_t kProbeIntervalUs = 10000;

int64_t MonotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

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
