// The progress line over a real pseudo-terminal on standard error: the step,
// the percentage and the time left, from the owner's wait and then from the
// pace, rewritten in place at most every 100 ms; nothing of it on a pipe or
// in a file; the programming plan's log the same with and without it. The
// board's virtual clock is the program's monotonic clock (a look at it costs
// nothing here), so every pace is exact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "bootloader.h"
#include "case_name.h"
#include "outputs.h"
#include "print.h"
#include "process.h"
#include "programming.h"
#include "progress.h"

namespace {

using testing_support::PrintTo;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::BoardFixture;
using testing_support::Outputs;
using testing_support::PseudoTerminal;
using testing_support::WithoutStatusLine;
using testing_support::Written;

constexpr const char* kErase = "\r\033[K";

std::string Drawn(const std::string& text) { return "\r" + text + "\033[K"; }

// An image that a board would boot: initial stack pointer in RAM, reset
// vector inside the image.
std::vector<uint8_t> BootableImage(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
  const std::vector<uint8_t> vectors{0x00, 0x20, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08};
  std::copy(vectors.begin(), vectors.end(), bytes.begin());
  return bytes;
}

vboard::BoardConfig WithFreeClockLooks() {
  vboard::BoardConfig config;
  config.clock_read_us = 0;
  return config;
}

class ProgressTest : public BoardFixture {
 protected:
  ProgressTest() : BoardFixture(WithFreeClockLooks()) {}

  void TearDown() override {
    On(Outputs::kTwoFiles, [] { ProgressEnd(); });
    BoardFixture::TearDown();
  }

  Written On(Outputs outputs, const std::function<void()>& action) {
    return testing_support::OnOutputs(terminal_, outputs, action);
  }

