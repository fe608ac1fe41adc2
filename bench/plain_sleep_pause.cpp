// The pauses as the flasher made them before they were timed to a deadline:
// one relative sleep of the asked length, resumed with what is left when a
// signal handler interrupts it. The benchmark builds a second flasher with
// these in place of pause.cpp, to measure both methods side by side.
#include <sys/prctl.h>

#include <cerrno>
#include <ctime>

#include "pause.h"

void Pause(uint32_t microseconds) {
  timespec remaining{};
  remaining.tv_sec = static_cast<time_t>(microseconds / 1000000U);
  remaining.tv_nsec = static_cast<long>(microseconds % 1000000U) * 1000L;
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

void TightenTimerSlack() {
  static_cast<void>(prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL));
}
