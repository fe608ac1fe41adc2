// The board's sense of time: a virtual clock that only the program's pauses
// advance (a whole update runs in milliseconds while its timing stays exact),
// or real time for demonstrations and benchmarks.
#pragma once

#include <time.h>

#include <chrono>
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
  explicit Clock(bool realtime = false)
      : realtime_(realtime), start_(std::chrono::steady_clock::now()) {}

  bool realtime() const { return realtime_; }

  // Microseconds since the board was powered.
  uint64_t NowUs() const {
    if (!realtime_) {
      return virtual_now_us_;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  }

  // A pause of the program on the virtual clock.
  void Advance(uint64_t us) { virtual_now_us_ += us; }

 private:
  bool realtime_;
  std::chrono::steady_clock::time_point start_;
  uint64_t virtual_now_us_ = 0;
};

}  // namespace vboard
