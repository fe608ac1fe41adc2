// The virtual board boots what its flash holds, as the chip does: at
// power-on a part with the empty check starts the system bootloader when the
// first word of flash is erased (and a system reset boots by that flag as it
// was latched); a vector table that boots starts the firmware; anything else,
// on a part without the empty check an erased table too, faults the core and
// nothing answers, reset after reset (the board is bricked) until BOOT0 is
// raised. Go starts a vector table the same way, without any check. The
// firmware answers once it has started. The chip's view is its own, written
// apart from the flasher's image check, so that each can catch the other.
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
  const bool bootloader = board.Write(board.config().bootloader_address, kGetCommand);
  const bool firmware = board.Write(board.config().app_address, kEntryRequest);
  return {bootloader, firmware};
}

// A board of `part` in this process.
class BoardOfAPart {
 protected:
  explicit BoardOfAPart(const vboard::Part& part) : board_(vboard::ConfigForPart(part), clock_) {}

  vboard::Clock clock_;
  vboard::Board board_;
};

struct ResetCase {
  const char* name;
  const vboard::Part* part;
  std::optional<Bytes> flash_base;  // nullopt: the old firmware of a new board
  bool boot0_high;
  Running starts;
};

const vboard::Part* const kWithoutCheck = &vboard::kStm32F07x;  // 0x448, 16 KiB SRAM
const vboard::Part* const kWithCheck = &vboard::kStm32F09x;     // 0x442, 32 KiB SRAM

class ResetTest : public BoardOfAPart, public ::testing::TestWithParam<ResetCase> {
 protected:
  ResetTest() : BoardOfAPart(*GetParam().part) {}
};

TEST_P(ResetTest, APowerCycleStartsWhatFlashBoot0AndThePartSayAndOnlyThatAnswers) {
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

  // The next power cycle starts the same: a faulting board stays lost.
  board_.PowerCycle();
  EXPECT_EQ(board_.running(), reset.starts);
}

const Bytes kElf{0x7F, 'E', 'L', 'F', 1, 1, 1, 0};

INSTANTIATE_TEST_SUITE_P(
    Flash, ResetTest,
    ::testing::Values(
        ResetCase{"TheOldFirmware", kWithoutCheck, std::nullopt, false, Running::kFirmware},
        ResetCase{"TheOldFirmwareWithTheEmptyCheck", kWithCheck, std::nullopt, false,
                  Running::kFirmware},
        // An erased first word: the empty check starts the bootloader; a
        // part without it loads the erased table and faults.
        ResetCase{"ErasedFirstWordWithTheEmptyCheck", kWithCheck, Bytes{}, false,
                  Running::kBootloader},
        ResetCase{"ErasedFirstWordWithoutTheEmptyCheck", kWithoutCheck, Bytes{}, false,
                  Running::kNothing},
        ResetCase{"ErasedFirstWordAndTheRestOfAnImageWithTheEmptyCheck", kWithCheck,
                  Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x09, 0x00, 0x00, 0x08}, false, Running::kBootloader},
        ResetCase{"ErasedFirstWordAndTheRestOfAnImageWithoutTheEmptyCheck", kWithoutCheck,
                  Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x09, 0x00, 0x00, 0x08}, false, Running::kNothing},
        // The check looks at the first word only.
        ResetCase{"ErasedStackPointerLowHalfWithTheEmptyCheck", kWithCheck,
                  Bytes{0xFF, 0xFF, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08}, false, Running::kNothing},
        // The part's SRAM: 16 KiB at 0x20000000 on 0x448, 32 KiB on 0x442.
        ResetCase{"StackPointerAtTheEndOfSram", kWithoutCheck, Table(0x20004000, kBase + 9), false,
                  Running::kFirmware},
        ResetCase{"StackPointerOneWordPastSram", kWithoutCheck, Table(0x20004004, kBase + 9), false,
                  Running::kNothing},
        ResetCase{"StackPointerAtTheEndOfA32KibSram", kWithCheck, Table(0x20008000, kBase + 9),
                  false, Running::kFirmware},
        ResetCase{"StackPointerFor32KibOnA16KibPart", kWithoutCheck, Table(0x20008000, kBase + 9),
                  false, Running::kNothing},
        ResetCase{"StackPointerAtTheStartOfSram", kWithoutCheck, Table(0x20000000, kBase + 9), false,
                  Running::kNothing},
        // Core-coupled RAM, which other STM32s have and this one has not:
        // the chip faults.
        ResetCase{"StackPointerInCcmRam", kWithoutCheck, Table(0x10002000, kBase + 9), false,
                  Running::kNothing},
        // The core ignores the two low bits; the flasher is stricter.
        ResetCase{"StackPointerNotWordAligned", kWithoutCheck, Table(0x20001FFE, kBase + 9), false,
                  Running::kFirmware},
        ResetCase{"EvenResetVector", kWithoutCheck, Table(0x20002000, kBase + 8), false,
                  Running::kNothing},
        ResetCase{"ResetVectorInTheAliasAtZero", kWithoutCheck, Table(0x20002000, 0x11), false,
                  Running::kFirmware},
        // Past the old firmware's 24 KiB flash is erased: no instruction.
        ResetCase{"ResetVectorIntoErasedFlash", kWithoutCheck, Table(0x20002000, kBase + 0x8001),
                  false, Running::kNothing},
        ResetCase{"ResetVectorPastFlash", kWithoutCheck, Table(0x20002000, kBase + 0x10001), false,
                  Running::kNothing},
        ResetCase{"AnElfFile", kWithoutCheck, kElf, false, Running::kNothing},
        ResetCase{"AnElfFileWithTheEmptyCheck", kWithCheck, kElf, false, Running::kNothing},
        ResetCase{"AnHtmlPage", kWithoutCheck, Text("<!DOCTYPE html>"), false, Running::kNothing},
        // BOOT0 high: the bootloader, whatever flash holds.
        ResetCase{"Boot0HighAndTheOldFirmware", kWithoutCheck, std::nullopt, true,
                  Running::kBootloader},
        ResetCase{"Boot0HighAndAnElfFile", kWithoutCheck, kElf, true, Running::kBootloader},
        ResetCase{"Boot0HighAndAnErasedFirstWord", kWithoutCheck, Bytes{}, true,
                  Running::kBootloader}),
    testing_support::CaseName());

