// The program's clock and sleeps as the board's dispatcher serves them
// (I2cDev::MonotonicNow, ClockSleep, Sleep): what a look at the monotonic
// clock costs, and how relative and absolute sleeps move the board's clock
// and show in the transcript.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "clock.h"
#include "i2c_dev.h"
#include "system_bootloader.h"

namespace {

using ::testing::ElementsAre;
using vboard::TimespecFromUs;
using vboard::UsFromTimespec;

// The C library itself: nothing is wrapped in this executable.
const vboard::LibcCalls kLibc{::open,  ::close,     ::read,            ::write,        ::ioctl,
                              ::tcflush, ::nanosleep, ::clock_nanosleep, ::clock_gettime};

// Each event of the transcript in short: "sleep 10000", "read", ...
std::vector<std::string> Short(const std::vector<vboard::Event>& events) {
  std::vector<std::string> lines;
  for (const vboard::Event& event : events) {
    switch (event.kind) {
      case vboard::Event::Kind::kSleep: lines.push_back("sleep " + std::to_string(event.amount)); break;
      case vboard::Event::Kind::kRead: lines.push_back("read"); break;
      default: lines.push_back("other"); break;
    }
  }
  return lines;
}

class BoardClockTest : public ::testing::Test {
 protected:
  BoardClockTest() : board_({}, clock_), device_(board_, transcript_, kLibc) {
    board_.EnterBootloader();
    clock_.Advance(board_.config().boot_delay_us);
    fd_ = device_.Open(vboard::kDefaultBusPath, O_RDWR);
    device_.Ioctl(fd_, I2C_SLAVE, vboard::kBootloaderAddress);
    mark_ = transcript_.events().size();
  }
  ~BoardClockTest() override { device_.CloseAll(); }

  uint64_t LookUs() { return UsFromTimespec(device_.MonotonicNow()); }

  int SleepUntil(const timespec& deadline) {
    return device_.ClockSleep(TIMER_ABSTIME, &deadline, nullptr);
  }

  // One transfer on the bus, a read from the bootloader; returns its bus
  // time.
  uint64_t Transfer() {
    const uint64_t start = clock_.NowUs();
    uint8_t byte = 0;
    static_cast<void>(device_.Read(fd_, &byte, 1));
    return clock_.NowUs() - start;
  }

  // The events since the constructor, in short.
  std::vector<std::string> Events() const {
    const auto& events = transcript_.events();
    return Short({events.begin() + static_cast<std::ptrdiff_t>(mark_), events.end()});
  }

