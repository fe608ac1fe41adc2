// vboard-run's own report: the program's exit status, the board's state
// after the run, the --expect check of what flash holds, and a power cycle
// with no program. The program it runs is the flasher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "process.h"

namespace {

using testing_support::PrintTo;
using ::testing::HasSubstr;
using testing_support::ProgramRun;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TemporaryDirectory;
using testing_support::WriteFile;

class RunnerTest : public ::testing::Test {
 protected:
  // 5000 bytes after a vector table that boots (stack pointer 0x20002000,
  // reset vector 0x08000009): what the flasher takes and the chip starts.
  void SetUp() override {
    WriteFile(Path("image.bin"), std::string("\x00\x20\x00\x20\x09\x00\x00\x08", 8) +
                                     std::string(4992, '\x5a'));
  }

  std::string Path(const std::string& name) const { return dir_.Join(name); }

  // vboard-run with `arguments` on the board in the test's directory.
  ProgramRun Runner(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{VBOARD_RUN, "--board", Path("board")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, {.directory = dir_.path()});
  }

  TemporaryDirectory dir_;
};

TEST_F(RunnerTest, ReportsTheProgramsStatusAndTheBoardsState) {
  const ProgramRun run =
      Runner({"--expect", Path("image.bin"), "--", FLASHER, "15", Path("image.bin")});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("--- virtual board ---\n"));
  EXPECT_THAT(run.out, HasSubstr("exited with status 0\n"));
  EXPECT_THAT(run.out, HasSubstr("  running:     firmware (started by Go at 0x08000000)"));
  EXPECT_THAT(run.out, HasSubstr("  first block: the new image\n"));
  EXPECT_THAT(run.out, HasSubstr("  contents:    flash holds " + Path("image.bin") +
                                 " (5000 bytes, padded with 0xff to 5120)\n"));
  EXPECT_THAT(run.out, HasSubstr("    erased pages 0-2 (3 pages, Extended Erase commands: 2)\n"));
}

TEST_F(RunnerTest, CatchesASuccessThatLeftTheWrongImageAndPowerCyclesOnRequest) {
  // An image the flasher never wrote: the run succeeds, the check does not.
  WriteFile(Path("other.bin"), std::string(100, '\x01'));
  ProgramRun run = Runner({"--expect", Path("other.bin"), "--", FLASHER, "15", Path("image.bin")});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("flash does NOT hold " + Path("other.bin") +
                                 ": first difference at 0x08000000"));

  // A run that fails after page 0 was erased (transfer 26 is the ACK of
  // the batch's command frame, after Get, Get ID and the read of the flash
  // size) reports its status as main returned it; a power cycle with no
  // program then finds the erased vector table, which a part without the
  // empty check (0x448, its bootloader at 0x3b) cannot boot.
  run = Runner({"--new", "--product-id", "448", "--fault", "refuse=26", "--", FLASHER,
                "--bootloader-address", "3b", "15", Path("image.bin")});
  EXPECT_EQ(run.status, 251);
  EXPECT_THAT(run.out, HasSubstr("exited with status 251 (-5 as main returned it)"));
  EXPECT_THAT(run.out, HasSubstr("  first block: erased\n"));
  EXPECT_THAT(run.out, HasSubstr("  running:     system bootloader (answers at 0x3b)"));
  run = Runner({"--power-cycle"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("  running:     nothing (the core faulted at reset)"));
}

// The part of a new board, and its empty check, are settings kept with it.
struct PartCase {
  const char* name;
  std::vector<std::string> options;
  const char* conf;     // in board.conf
  const char* summary;  // the summary's part line
};

class RunnerPartTest : public RunnerTest, public ::testing::WithParamInterface<PartCase> {};

