// The virtual board boots what its flash holds, as the chip does: at reset an
// erased first word starts the system bootloader, a vector table that boots
// starts the firmware, anything else faults the core and nothing answers,
// reset after reset (the board is bricked) until BOOT0 is raised. Go starts a
// vector table the same way. The chip's view is its own, written apart from
// the flasher's image check, so that each can catch the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "faults.h"
#include "board_run.h"
#include "case_name.h"
#include "process.h"

namespace {

using testing_support::PrintTo;
using ::testing::HasSubstr;
using testing_support::ProgramRun;
using vboard::Running;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBase = 0x08000000;
const Bytes kEntryRequest{0xFE, 0x01, 0xFE};
const Bytes kGetCommand{0x00, 0xFF};

// A vector table: the initial stack pointer, the reset vector.
Bytes Table(uint32_t sp, uint32_t reset) {
  Bytes table;
  for (const uint32_t word : {sp, reset}) {
    for (unsigned shift = 0; shift < 32; shift += 8) table.push_back(static_cast<uint8_t>(word >> shift));
  }
  return table;
}

Bytes Text(const std::string& text) { return {text.begin(), text.end()}; }

// Page 0 erased, then `bytes` at the flash base followed by code (nop,
// 0x46c0) to the end of the first block, unless `bytes` is empty.
void PutAtFlashBase(vboard::Board& board, const Bytes& bytes) {
  board.flash().ErasePage(0);
  if (bytes.empty()) return;
  Bytes block = bytes;
  while (block.size() < 256) block.push_back(block.size() % 2 == 0 ? 0xC0 : 0x46);
  board.flash().Program(kBase, block);
}

// What answers on the bus once the chip has had time to start: the
// bootloader takes Get's command frame, the firmware the entry request.
struct Answers {
  bool bootloader;
  bool firmware;
};

Answers WhatAnswers(vboard::Board& board, vboard::Clock& clock) {
  clock.Advance(std::max(board.config().boot_delay_us, board.config().firmware_start_us));
  const bool bootloader = board.Write(vboard::kBootloaderAddress, kGetCommand);
  const bool firmware = board.Write(board.config().app_address, kEntryRequest);
  return {bootloader, firmware};
}

struct ResetCase {
  const char* name;
  std::optional<Bytes> flash_base;  // nullopt: the old firmware of a new board
  bool boot0_high;
  Running starts;
};

class ResetTest : public ::testing::TestWithParam<ResetCase> {
 protected:
  vboard::Clock clock_;
  vboard::Board board_{vboard::BoardConfig{}, clock_};
};

TEST_P(ResetTest, StartsWhatFlashAndBoot0SayAndOnlyThatAnswers) {
  const ResetCase& reset = GetParam();
  if (reset.flash_base) PutAtFlashBase(board_, *reset.flash_base);
  board_.set_boot0_high(reset.boot0_high);

  board_.PowerCycle();
  EXPECT_EQ(board_.running(), reset.starts);
  EXPECT_EQ(board_.BootsInto(), reset.starts);
  EXPECT_EQ(board_.Bricked(), reset.starts == Running::kNothing);
  const Answers answers = WhatAnswers(board_, clock_);
  EXPECT_EQ(answers.bootloader, reset.starts == Running::kBootloader);
  EXPECT_EQ(answers.firmware, reset.starts == Running::kFirmware);

  // The next reset starts the same: a faulting board stays lost.
  board_.PowerCycle();
  EXPECT_EQ(board_.running(), reset.starts);
}

INSTANTIATE_TEST_SUITE_P(
    Flash, ResetTest,
    ::testing::Values(
        ResetCase{"TheOldFirmware", std::nullopt, false, Running::kFirmware},
        ResetCase{"ErasedFirstWord", Bytes{}, false, Running::kBootloader},
        ResetCase{"ErasedFirstWordAndTheRestOfAnImage", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x09, 0x00, 0x00, 0x08},
                  false, Running::kBootloader},
        // This chip's SRAM: 16 KiB at 0x20000000.
        ResetCase{"StackPointerAtTheEndOfSram", Table(0x20004000, kBase + 9), false, Running::kFirmware},
        ResetCase{"StackPointerOneWordPastSram", Table(0x20004004, kBase + 9), false, Running::kNothing},
        ResetCase{"StackPointerAtTheStartOfSram", Table(0x20000000, kBase + 9), false, Running::kNothing},
        // Core-coupled RAM, which other STM32s have and this one has not:
        // the flasher lets it pass, the chip faults.
        ResetCase{"StackPointerInCcmRam", Table(0x10002000, kBase + 9), false, Running::kNothing},
        // The core ignores the two low bits; the flasher is stricter.
        ResetCase{"StackPointerNotWordAligned", Table(0x20001FFE, kBase + 9), false, Running::kFirmware},
        ResetCase{"EvenResetVector", Table(0x20002000, kBase + 8), false, Running::kNothing},
        ResetCase{"ResetVectorInTheAliasAtZero", Table(0x20002000, 0x11), false, Running::kFirmware},
        // Past the old firmware's 24 KiB flash is erased: no instruction.
        ResetCase{"ResetVectorIntoErasedFlash", Table(0x20002000, kBase + 0x8001), false, Running::kNothing},
        ResetCase{"ResetVectorPastFlash", Table(0x20002000, kBase + 0x10001), false, Running::kNothing},
        ResetCase{"AnElfFile", Bytes{0x7F, 'E', 'L', 'F', 1, 1, 1, 0}, false, Running::kNothing},
        ResetCase{"AnHtmlPage", Text("<!DOCTYPE html>"), false, Running::kNothing},
        // BOOT0 high: the bootloader, whatever flash holds.
        ResetCase{"Boot0HighAndTheOldFirmware", std::nullopt, true, Running::kBootloader},
        ResetCase{"Boot0HighAndAnElfFile", Bytes{0x7F, 'E', 'L', 'F', 1, 1, 1, 0}, true,
                  Running::kBootloader}),
    testing_support::CaseName());

