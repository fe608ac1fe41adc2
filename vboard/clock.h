// The board's sense of time: a virtual clock that only the program's pauses
// advance (a whole update runs in milliseconds while its timing stays exact),
// or real time for demonstrations and benchmarks.
#pragma once

#include <time.h>

#include <cstdint>

namespace vboard {

// A sleep's or a clock's timespec in microseconds, and back.
inline uint64_t UsFromTimespec(const timespec& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000000U + static_cast<uint64_t>(time.tv_nsec) / 1000U;
}

inline timespec TimespecFromUs(uint64_t us) {
  return timespec{.tv_sec = static_cast<time_t>(us / 1000000U),
                  .tv_nsec = static_cast<long>(us % 1000000U) * 1000L};
}

class Clock {
 public:
  explicit Clock(bool realtime = false) : realtime_(realtime), start_us_(SystemUs()) {}

  bool realtime() const { return realtime_; }

  // Microseconds since the board was powered.
  uint64_t NowUs() const {
    if (!realtime_) {
      return virtual_now_us_;
    }
    return SystemUs() - start_us_;
  }

  // A pause of the program on the virtual clock.
  void Advance(uint64_t us) { virtual_now_us_ += us; }

 private:
  // Real time is read on CLOCK_BOOTTIME: it runs with the monotonic clock
  // (the two differ only by time the system spent suspended), and it is not
  // the clock that the board's library serves to the program in the board's
  // place, so the board's own reads never come back to the board.
  static uint64_t SystemUs() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return UsFromTimespec(now);
  }

  bool realtime_;
  uint64_t start_us_;
  uint64_t virtual_now_us_ = 0;
};

}  // namespace vboard
