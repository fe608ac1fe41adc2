#include "pause.h"

#include <sys/prctl.h>

#include <cerrno>
#include <ctime>

void Pause(uint32_t microseconds) {
  timespec remaining{};
  remaining.tv_sec = static_cast<time_t>(microseconds / 1000000U);
  remaining.tv_nsec = static_cast<long>(microseconds % 1000000U) * 1000L;
  // nanosleep takes any length (unlike usleep, which may refuse a second or
  // more) and leaves in `remaining` what an interrupt cut short.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

void TightenTimerSlack() {
  // 1 ns is the smallest slack; a failure only costs precision.
  static_cast<void>(prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL));
}