// Go loads the stack pointer and the reset vector from the table at its
// address, as a reset does.
class GoTest : public ResetTest {};

TEST_F(GoTest, ATableThatDoesNotBootFaultsTheCoreAndTheBoardIsBricked) {
  PutAtFlashBase(board_, Table(0x20002000, kBase + 8));  // even reset vector
  board_.EnterBootloader();
  board_.StartCode(kBase);
  EXPECT_EQ(board_.running(), Running::kNothing);
  EXPECT_TRUE(board_.Bricked());
  const Answers answers = WhatAnswers(board_, clock_);
  EXPECT_FALSE(answers.bootloader);
  EXPECT_FALSE(answers.firmware);
}

TEST_F(GoTest, ErasedFlashFaultsTheCoreButAResetStartsTheBootloader) {
  PutAtFlashBase(board_, {});
  board_.EnterBootloader();
  board_.StartCode(kBase);
  EXPECT_EQ(board_.running(), Running::kNothing);
  EXPECT_FALSE(board_.Bricked());
  board_.PowerCycle();
  EXPECT_TRUE(WhatAnswers(board_, clock_).bootloader);
}

TEST_F(GoTest, AVectorTableThatBootsStartsTheFirmwareWhichTakesTheEntryRequest) {
  PutAtFlashBase(board_, Table(0x20004000, kBase + 9));
  board_.EnterBootloader();
  board_.StartCode(kBase);
  EXPECT_EQ(board_.running(), Running::kFirmware);
  const Answers answers = WhatAnswers(board_, clock_);
  EXPECT_FALSE(answers.bootloader);
  EXPECT_TRUE(answers.firmware);
  EXPECT_EQ(board_.running(), Running::kBootloader);
}

// ---------------------------------------------------------------------------
// The firmware's own start: it answers at its address a while after the
// reset or Go that starts it

class FirmwareStartTest : public ::testing::Test {
 protected:
  // A bus without time: the start is met to the microsecond.
  static vboard::BoardConfig WithoutBusTime() {
    vboard::BoardConfig config;
    config.bus_clock_hz = 0;
    return config;
  }

  // Whether the firmware acknowledges its address now (a quick write, as a
  // probe asks; it changes nothing on the board).
  bool FirmwareAnswersNow() { return board_.Quick(board_.config().app_address, false); }

  void Fault(const std::string& spec) {
    std::string error;
    const auto faults = vboard::Faults::Parse(spec, &error);
    ASSERT_TRUE(faults) << error;
    board_.faults().Merge(*faults);
  }

  void Go() {
    PutAtFlashBase(board_, Table(0x20004000, kBase + 9));
    board_.EnterBootloader();
    board_.StartCode(kBase);
  }

  vboard::Clock clock_;
  vboard::Board board_{WithoutBusTime(), clock_};
};

TEST_F(FirmwareStartTest, AnswersOnlyOnceItHasStartedAfterGoAndAfterAReset) {
  const uint64_t start = board_.config().firmware_start_us;
  ASSERT_EQ(start, 50000U);
  for (const bool by_go : {true, false}) {
    if (by_go) {
      Go();
    } else {
      board_.PowerCycle();
    }
    ASSERT_EQ(board_.running(), Running::kFirmware);
    clock_.Advance(start - 1);
    EXPECT_FALSE(FirmwareAnswersNow()) << (by_go ? "after Go" : "after a reset");
    clock_.Advance(1);
    EXPECT_TRUE(FirmwareAnswersNow()) << (by_go ? "after Go" : "after a reset");
  }
}

