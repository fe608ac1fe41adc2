// Every pause of an update, in-process on the virtual board's clock: what
// the flasher asks each Pause for, what the board records, and how long the
// pause lasts. The linker routes every call of Pause(uint32_t) in this test
// executable through __wrap__Z5Pausej below (--wrap=_Z5Pausej), which notes
// the asked length and the board's clock when the pause starts and returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "bootloader.h"
#include "pause.h"
#include "programming.h"

namespace {

struct AskedPause {
  uint32_t asked_us;
  uint64_t start_us;  // the board's clock when Pause was called
  uint64_t end_us;    // and when it returned
};

// Where the pauses are noted while a test records; null otherwise.
std::vector<AskedPause>* recorded_pauses = nullptr;
const vboard::Clock* recording_clock = nullptr;

}  // namespace

extern "C" {

void __real__Z5Pausej(uint32_t microseconds);

void __wrap__Z5Pausej(uint32_t microseconds) {
  if (recorded_pauses == nullptr) {
    __real__Z5Pausej(microseconds);
    return;
  }
  const uint64_t start = recording_clock->NowUs();
  __real__Z5Pausej(microseconds);
  recorded_pauses->push_back({microseconds, start, recording_clock->NowUs()});
}

}  // extern "C"

namespace {

using testing_support::BoardFixture;

class UpdatePausesTest : public BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    OpenBootloaderChannel();
    recorded_pauses = &pauses_;
    recording_clock = &clock_;
  }

  void TearDown() override {
    recorded_pauses = nullptr;
    recording_clock = nullptr;
    BoardFixture::TearDown();
  }

  std::vector<AskedPause> pauses_;
};

// An update from the Get exchange on (the Get command, the pause before its
// reply, Receive, then the programming plan of a 64 KiB image: 32 pages,
// 256 blocks): every pause the flasher asks for is one sleep in the board's
// transcript of exactly the asked length, and lasts exactly that long on the
// board's clock, never less. The program's looks at the clock within a pause
// cost it nothing.
TEST_F(UpdatePausesTest, EveryPauseLastsWhatTheFlasherAsksAndTheTranscriptShowsIt) {
  const std::vector<uint8_t> bytes(64 * 1024, 0x5A);

  int plan = -99;
  Printed([&] {
    static_cast<void>(SendGetCmd());
    Pause(10000);
    ASSERT_GE(Receive(rcvData.data()), 0);
    plan = RunProgrammingPlan(bytes);
  });
  ASSERT_EQ(plan, 0);

  std::vector<uint64_t> asked;
  for (const AskedPause& pause : pauses_) {
    asked.push_back(pause.asked_us);
    ASSERT_EQ(pause.end_us - pause.start_us, pause.asked_us)
        << "pause " << asked.size() << " of " << pause.asked_us << " us";
  }
  EXPECT_EQ(Sleeps(), asked);
  // The Get pause and the plan's: 1802 of the 1804 pauses of a whole update
  // (the other two, after the entry request, are the same 10 ms pause).
  EXPECT_EQ(asked.size(), 1802U);
}

}  // namespace