// The empty check is made at power-on only: a system reset (the bootloader's,
// after Write Unprotect or Readout Unprotect) boots by the flag as it was
// latched then, whatever flash holds now.
class LatchedFlagTest : public BoardOfAPart, public ::testing::Test {
 protected:
  LatchedFlagTest() : BoardOfAPart(vboard::kStm32F09x) {}
};

TEST_F(LatchedFlagTest, ASystemResetAfterAPowerOnWithEmptyFlashStartsTheBootloaderAgain) {
  PutAtFlashBase(board_, {});
  board_.PowerCycle();
  ASSERT_TRUE(board_.flash_empty_flag());
  ASSERT_EQ(board_.running(), Running::kBootloader);
  PutAtFlashBase(board_, Table(0x20004000, kBase + 9));  // the bootloader wrote a firmware
  board_.SystemReset();
  EXPECT_EQ(board_.running(), Running::kBootloader);
  board_.PowerCycle();  // the check finds flash programmed now
  EXPECT_FALSE(board_.flash_empty_flag());
  EXPECT_EQ(board_.running(), Running::kFirmware);
}

TEST_F(LatchedFlagTest, ASystemResetAfterAPowerOnWithAFirmwareBootsFlashEvenErased) {
  ASSERT_FALSE(board_.flash_empty_flag());  // powered on with the old firmware
  board_.EnterBootloader();
  PutAtFlashBase(board_, {});
  board_.SystemReset();
  EXPECT_EQ(board_.running(), Running::kNothing);
  EXPECT_FALSE(board_.Bricked());  // a power cycle makes the check again
  board_.PowerCycle();
  EXPECT_EQ(board_.running(), Running::kBootloader);
}

TEST(PartTest, ThePartWithoutTheEmptyCheckNeverLatchesTheFlag) {
  vboard::Clock clock;
  vboard::Board board(vboard::ConfigForPart(vboard::kStm32F07x), clock);
  PutAtFlashBase(board, {});
  board.PowerCycle();
  EXPECT_FALSE(board.flash_empty_flag());
  EXPECT_EQ(board.running(), Running::kNothing);
  EXPECT_TRUE(board.Bricked());
}

// Go loads the stack pointer and the reset vector from the table at its
// address, as a reset does, without any check.
class GoTest : public BoardOfAPart, public ::testing::Test {
 protected:
  GoTest() : BoardOfAPart(vboard::kStm32F07x) {}
};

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

// Go into erased flash faults the core on every part; what a power cycle
// then starts is the part's own.
struct GoIntoErasedFlash {
  const char* name;
  const vboard::Part* part;
  bool power_cycle_reaches_the_bootloader;
};

class GoIntoErasedFlashTest : public BoardOfAPart,
                              public ::testing::TestWithParam<GoIntoErasedFlash> {
 protected:
  GoIntoErasedFlashTest() : BoardOfAPart(*GetParam().part) {}
};

TEST_P(GoIntoErasedFlashTest, FaultsTheCoreAndThePartDecidesWhatAPowerCycleStarts) {
  const bool reached = GetParam().power_cycle_reaches_the_bootloader;
  PutAtFlashBase(board_, {});
  board_.EnterBootloader();
  board_.StartCode(kBase);
  EXPECT_EQ(board_.running(), Running::kNothing);
  EXPECT_EQ(board_.Bricked(), !reached);
  board_.PowerCycle();
  EXPECT_EQ(WhatAnswers(board_, clock_).bootloader, reached);
}

