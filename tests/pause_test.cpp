// The pauses against a monotonic clock that the test drives: where a sleep
// ends and what the pause does then (wait on the clock, or nothing), the
// deadline kept through interrupts, and the wake-up margin it learns. The
// test executable is linked with --wrap=clock_gettime,clock_nanosleep, so
// the pauses reach FakeClock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <vector>

#include "case_name.h"
#include "pause.h"

extern "C" {
int __real_clock_gettime(clockid_t clock, timespec* now);
int __real_clock_nanosleep(clockid_t clock, int flags, const timespec* request,
                           timespec* remaining);
}

namespace {

constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kNsPerSecond = 1000000000;
// Each look at the clock takes this long, so a pause that waits on the
// clock ends within one look after its deadline.
constexpr int64_t kLookNs = 100;
// What the pauses learn their margin by (pause.cpp): these tests check the
// behaviour, so they name the steps once here.
constexpr int32_t kMarginRiseNs = 4000;
constexpr int32_t kMarginFallNs = 500;
constexpr int32_t kMaxMarginNs = 200000;

// How one sleep ends: `late_ns` after the time it was asked to wake at, or
// interrupted `interrupted_after_ns` after it began, when a signal handler
// (`handler`, if any) runs before it returns EINTR.
struct SleepEnd {
  int64_t late_ns = 0;
  int64_t interrupted_after_ns = -1;
  std::function<void()> handler{};
};

struct SleepCall {
  clockid_t clock;
  int flags;
  int64_t wake_ns;  // the time asked for
};

int64_t NsOf(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * kNsPerSecond + time.tv_nsec;
}

// A monotonic clock that only the test and the pauses move. A sleep ends as
// the next SleepEnd in the script says, or on time when the script is empty.
class FakeClock {
 public:
  int64_t now_ns = 999 * kNsPerSecond + 999900000;  // 0.1 ms before a whole second
  std::deque<SleepEnd> script;
  std::vector<SleepCall> sleeps;
  int looks = 0;

  int Look(clockid_t clock, timespec* now) {
    EXPECT_EQ(clock, CLOCK_MONOTONIC);
    ++looks;
    now->tv_sec = static_cast<time_t>(now_ns / kNsPerSecond);
    now->tv_nsec = static_cast<long>(now_ns % kNsPerSecond);
    now_ns += kLookNs;
    return 0;
  }

  int Sleep(clockid_t clock, int flags, const timespec* request) {
    EXPECT_LT(request->tv_nsec, kNsPerSecond);
    const int64_t wake_ns = NsOf(*request);
    sleeps.push_back({clock, flags, wake_ns});
    SleepEnd end;
    if (!script.empty()) {
      end = script.front();
      script.pop_front();
    }
    if (end.interrupted_after_ns >= 0) {
      now_ns += end.interrupted_after_ns;
      EXPECT_LT(now_ns, wake_ns) << "the script interrupts a sleep after its end";
      if (end.handler) end.handler();
      return EINTR;
    }
    now_ns = std::max(now_ns, wake_ns) + end.late_ns;
    return 0;
  }
};

FakeClock* fake_clock = nullptr;

}  // namespace

extern "C" {

int __wrap_clock_gettime(clockid_t clock, timespec* now) {
  if (fake_clock == nullptr) return __real_clock_gettime(clock, now);
  return fake_clock->Look(clock, now);
}

int __wrap_clock_nanosleep(clockid_t clock, int flags, const timespec* request,
                           timespec* remaining) {
  if (fake_clock == nullptr) return __real_clock_nanosleep(clock, flags, request, remaining);
  return fake_clock->Sleep(clock, flags, request);
}

}  // extern "C"

namespace {

using ::testing::AllOf;
using ::testing::Ge;
using ::testing::Lt;

class PauseTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_clock = &clock_; }
  void TearDown() override { fake_clock = nullptr; }

  // Pauses with the test's margin; returns when the pause began (its first
  // look at the clock) and when it returned.
  struct Span {
    int64_t start_ns;
    int64_t end_ns;
  };
  Span TimedPause(uint32_t microseconds) {
    const int64_t start = clock_.now_ns;
    Pause(microseconds, margin_);
    return {start, clock_.now_ns};
  }

  // How far past `start` + `microseconds` the pause returned.
  static int64_t PastDeadline(const Span& span, uint32_t microseconds) {
    return span.end_ns - (span.start_ns + static_cast<int64_t>(microseconds) * kNsPerUs);
  }

  FakeClock clock_;
  WakeMargin margin_{0};
};

