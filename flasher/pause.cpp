#include "pause.h"

#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

namespace {

constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kNsPerSecond = 1000000000;

// The margin tracks a high percentile of the wake-ups' lateness: it rises
// by kMarginRiseNs after a wake-up later than the margin and falls by
// kMarginFallNs after one within it, so it settles where about one wake-up
// in 9 (fall / (rise + fall)) comes later than it: a higher percentile
// would keep the processor busy for longer on every pause to save little
// on the few. One odd wake-up moves it by a step only.
constexpr int32_t kMarginRiseNs = 4000;
constexpr int32_t kMarginFallNs = 500;
// At most this much of a pause is waited on the clock: a machine that wakes
// later still makes its pauses late, not the processor busy.
constexpr int32_t kMaxMarginNs = 200000;

// The process's margins. Wake-ups come later after longer sleeps on some
// machines (a virtual machine's processor sleeps deeper the longer it is
// idle), so each range of pause lengths learns its own: below 2 ms, below
// 8 ms, below 32 ms, and longer.
constexpr std::array<uint32_t, 3> kLengthRangeEndsUs{2000, 8000, 32000};
std::array<WakeMargin, kLengthRangeEndsUs.size() + 1> wakeMargins{};
static_assert(WakeMargin::is_always_lock_free, "the interrupt handler's pause learns too");

WakeMargin& MarginForLength(uint32_t microseconds) {
  std::size_t range = 0;
  while (range < kLengthRangeEndsUs.size() && microseconds >= kLengthRangeEndsUs[range]) {
    ++range;
  }
  return wakeMargins[range];
}

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

// Sleeps until `wake_ns` on the monotonic clock. A signal handler that
// interrupts the sleep leaves the time it ends at as it was.
void SleepUntil(int64_t wake_ns) {
  const timespec wake{.tv_sec = static_cast<time_t>(wake_ns / kNsPerSecond),
                      .tv_nsec = static_cast<long>(wake_ns % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
}

// One wake-up, `lateness_ns` after the time asked for, with `used` as the
// margin of that sleep.
void Learn(WakeMargin& margin, int32_t used, int64_t lateness_ns) {
  const int32_t next = lateness_ns > used ? std::min(used + kMarginRiseNs, kMaxMarginNs)
                                          : std::max(used - kMarginFallNs, 0);
  margin.store(next, std::memory_order_relaxed);
}

}  // namespace

void Pause(uint32_t microseconds) { Pause(microseconds, MarginForLength(microseconds)); }

void Pause(uint32_t microseconds, WakeMargin& margin) {
  const int64_t length = static_cast<int64_t>(microseconds) * kNsPerUs;
  const int64_t deadline = MonotonicNs() + length;
  const int32_t used = margin.load(std::memory_order_relaxed);
  int64_t now = deadline - length;
  // A pause no longer than the margin is waited on the clock alone; its
  // start is no wake-up to learn from.
  if (used < length) {
    const int64_t wake = deadline - used;
    SleepUntil(wake);
    now = MonotonicNs();
    Learn(margin, used, now - wake);
  }
  while (now < deadline) {
    now = MonotonicNs();
  }
}

void TightenTimerSlack() {
  // 1 ns is the smallest slack; a failure only costs precision.
  static_cast<void>(prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL));
}