INSTANTIATE_TEST_SUITE_P(Parts, GoIntoErasedFlashTest,
                         ::testing::Values(GoIntoErasedFlash{"WithTheEmptyCheck", kWithCheck, true},
                                           GoIntoErasedFlash{"WithoutTheEmptyCheck", kWithoutCheck,
                                                             false}),
                         testing_support::CaseName());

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

  // The flasher on the board, with `options` for the runner; a board of
  // 0x448 answers at 0x3b.
  ProgramRun Flasher(const std::string& image, const std::vector<std::string>& options = {},
                     bool at_0x3b = false) const {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"--", FLASHER});
    if (at_0x3b) arguments.insert(arguments.end(), {"--bootloader-address", "3b"});
    arguments.insert(arguments.end(), {"15", image});
    return Runner(arguments);
  }

  testing_support::BoardRun board_;
};

// A part without the empty check (0x448, its bootloader at 0x3b).
TEST_F(BrickedBoardTest, IsSummarisedAsBrickedAndReachedAgainThroughBoot0) {
  testing_support::WriteBytes(board_.dir().Join("good.bin"), testing_support::NewImage(5000));
  // An update that ends after its first erase, at the second erase command
  // (its number taken from a clean update on a board of its own).
  testing_support::BoardRun clean;
  clean.NewBoard(vboard::ConfigForPart(vboard::kStm32F07x));
  testing_support::WriteBytes(clean.dir().Join("good.bin"), testing_support::NewImage(5000));
  ASSERT_EQ(clean.Flash({"--bootloader-address", "3b", "15", "good.bin"}).status, 0);
  const std::vector<std::string> transfers = clean.Transfers();
  std::size_t second_erase = 0;
  for (std::size_t i = 0, erases = 0; i < transfers.size() && second_erase == 0; ++i) {
    if (transfers[i].find("@0x3b 44 bb") != std::string::npos && ++erases == 2) second_erase = i + 1;
  }
  ASSERT_GT(second_erase, 0U);

  ProgramRun run = Flasher(
      "good.bin", {"--product-id", "448", "--fault", "silent-from=" + std::to_string(second_erase)},
      true);
  EXPECT_EQ(run.status, 251) << run.out;
  // As long as it keeps power, the bootloader waits; this part has no empty
  // check, so a power cut loses it.
  EXPECT_THAT(run.out, HasSubstr("  part:        0x448 STM32F070xB/F071xx/F072xx, bootloader at "
                                 "0x3b, 16 KiB SRAM, 2 KiB pages, no empty check\n"));
  EXPECT_THAT(run.out, HasSubstr("  running:     system bootloader (answers at 0x3b)"));
  EXPECT_THAT(run.out, HasSubstr("  at power-on: nothing, the core faults: bricked (the first word "
                                 "of flash is erased and this part has no empty check; only BOOT0 "
                                 "high reaches the bootloader)\n"));

  // Nothing answers, reset after reset: the entry request goes nowhere and
  // Get finds no bootloader.
  run = Flasher("good.bin", {"--power-cycle"}, true);
  EXPECT_EQ(run.status, 253);
  EXPECT_THAT(run.out, HasSubstr("error receiving data -1\n"));
  EXPECT_THAT(run.out, HasSubstr("  running:     nothing (the core faulted at reset)"));

  // BOOT0 high: the bootloader at reset, and the update goes through.
  run = Runner({"--boot0", "high", "--power-cycle"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("  running:     system bootloader (answers at 0x3b)"));
  EXPECT_THAT(run.out, HasSubstr("  at power-on: system bootloader (BOOT0 high); with BOOT0 low: "
                                 "nothing, the core faults: bricked"));
  run = Flasher("good.bin", {"--expect", "good.bin"}, true);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("  running:     firmware (started by Go at 0x08000000)"));

  // BOOT0 low again (kept with the board until changed): the new firmware.
  run = Runner({"--boot0", "low", "--power-cycle"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("  running:     firmware, firmware address 0x15\n"));
  EXPECT_THAT(run.out, HasSubstr("  at power-on: firmware (flash holds a vector table that boots)\n"));
  EXPECT_FALSE(board_.Board()->Bricked());
}

TEST_F(BrickedBoardTest, AGoIntoATableThatDoesNotBootIsSummarisedAsBricked) {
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

  const ProgramRun run = Flasher("foreign.bin");
  EXPECT_EQ(run.status, 244) << run.out;
  EXPECT_THAT(run.out, HasSubstr("Code executed successfully\nNew firmware does not answer\n"));
  EXPECT_THAT(run.out, HasSubstr("  part:        0x999 (unknown), bootloader at 0x41, 32 KiB SRAM"));
  EXPECT_THAT(run.out, HasSubstr("  running:     nothing (Go at 0x08000000 found no vector table "
                                 "that boots), firmware address 0x15\n"));
  EXPECT_THAT(run.out, HasSubstr("  at power-on: nothing, the core faults: bricked (flash holds no "
                                 "vector table that boots at 0x08000000;"));
}

TEST_F(BrickedBoardTest, TheRunnerTakesOnlyHighOrLowForBoot0) {
  const ProgramRun run = Runner({"--boot0", "1"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("vboard-run: --boot0 takes high or low\n"));
}

}  // namespace