  vboard::Clock clock_;
  vboard::Board board_;
  vboard::Transcript transcript_;
  vboard::I2cDev device_;
  int fd_ = -1;
  std::size_t mark_ = 0;
  const uint64_t read_us_ = board_.config().clock_read_us;
};

// A program polling the clock with nothing else between moves it on: each
// look shows the time it began and takes clock_read_us.
TEST_F(BoardClockTest, LooksOneAfterAnotherEachTakeTheirTime) {
  const uint64_t start = clock_.NowUs();
  EXPECT_EQ(LookUs(), start);
  EXPECT_EQ(LookUs(), start + read_us_);
  const uint64_t bus_us = Transfer();
  EXPECT_EQ(LookUs(), start + 2 * read_us_ + bus_us);
  EXPECT_EQ(clock_.NowUs(), start + 3 * read_us_ + bus_us);
}

// A pause: a look, a sleep to the deadline it gives, a look that finds the
// deadline come. One sleep of the asked length in the transcript, from the
// first look; the looks cost the pause nothing.
TEST_F(BoardClockTest, ALookThenASleepToItsDeadlineIsOnePauseOfExactlyThatLength) {
  const uint64_t start = LookUs();
  EXPECT_EQ(SleepUntil(TimespecFromUs(start + 10000)), 0);
  EXPECT_EQ(LookUs(), start + 10000);
  EXPECT_EQ(clock_.NowUs(), start + 10000);
  EXPECT_THAT(Events(), ElementsAre("sleep 10000"));
  EXPECT_EQ(transcript_.events().back().time_us, start);
}

// Only the first look after a sleep is the pause's check; a second one is
// polling again.
TEST_F(BoardClockTest, TheLookAfterASleepIsFreeAndTheNextOneIsNot) {
  const timespec pause = TimespecFromUs(500);
  const uint64_t start = clock_.NowUs();
  EXPECT_EQ(device_.Sleep(&pause, nullptr), 0);
  EXPECT_EQ(LookUs(), start + 500);
  EXPECT_EQ(LookUs(), start + 500);
  EXPECT_EQ(clock_.NowUs(), start + 500 + read_us_);
}

// A sleep to a deadline that does not follow a look at once (a transfer came
// between) runs from when it is called: the look has had its time.
TEST_F(BoardClockTest, ASleepAfterATransferRunsFromWhenItIsCalled) {
  const uint64_t start = LookUs();
  const uint64_t bus_us = Transfer();
  EXPECT_EQ(SleepUntil(TimespecFromUs(start + 10000)), 0);
  EXPECT_EQ(clock_.NowUs(), start + 10000);
  EXPECT_THAT(Events(), ElementsAre("read", "sleep " + std::to_string(10000 - read_us_ - bus_us)));
}

// A deadline already past: a sleep of nothing, and the clock stays.
TEST_F(BoardClockTest, ASleepToADeadlinePastTakesNoTime) {
  const uint64_t start = LookUs();
  const uint64_t bus_us = Transfer();
  EXPECT_EQ(SleepUntil(TimespecFromUs(start + read_us_ / 2)), 0);
  EXPECT_EQ(clock_.NowUs(), start + read_us_ + bus_us);
  EXPECT_THAT(Events(), ElementsAre("read", "sleep 0"));
}

// The board keeps whole microseconds: a deadline between two of them ends
// at the later one, never before the deadline.
TEST_F(BoardClockTest, ADeadlineBetweenMicrosecondsEndsAtTheNextOne) {
  const uint64_t start = LookUs();
  timespec deadline = TimespecFromUs(start + 10000);
  deadline.tv_nsec += 1;
  EXPECT_EQ(SleepUntil(deadline), 0);
  EXPECT_EQ(clock_.NowUs(), start + 10001);
  EXPECT_THAT(Events(), ElementsAre("sleep 10001"));
}

// clock_nanosleep without TIMER_ABSTIME is a sleep of the given length, as
// nanosleep is.
TEST_F(BoardClockTest, ARelativeClockSleepIsAPauseOfItsLength) {
  const uint64_t start = clock_.NowUs();
  const timespec length = TimespecFromUs(2000);
  EXPECT_EQ(device_.ClockSleep(0, &length, nullptr), 0);
  EXPECT_EQ(clock_.NowUs(), start + 2000);
  EXPECT_THAT(Events(), ElementsAre("sleep 2000"));
}

// In real time the program reads the system's monotonic clock, and a sleep
// to a deadline on it ends no earlier than the deadline; the transcript
// keeps the sleep, from the look before it, and what it really took.
TEST(RealTimeBoardClockTest, ASleepToADeadlineEndsNoEarlierThanItAndShowsWhatItTook) {
  vboard::Clock clock(true);
  vboard::Board board({}, clock);
  vboard::Transcript transcript;
  vboard::I2cDev device(board, transcript, kLibc);
  const uint64_t start_us = UsFromTimespec(device.MonotonicNow());
  timespec system_start{};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &system_start), 0);
  EXPECT_LE(start_us, UsFromTimespec(system_start));
  const timespec deadline = TimespecFromUs(start_us + 2000);
  EXPECT_EQ(device.ClockSleep(TIMER_ABSTIME, &deadline, nullptr), 0);
  timespec end{};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &end), 0);
  EXPECT_GE(UsFromTimespec(end), start_us + 2000);
  ASSERT_EQ(transcript.events().size(), 1U);
  const vboard::Event& sleep = transcript.events()[0];
  EXPECT_EQ(sleep.kind, vboard::Event::Kind::kSleep);
  EXPECT_EQ(sleep.amount, 2000U);
  // Whole microseconds on both clocks: within 2 us of the length.
  EXPECT_GE(sleep.actual_us, 1998U);
}

}  // namespace