  PseudoTerminal terminal_;
};

// ---------------------------------------------------------------------------
// The line

struct PaceCase {
  const char* name;
  const char* step;
  int total;
  std::string begun;     // the line at the step's start
  int done;              // units done ...
  uint64_t elapsed_us;   // ... this long after the start
  std::string advanced;  // the line then; empty: not rewritten yet
};

class PaceTest : public ProgressTest, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(PaceTest, TheLineShowsTheStepThePercentageAndTheTimeLeft) {
  const PaceCase& c = GetParam();
  const Written written = On(Outputs::kTerminalAndFile, [&] {
    ProgressBegin(c.step, c.total);
    clock_.Advance(c.elapsed_us);
    ProgressAdvance(c.done);
    ProgressEnd();
  });
  const std::string advanced = c.advanced.empty() ? "" : Drawn(c.advanced);
  EXPECT_EQ(written.terminal, Drawn(c.begun) + advanced + kErase);
  EXPECT_EQ(written.out, "");
}

// The owner's wait at 100 kHz: 73.17 ms a block written and read back,
// 36.39 ms a block read, 50 ms a page erased. Seconds are rounded up.
INSTANTIATE_TEST_SUITE_P(
    Steps, PaceTest,
    ::testing::Values(
        // 256 x 73.17 ms = 18.7 s; 253 blocks left: 18.5 s.
        PaceCase{"WritingFromTheOwnersWaitUntilAPaceIsMeasured", kProgressWriting, 256,
                 "writing   0%, about 19 s left", 3, 300000, "writing   1%, about 19 s left"},
        // The pace of a 400 kHz bus, 37.5 ms a block: 192 left, 7.2 s.
        PaceCase{"WritingAtTheMeasuredPace", kProgressWriting, 256, "writing   0%, about 19 s left",
                 64, 2400000, "writing  25%, about 8 s left"},
        PaceCase{"VerifyingFromTheOwnersWaitThenAtItsPace", kProgressVerifying, 256,
                 "verifying   0%, about 10 s left", 128, 3200000,
                 "verifying  50%, about 4 s left"},
        // Page 0 erased after 61 ms: too soon to rewrite the line.
        PaceCase{"ErasingRewritesNoSoonerThan100Ms", kProgressErasing, 32,
                 "erasing   0%, about 2 s left", 1, 61000, ""},
        // 4096 x 36.39 ms = 149 s; then 3996 left at 100 ms each.
        PaceCase{"ReadingForMinutes", kProgressReading, 4096,
                 "reading   0%, about 2 min 30 s left", 100, 10000000,
                 "reading   2%, about 6 min 40 s left"},
        PaceCase{"AStepWithoutAModelShowsTheTimeLeftOnceItHasAPace", "checking", 10,
                 "checking   0%", 5, 1000000, "checking  50%, about 1 s left"},
        PaceCase{"AtTheEndNoTimeIsLeftToShow", kProgressWriting, 20,
                 "writing   0%, about 2 s left", 20, 500000, "writing 100%"}),
    testing_support::CaseName());

TEST_F(ProgressTest, TheLineIsRewrittenInPlaceAtMostEvery100Ms) {
  const Written written = On(Outputs::kTerminalAndFile, [&] {
    ProgressBegin(kProgressWriting, 100);
    for (int block = 1; block <= 6; ++block) {
      clock_.Advance(40000);
      ProgressAdvance(block);
    }
    ProgressEnd();
    ProgressEnd();  // an ended step erases nothing more
  });
  // 100 x 73.17 ms = 7.3 s; at 120 ms (3 done) still the owner's wait,
  // at 240 ms (6 done) the pace of 40 ms a block: 94 left, 3.8 s.
  EXPECT_EQ(written.terminal, Drawn("writing   0%, about 8 s left") +
                                  Drawn("writing   3%, about 8 s left") +
                                  Drawn("writing   6%, about 4 s left") + kErase);
}

TEST_F(ProgressTest, ANewStepReplacesTheLine) {
  const Written written = On(Outputs::kTerminalAndFile, [&] {
    ProgressBegin(kProgressErasing, 3);
    ProgressBegin(kProgressWriting, 20);
    ProgressEnd();
  });
  EXPECT_EQ(written.terminal,
            Drawn("erasing   0%, about 1 s left") + Drawn("writing   0%, about 2 s left") + kErase);
}

struct NoTerminalCase {
  const char* name;
  Outputs outputs;
};

class NoTerminalTest : public ProgressTest, public ::testing::WithParamInterface<NoTerminalCase> {};

TEST_P(NoTerminalTest, NothingOfItIsWritten) {
  const Written written = On(GetParam().outputs, [&] {
    ProgressBegin(kProgressWriting, 20);
    for (int block = 1; block <= 20; ++block) {
      clock_.Advance(200000);
      ProgressAdvance(block);
      Print("Page %d programmed successfully\n", 20 - block);
    }
    ProgressEnd();
  });
  EXPECT_EQ(written.terminal, "");
  EXPECT_EQ(written.err, "");
  EXPECT_THAT(written.out, StartsWith("Page 19 programmed successfully\nPage 18 "));
  EXPECT_EQ(written.out.find('\r'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Outputs, NoTerminalTest,
                         ::testing::Values(NoTerminalCase{"StandardErrorInAFile", Outputs::kTwoFiles},
                                           NoTerminalCase{"StandardErrorIntoAPipe",
                                                          Outputs::kFileAndPipe},
                                           NoTerminalCase{"BothInOneFile", Outputs::kOneFile}),
                         testing_support::CaseName());

// ---------------------------------------------------------------------------
// In the programming plan

class PlanProgressTest : public ProgressTest {
 protected:
  void SetUp() override {
    ProgressTest::SetUp();
    OpenBootloaderChannel();
  }
  void TearDown() override {
    ClosePort();
    ProgressTest::TearDown();
  }

  // The whole plan with the outputs given, from a board in its bootloader.
  Written Plan(Outputs outputs) {
    ClosePort();
    OpenBootloaderChannel();
    int result = -99;
    const Written written = On(outputs, [&] { result = RunProgrammingPlan(image_); });
    EXPECT_EQ(result, 0) << written.out;
    return written;
  }

  std::vector<uint8_t> image_ = BootableImage(10000);  // 5 pages, 40 blocks
};

TEST_F(PlanProgressTest, TheLogIsTheSameWithTheLineOnStandardErrorOrOnTheSameTerminal) {
  const Written apart = Plan(Outputs::kTwoFiles);
  ASSERT_THAT(apart.out, HasSubstr("Page 39 programmed successfully\n"));
  EXPECT_EQ(apart.err, "");

  const Written on_terminal = Plan(Outputs::kTerminalAndFile);
  EXPECT_EQ(on_terminal.out, apart.out);
  // 5 pages x 50 ms; 40 blocks x 73.17 ms = 2.9 s. Every drawing is erased
  // in the end, and nothing else reached the terminal.
  EXPECT_THAT(on_terminal.terminal, StartsWith(Drawn("erasing   0%, about 1 s left")));
  EXPECT_THAT(on_terminal.terminal,
              HasSubstr(std::string(kErase) + Drawn("writing   0%, about 3 s left")));
  EXPECT_THAT(on_terminal.terminal, ::testing::EndsWith(kErase));
  EXPECT_EQ(WithoutStatusLine(on_terminal.terminal), "");

  // On one terminal the log's bytes come out whole and in order between the
  // drawings, and the line is off the screen when each of them starts.
  const Written shared = Plan(Outputs::kOneTerminal);
  EXPECT_EQ(WithoutStatusLine(shared.terminal), apart.out);
  EXPECT_THAT(shared.terminal,
              HasSubstr(Drawn("writing   0%, about 3 s left") + kErase + "mem data read 256, 256\n" +
                        Drawn("writing   0%, about 3 s left") + kErase +
                        "Page 39 programmed successfully\n"));
}

}  // namespace