// ---------------------------------------------------------------------------
// A clock that wakes on time

struct LengthCase {
  const char* name;
  uint32_t microseconds;
};

// How test listings and failures show a case.
void PrintTo(const LengthCase& length, std::ostream* out) {
  *out << length.microseconds << " us";
}

class PauseLengthTest : public PauseTest, public ::testing::WithParamInterface<LengthCase> {};

// With no margin learnt, as on a clock that wakes exactly (the virtual
// board's): one absolute sleep on the monotonic clock to the deadline, one
// look before it and one after, no waiting on the clock.
TEST_P(PauseLengthTest, IsOneSleepToTheDeadlineAndNoWaitOnTheClock) {
  const uint32_t us = GetParam().microseconds;
  const Span span = TimedPause(us);
  ASSERT_EQ(clock_.sleeps.size(), 1U);
  EXPECT_EQ(clock_.sleeps[0].clock, CLOCK_MONOTONIC);
  EXPECT_EQ(clock_.sleeps[0].flags, TIMER_ABSTIME);
  EXPECT_EQ(clock_.sleeps[0].wake_ns, span.start_ns + static_cast<int64_t>(us) * kNsPerUs);
  EXPECT_EQ(clock_.looks, 2);
  EXPECT_THAT(PastDeadline(span, us), AllOf(Ge(0), Lt(2 * kLookNs)));
  EXPECT_EQ(margin_.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, PauseLengthTest,
    ::testing::Values(LengthCase{"HalfAMillisecond", 500}, LengthCase{"TenMilliseconds", 10000},
                      // One sleep, across whole seconds of the clock.
                      LengthCase{"OverASecond", 1550000}, LengthCase{"TwoSeconds", 2000000},
                      LengthCase{"LongestThatFitsTheArgument", 4294967295U}),
    testing_support::CaseName());

// The pause that the program makes learns with the process's own margins,
// which start at 0 (a clock that wakes exactly never makes it wait on the
// clock), one for each range of lengths: wake-ups that come late after
// short sleeps do not move the margin of long ones.
TEST_F(PauseTest, ThePlainPauseLearnsAMarginForEachRangeOfLengths) {
  const int64_t start = clock_.now_ns;
  Pause(10000);
  ASSERT_EQ(clock_.sleeps.size(), 1U);
  EXPECT_EQ(clock_.sleeps[0].wake_ns, start + 10000 * kNsPerUs);
  EXPECT_EQ(clock_.looks, 2);

  for (int i = 0; i < 50; ++i) {
    clock_.script.push_back({.late_ns = 60 * kNsPerUs});
    Pause(500);
  }
  int64_t pause_start = clock_.now_ns;
  Pause(10000);
  EXPECT_EQ(clock_.sleeps.back().wake_ns, pause_start + 10000 * kNsPerUs);
  pause_start = clock_.now_ns;
  Pause(1000);
  EXPECT_LT(clock_.sleeps.back().wake_ns, pause_start + (1000 - 50) * kNsPerUs);
}

// ---------------------------------------------------------------------------
// Wake-ups late and early

// A late wake-up makes that pause late; the next pause is not shortened to
// make up for it, but lasts its own full length from its own start.
TEST_F(PauseTest, ALateWakeUpIsNotMadeUpByShorteningTheNextPause) {
  clock_.script = {SleepEnd{.late_ns = 300 * kNsPerUs}};
  const Span late = TimedPause(10000);
  const Span next = TimedPause(10000);
  EXPECT_THAT(PastDeadline(late, 10000), AllOf(Ge(300 * kNsPerUs), Lt(300 * kNsPerUs + 2 * kLookNs)));
  EXPECT_GE(next.start_ns, late.end_ns);
  ASSERT_EQ(clock_.sleeps.size(), 2U);
  // The second sleep ends the margin learnt from the late wake-up (one
  // step) before the second pause's own deadline.
  EXPECT_EQ(clock_.sleeps[1].wake_ns, next.start_ns + 10000 * kNsPerUs - kMarginRiseNs);
  EXPECT_THAT(PastDeadline(next, 10000), AllOf(Ge(0), Lt(2 * kLookNs)));
}

// A sleep that ends before the deadline (its margin earlier than asked,
// and the wake-up sooner than the margin allowed for) is followed by a wait
// on the clock up to the deadline.
TEST_F(PauseTest, AWakeUpBeforeTheDeadlineIsWaitedOutOnTheClock) {
  margin_ = 80 * kNsPerUs;
  clock_.script = {SleepEnd{.late_ns = 30 * kNsPerUs}};
  const Span span = TimedPause(10000);
  const int64_t deadline = span.start_ns + 10000 * kNsPerUs;
  ASSERT_EQ(clock_.sleeps.size(), 1U);
  EXPECT_EQ(clock_.sleeps[0].wake_ns, deadline - 80 * kNsPerUs);
  EXPECT_THAT(PastDeadline(span, 10000), AllOf(Ge(0), Lt(2 * kLookNs)));
  // 50 us on the clock, a look each 0.1 us.
  EXPECT_GE(clock_.looks, 2 + 50 * kNsPerUs / kLookNs);
  EXPECT_EQ(margin_.load(), 80 * kNsPerUs - kMarginFallNs);
}

// A margin as long as the pause leaves nothing to sleep: the pause is
// waited on the clock alone, and its start is no wake-up to learn from.
TEST_F(PauseTest, APauseNoLongerThanTheMarginIsWaitedOnTheClockAlone) {
  margin_ = 150 * kNsPerUs;
  const Span span = TimedPause(100);
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_THAT(PastDeadline(span, 100), AllOf(Ge(0), Lt(2 * kLookNs)));
  EXPECT_EQ(margin_.load(), 150 * kNsPerUs);
}

// ---------------------------------------------------------------------------
// Interrupts

// A sleep that a signal handler interrupts is resumed to the same absolute
// time: the pause is neither shortened nor lengthened by the interrupt.
TEST_F(PauseTest, AnInterruptedSleepIsResumedToTheSameDeadline) {
  clock_.script = {SleepEnd{.interrupted_after_ns = 3000 * kNsPerUs},
                   SleepEnd{.interrupted_after_ns = 5000 * kNsPerUs}};
  const Span span = TimedPause(10000);
  ASSERT_EQ(clock_.sleeps.size(), 3U);
  for (const SleepCall& sleep : clock_.sleeps) {
    EXPECT_EQ(sleep.wake_ns, span.start_ns + 10000 * kNsPerUs);
    EXPECT_EQ(sleep.flags, TIMER_ABSTIME);
  }
  EXPECT_THAT(PastDeadline(span, 10000), AllOf(Ge(0), Lt(2 * kLookNs)));
  EXPECT_EQ(margin_.load(), 0) << "only the wake-up that ends the sleep teaches the margin";
}

// The interrupt handler pauses too (100 us), in the middle of whatever pause
// it interrupted, and both learn with the same margin: each pause keeps its
// own deadline.
TEST_F(PauseTest, APauseInTheInterruptHandlerLeavesTheInterruptedPauseItsDeadline) {
  Span handler_pause{};
  clock_.script = {SleepEnd{.interrupted_after_ns = 3000 * kNsPerUs,
                            .handler = [&] { handler_pause = TimedPause(100); }},
                   // The handler's own sleep wakes 50 us late.
                   SleepEnd{.late_ns = 50 * kNsPerUs}};
  const Span span = TimedPause(10000);
  EXPECT_THAT(PastDeadline(handler_pause, 100), AllOf(Ge(50 * kNsPerUs), Lt(50 * kNsPerUs + 2 * kLookNs)));
  ASSERT_EQ(clock_.sleeps.size(), 3U);
  EXPECT_EQ(clock_.sleeps[2].wake_ns, clock_.sleeps[0].wake_ns);
  EXPECT_EQ(clock_.sleeps[0].wake_ns, span.start_ns + 10000 * kNsPerUs);
  EXPECT_THAT(PastDeadline(span, 10000), AllOf(Ge(0), Lt(2 * kLookNs)));
  EXPECT_THAT(margin_.load(), AllOf(Ge(0), ::testing::Le(kMaxMarginNs)));
}

// ---------------------------------------------------------------------------
// The margin

// Wake-ups 60 us late: the margin rises by a step at a time until the
// pauses end on time (to within the margin's step down, by which it keeps
// probing); it then stays close to the lateness.
TEST_F(PauseTest, TheMarginRisesUntilLateWakeUpsEndOnTime) {
  for (int i = 0; i < 100; ++i) clock_.script.push_back({.late_ns = 60 * kNsPerUs});
  TimedPause(500);
  EXPECT_EQ(margin_.load(), kMarginRiseNs) << "one wake-up moves the margin one step";
  for (int i = 1; i < 50; ++i) TimedPause(500);
  for (int i = 50; i < 100; ++i) {
    const Span span = TimedPause(500);
    EXPECT_THAT(PastDeadline(span, 500), AllOf(Ge(0), Lt(kMarginFallNs + 2 * kLookNs)))
        << "pause " << i;
  }
  EXPECT_THAT(margin_.load(), AllOf(Ge(60 * kNsPerUs - kMarginFallNs),
                                    Lt(60 * kNsPerUs + kMarginRiseNs)));
}

// A machine that wakes very late: the margin stops at its bound, and the
// pauses end late rather than keep the processor busy for longer.
TEST_F(PauseTest, TheMarginStopsAtItsBound) {
  for (int i = 0; i < 100; ++i) clock_.script.push_back({.late_ns = 5000 * kNsPerUs});
  Span last{};
  for (int i = 0; i < 100; ++i) last = TimedPause(10000);
  EXPECT_EQ(margin_.load(), kMaxMarginNs);
  EXPECT_GE(PastDeadline(last, 10000), 5000 * kNsPerUs - kMaxMarginNs);
}

// Wake-ups on time again: the margin falls back, a small step at a time,
// to 0 and no further.
TEST_F(PauseTest, TheMarginFallsBackToZeroWhenWakeUpsComeOnTime) {
  margin_ = 20 * kNsPerUs;
  constexpr int kStepsDown = 20 * kNsPerUs / kMarginFallNs;
  for (int i = 1; i < kStepsDown; ++i) TimedPause(500);
  EXPECT_EQ(margin_.load(), kMarginFallNs);
  for (int i = 0; i < 10; ++i) TimedPause(500);
  EXPECT_EQ(margin_.load(), 0);
}

// ---------------------------------------------------------------------------
// Never shorter

// Pauses of the update's lengths, with wake-ups from on time to 0.4 ms late
// and interrupts now and then: no pause ever returns before its deadline,
// and none waits on the clock for longer than the margin's bound.
TEST_F(PauseTest, NoPauseEndsBeforeItsDeadline) {
  constexpr uint32_t kLengths[] = {500, 1000, 10000, 11000, 50000};
  uint32_t state = 12345;
  auto next = [&state](uint32_t below) {
    state = state * 1664525U + 1013904223U;
    return (state >> 8U) % below;
  };
  for (int i = 0; i < 3000; ++i) {
    const uint32_t us = kLengths[next(5)];
    if (next(10) == 0) {
      clock_.script.push_back({.interrupted_after_ns = static_cast<int64_t>(next(us)) * 10});
    }
    clock_.script.push_back({.late_ns = static_cast<int64_t>(next(400)) * kNsPerUs});
    const int looks_before = clock_.looks;
    const Span span = TimedPause(us);
    ASSERT_GE(PastDeadline(span, us), 0) << "pause " << i << " of " << us << " us";
    EXPECT_LE(static_cast<int64_t>(clock_.looks - looks_before - 2) * kLookNs, kMaxMarginNs)
        << "pause " << i;
  }
}

}  // namespace
