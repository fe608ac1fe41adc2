// The jobs that only read the chip keep a board as safe as it was: after a
// single fault at any transfer of a --verify, --read, --info or
// --if-different run on a board running a good firmware, a power cycle
// brings up a board that runs that firmware or waits in its bootloader;
// never a bricked one, and flash is never changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "board_run.h"
#include "case_name.h"
#include "summary.h"

namespace {

using testing_support::PrintTo;

using testing_support::BoardRun;
using testing_support::NewImage;
using testing_support::ProgramRun;

struct JobCase {
  const char* name;
  std::vector<std::string> arguments;
};

// Each fault kind and job is a test of its own, run one fault after another
// without threads (a process forking from several threads at once now and
// then hangs under user-mode emulation).
struct JobFault {
  const char* name;
  JobCase job;
  const char* fault;  // before the transfer's number
};

class JobRecoveryTest : public ::testing::TestWithParam<JobFault> {};

// The board of `prepared` (running the firmware of its image.bin), and the
// image, copied into `board`'s directory.
void CopyBoard(const BoardRun& prepared, const BoardRun& board) {
  std::filesystem::copy(prepared.dir().path(), board.dir().path(),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
}

TEST_P(JobRecoveryTest, AnyFaultLeavesTheFirmwareOrTheBootloaderAndFlashUnchanged) {
  const JobFault& c = GetParam();
  BoardRun prepared;
  prepared.NewBoard();
  testing_support::WriteBytes(prepared.dir().Join("image.bin"), NewImage(4100));
  ASSERT_EQ(prepared.FlashDirectly({"15", "image.bin"}).status, 0);
  const std::vector<uint8_t> before = prepared.Board()->flash().bytes();

  BoardRun clean;
  CopyBoard(prepared, clean);
  ASSERT_EQ(clean.FlashDirectly(c.job.arguments).status, 0);
  const std::size_t transfers = clean.Transfers().size();
  ASSERT_GT(transfers, 10U);

  std::size_t injected = 0, safe = 0;
  for (std::size_t k = 1; k <= transfers; ++k) {
    BoardRun board;
    CopyBoard(prepared, board);
    const ProgramRun run = board.FlashDirectly(c.job.arguments, c.fault + std::to_string(k));
    ++injected;
    std::string problem;
    if (board.Board()->flash().bytes() != before) problem = "flash changed";
    board.PowerCycle();
    const auto after = board.Board();
    if (after->Bricked()) problem = "bricked after the power cycle";
    if (after->running() != vboard::Running::kFirmware &&
        after->running() != vboard::Running::kBootloader) {
      problem = std::string("came up running ") + vboard::RunningName(after->running());
    }
    if (problem.empty()) {
      ++safe;
    } else {
      ADD_FAILURE() << c.fault << k << " (status " << run.status << "): " << problem;
    }
  }
  std::cout << c.name << ": " << injected << " faults, " << safe << " left the board safe\n";
  EXPECT_EQ(safe, injected);
}

const JobCase kVerify{"Verify", {"--verify", "15", "image.bin"}};
// As much flash as the image covers: the same reads as a whole flash's, fewer.
const JobCase kRead{"Read", {"--read", "flash.bin", "--size", "4100", "15"}};
const JobCase kInfo{"Info", {"--info", "15"}};
const JobCase kIfDifferent{"IfDifferent", {"--if-different", "15", "image.bin"}};

INSTANTIATE_TEST_SUITE_P(
    Jobs, JobRecoveryTest,
    ::testing::Values(JobFault{"VerifySilence", kVerify, "silent-from="},
                      JobFault{"VerifyRefusal", kVerify, "refuse="},
                      JobFault{"ReadSilence", kRead, "silent-from="},
                      JobFault{"ReadRefusal", kRead, "refuse="},
                      JobFault{"InfoSilence", kInfo, "silent-from="},
                      JobFault{"InfoRefusal", kInfo, "refuse="},
                      JobFault{"IfDifferentSilence", kIfDifferent, "silent-from="},
                      JobFault{"IfDifferentRefusal", kIfDifferent, "refuse="}),
    testing_support::CaseName());

}  // namespace
