#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "print.h"

namespace {

// The owner's wait for one unit of each step on the standard 100 kHz bus:
// the flasher's pauses and the bits of the unit's transfers on the wire,
// measured in the transcript of a whole update of a 64 KiB image on the
// board of bench/owner_wait.cpp (README, "What an owner waits for": 20.4 s,
// of which erasing 1.6 s and the blocks 18.7 s).
//   erasing: 50 ms a page, the pause Extended Erase asks for each listed
//     page (a batch of 31 pages took 1.568 s with its frames);
//   writing: 73.17 ms a block, Write Memory of 256 bytes (36.78 ms: 12 ms of
//     pauses, the 258-byte data frame 23.33 ms) and its read-back;
//   verifying, reading: one Read Memory of 256 bytes, 36.39 ms (11.5 ms of
//     pauses, the data 23.15 ms).
// On a 400 kHz bus the measured pace takes over after a few units.
struct StepModel {
  const char* step;
  int64_t us_per_unit;
};
constexpr std::array<StepModel, 4> kOwnersWait{{
    {kProgressErasing, 50000},
    {kProgressWriting, 73170},
    {kProgressVerifying, 36390},
    {kProgressReading, 36390},
}};

// Units done before the pace measured in the step replaces the model.
constexpr int kPacedUnits = 4;

// The line changes at most this often: over SSH each change is a packet.
constexpr int64_t kRedrawIntervalUs = 100000;

constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kSecondsPerMinute = 60;

// The step on the screen (step == nullptr: none).
struct ShownStep {
  const char* step = nullptr;
  int total = 0;
  int64_t us_per_unit = 0;  // the model's; 0: none for this step
  int64_t started_us = 0;
  int64_t drawn_us = 0;
};
ShownStep shown;

int64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kUsPerSecond + now.tv_nsec / 1000;
}

int64_t ModelUsPerUnit(const char* step) {
  for (const StepModel& model : kOwnersWait) {
    if (strcmp(model.step, step) == 0) {
      return model.us_per_unit;
    }
  }
  return 0;
}

// The time left of the step, or -1 when nothing is known of it yet.
int64_t TimeLeftUs(int done, int64_t now_us) {
  const int left = shown.total - done;
  if (done >= kPacedUnits) {
    return (now_us - shown.started_us) * left / done;
  }
  return shown.us_per_unit > 0 ? shown.us_per_unit * left : -1;
}

void Draw(int done, int64_t now_us) {
  const int units_done = std::clamp(done, 0, shown.total);
  const auto percent = static_cast<int>(int64_t{units_done} * 100 / shown.total);
  const int64_t left_us = TimeLeftUs(units_done, now_us);
  // Whole seconds, rounded up: "0 s" only when nothing is left.
  const int64_t seconds = (left_us + kUsPerSecond - 1) / kUsPerSecond;
  // Cut to the buffer, should a step's name be that long.
  std::array<char, 96> line{};
  if (left_us < 0 || units_done == shown.total) {
    static_cast<void>(snprintf(line.data(), line.size(), "%s %3d%%", shown.step, percent));
  } else if (seconds < kSecondsPerMinute) {
    static_cast<void>(snprintf(line.data(), line.size(), "%s %3d%%, about %" PRId64 " s left",
                               shown.step, percent, seconds));
  } else {
    static_cast<void>(snprintf(line.data(), line.size(),
                               "%s %3d%%, about %" PRId64 " min %02" PRId64 " s left", shown.step,
                               percent, seconds / kSecondsPerMinute, seconds % kSecondsPerMinute));
  }
  PrintStatusLine(line.data());
  shown.drawn_us = now_us;
}

}  // namespace

void ProgressBegin(const char* step, int total) {
  if (step == nullptr || total <= 0 || isatty(STDERR_FILENO) == 0) {
    ProgressEnd();
    return;
  }
  shown.step = step;
  shown.total = total;
  shown.us_per_unit = ModelUsPerUnit(step);
  shown.started_us = NowUs();
  Draw(0, shown.started_us);
}

void ProgressAdvance(int done) {
  if (shown.step == nullptr) {
    return;
  }
  const int64_t now_us = NowUs();
  if (now_us - shown.drawn_us < kRedrawIntervalUs) {
    return;
  }
  Draw(done, now_us);
}

void ProgressEnd() {
  if (shown.step == nullptr) {
    return;
  }
  shown.step = nullptr;
  ClearStatusLine();
}