TEST_P(RunnerPartTest, MakesTheBoardOfThePartAndSaysWhichItIs) {
  const ProgramRun run = Runner(GetParam().options);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(ReadFile(Path("board/board.conf")), HasSubstr(GetParam().conf));
  EXPECT_THAT(run.out, HasSubstr(std::string("  part:        ") + GetParam().summary + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Parts, RunnerPartTest,
    ::testing::Values(
        // The board's own part: its bootloader at 0x41.
        PartCase{"TheDefault", {},
                 "product_id=0x442\nbootloader_address=0x41\nempty_check=on\nflash_size=131072\n",
                 "0x442 STM32F091xB, bootloader at 0x41, 32 KiB SRAM, 2 KiB pages, empty "
                 "check (flag latched at power-on: clear)"},
        PartCase{"F07x", {"--product-id", "448"},
                 "product_id=0x448\nbootloader_address=0x3b\nempty_check=off\nflash_size=65536\n",
                 "0x448 STM32F070xB/F071xx/F072xx, bootloader at 0x3b, 16 KiB SRAM, 2 KiB pages, "
                 "no empty check"},
        PartCase{"F04xWithItsOwnFlashSize", {"--product-id", "0x445", "--flash-size", "16384"},
                 "bootloader_address=0x3e\nempty_check=on\nflash_size=16384\npage_size=1024\n"
                 "sram_size=6144\n",
                 "0x445 STM32F04x/F070x6, bootloader at 0x3e, 6 KiB SRAM, 1 KiB pages, empty check "
                 "(flag latched at power-on: clear)"},
        PartCase{"EmptyCheckTurnedOn", {"--empty-check", "on", "--product-id", "448"},
                 "product_id=0x448\nbootloader_address=0x3b\nempty_check=on\n",
                 "0x448 STM32F070xB/F071xx/F072xx, bootloader at 0x3b, 16 KiB SRAM, 2 KiB pages, "
                 "empty check (flag latched at power-on: clear)"},
        PartCase{"EmptyCheckTurnedOff", {"--empty-check", "off"},
                 "product_id=0x442\nbootloader_address=0x41\nempty_check=off\n",
                 "0x442 STM32F091xB, bootloader at 0x41, 32 KiB SRAM, 2 KiB pages, no empty "
                 "check"},
        // A bootloader moved away from its part's address.
        PartCase{"BootloaderElsewhere", {"--product-id", "448", "--bootloader-address", "41"},
                 "product_id=0x448\nbootloader_address=0x41\n",
                 "0x448 STM32F070xB/F071xx/F072xx, bootloader at 0x41, 16 KiB SRAM, 2 KiB pages, "
                 "no empty check"}),
    testing_support::CaseName());

TEST_F(RunnerTest, RefusesAPartItDoesNotKnowAndFlashThatIsNoWholeNumberOfItsPages) {
  ProgramRun run = Runner({"--product-id", "440"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("vboard-run: --product-id takes 442, 448 or 445\n"));
  run = Runner({"--empty-check", "yes"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("vboard-run: --empty-check takes on or off\n"));
  run = Runner({"--product-id", "442", "--flash-size", "3072"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("the flash size must be a whole number of 2048-byte pages\n"));
}

// The summary's bus line: the run's pauses, its bus time and the time the
// chip held the clock, each apart, all of them on the board's clock.
TEST_F(RunnerTest, ReportsBusTimeApartFromThePausesAtTheBoardsBusClock) {
  const ProgramRun run = Runner({"--bus-clock", "400000", "--clock-stretching", "--", FLASHER,
                                 "15", Path("image.bin")});
  ASSERT_EQ(run.status, 0) << run.out;
  const auto stat = [&run](const std::string& key) {
    const std::size_t at = run.out.find(key + "=");
    EXPECT_NE(at, std::string::npos) << key;
    return at == std::string::npos ? 0ULL : std::stoull(run.out.substr(at + key.size() + 1));
  };
  EXPECT_GT(stat("bus_us"), 0U);
  EXPECT_GE(stat("board_time_us"), stat("slept_us") + stat("bus_us") + stat("stretched_us"));
  // 5000 bytes, 20 blocks: the board programmed 20 times and erased 3 pages.
  EXPECT_EQ(stat("busy_us"), 20U * 3000U + 3U * 20000U);
  EXPECT_THAT(ReadFile(Path("board/board.conf")), HasSubstr("bus_clock_hz=400000\nclock_stretching=yes\n"));
  // Each transfer's line ends with its bus time: the Get frame is 29 bits.
  EXPECT_THAT(ReadFile(Path("board/transcript.log")),
              HasSubstr("] write fd 3 @0x41 00 ff -> 2 (bus 72.5 us)\n"));
}

// The firmware's start time is a setting of a new board, kept with it.
TEST_F(RunnerTest, KeepsTheFirmwaresStartTimeWithTheBoard) {
  ProgramRun run = Runner({"--firmware-start-ms", "120"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(ReadFile(Path("board/board.conf")), HasSubstr("\nfirmware_start_us=120000\n"));
  run = Runner({"--new", "--firmware-start-ms", "1.5"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("--firmware-start-ms takes a whole number of milliseconds"));
}

}  // namespace