TEST_F(FirmwareStartTest, AnAbsentFirmwareNeverAnswers) {
  Fault("firmware-absent");
  EXPECT_FALSE(FirmwareAnswersNow());
  Go();
  clock_.Advance(3600ULL * 1000000ULL);
  EXPECT_FALSE(FirmwareAnswersNow());
}

TEST_F(FirmwareStartTest, ASilentNewFirmwareLetsTheOldOneAnswerButNeverAnswersItself) {
  Fault("new-firmware-silent");
  EXPECT_TRUE(FirmwareAnswersNow());  // the firmware that ran before the run
  Go();
  clock_.Advance(3600ULL * 1000000ULL);
  EXPECT_EQ(board_.running(), Running::kFirmware);
  EXPECT_FALSE(FirmwareAnswersNow());
}

// ---------------------------------------------------------------------------
// A bricked board, as the runner shows it, and its recovery through BOOT0

class BrickedBoardTest : public ::testing::Test {
 protected:
  ProgramRun Runner(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{VBOARD_RUN, "--board", board_.board_dir()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testing_support::RunProgram(argv, {.directory = board_.dir().path()});
  }

  ProgramRun Flasher(const std::string& image, const std::vector<std::string>& options = {}) const {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"--", FLASHER, "15", image});
    return Runner(arguments);
  }

  testing_support::BoardRun board_;
};

TEST_F(BrickedBoardTest, IsSummarisedAsBrickedAndReachedAgainThroughBoot0) {
  // An image built for a chip with core-coupled RAM at 0x10000000, where
  // its stack lies, on a chip whose product ID the flasher does not know:
  // it cannot tell the image from one for this chip, and Go is
  // acknowledged; this chip has no such RAM and faults. The flasher sees
  // that nothing answers after Go, but the board is lost.
  vboard::BoardConfig unknown_part;
  unknown_part.product_id = 0x999;
  board_.NewBoard(unknown_part);
  std::vector<uint8_t> foreign = testing_support::NewImage(5000);
  const Bytes ccm_stack = Table(0x10002000, kBase + 0x101);
  std::copy(ccm_stack.begin(), ccm_stack.end(), foreign.begin());
  testing_support::WriteBytes(board_.dir().Join("foreign.bin"), foreign);
  testing_support::WriteBytes(board_.dir().Join("good.bin"), testing_support::NewImage(5000));

  ProgramRun run = Flasher("foreign.bin");
  EXPECT_EQ(run.status, 244) << run.out;
  EXPECT_THAT(run.out, HasSubstr("Code executed successfully\nNew firmware does not answer\n"));
  EXPECT_THAT(run.out, HasSubstr("  running:     nothing (Go at 0x08000000 found no vector table "
                                 "that boots), firmware address 0x15\n"));
  EXPECT_THAT(run.out, HasSubstr("  at reset:    nothing, the core faults: bricked"));

  // Nothing answers, reset after reset: the entry request goes nowhere and
  // Get finds no bootloader.
  run = Flasher("good.bin", {"--power-cycle"});
  EXPECT_EQ(run.status, 253);
  EXPECT_THAT(run.out, HasSubstr("error receiving data -1\n"));
  EXPECT_THAT(run.out, HasSubstr("  running:     nothing (the core faulted at reset)"));

  // BOOT0 high: the bootloader at reset, and the update goes through.
  run = Runner({"--boot0", "high", "--power-cycle"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("  running:     system bootloader (answers at 0x41)"));
  EXPECT_THAT(run.out, HasSubstr("  at reset:    system bootloader (BOOT0 high); with BOOT0 low: "
                                 "nothing, the core faults: bricked"));
  run = Flasher("good.bin", {"--expect", "good.bin"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("  running:     firmware (started by Go at 0x08000000)"));

  // BOOT0 low again (kept with the board until changed): the new firmware.
  run = Runner({"--boot0", "low", "--power-cycle"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("  running:     firmware, firmware address 0x15\n"));
  EXPECT_THAT(run.out, HasSubstr("  at reset:    firmware (flash holds a vector table that boots)\n"));
  EXPECT_FALSE(board_.Board()->Bricked());
}

TEST_F(BrickedBoardTest, TheRunnerTakesOnlyHighOrLowForBoot0) {
  const ProgramRun run = Runner({"--boot0", "1"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("vboard-run: --boot0 takes high or low\n"));
}

}  // namespace
