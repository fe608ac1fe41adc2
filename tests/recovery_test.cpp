// The plan's order (page 0 erased first, block 0 written last) keeps a board
// recoverable. Every transfer of a clean update is made to fail in turn, by
// silence or by refusal; every run must end with the failing step's code,
// leave no half image that could boot, never leave a bricked board (one whose
// chip faults at reset, lost without its BOOT0 pin), and a power cycle and a
// second run must complete the update. Interrupts are checked the same way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "board_run.h"
#include "case_name.h"
#include "summary.h"

namespace {

using testing_support::PrintTo;

using ::testing::HasSubstr;
using testing_support::BoardRun;
using testing_support::Lines;
using testing_support::ProgramRun;

constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kBlock = 256;

// Three erase pages, seventeen blocks.
constexpr std::size_t kImageSize = 4100;

// A transfer of the clean run and what a fault there must end the run with.
struct Transfer {
  uint64_t number = 0;        // from 1
  bool succeeded = false;     // in the clean run
  int step_status = 0;        // exit status when the step fails, as a shell sees it
  int refusal_status = 0;     // the same for a refusal (a refused read-back fails verification)
  std::string line{};
};

// Walks the transcript of a clean run and gives each transfer its step: the
// entry request and Get come before the first input flush; every command
// after them begins with an input flush and its command frame. Between Get
// and the first erase the run learns the chip (Get ID, Read Memory of the
// flash size): what it learns there only sharpens the image check, so a
// refusal lets the update go on and complete, and silence ends it at the
// erase of page 0, which finds no answer either.
std::vector<Transfer> Classify(const std::vector<std::string>& transcript) {
  std::vector<Transfer> transfers;
  int status = 253;  // entry request and Get: -3
  int refusal_status = 253;
  int erases = 0;
  bool expecting_opcode = false;
  bool identifying = false;
  for (const std::string& line : transcript) {
    if (line.starts_with("flush fd 3 input")) {
      expecting_opcode = true;
      continue;
    }
    const bool is_write = line.starts_with("write ");
    if (!is_write && !line.starts_with("read ")) continue;
    if (is_write && expecting_opcode) {
      expecting_opcode = false;
      if (transfers.size() < 20 && line.find("@0x41 02 fd") != std::string::npos) {
        identifying = true;
      }
      if (line.find("@0x41 44 bb") != std::string::npos) {
        identifying = false;
        status = ++erases == 1 ? 252 : 251;
      }
      if (line.find("@0x41 31 ce") != std::string::npos) status = 249;
      if (line.find("@0x41 11 ee") != std::string::npos && !identifying) status = 248;
      if (line.find("@0x41 21 de") != std::string::npos) status = 246;
      if (identifying) status = 252;
      refusal_status = identifying ? 0 : status;
    }
    Transfer transfer;
    transfer.number = transfers.size() + 1;
    transfer.succeeded = line.find("-> -1") == std::string::npos;
    transfer.step_status = status;
    transfer.refusal_status =
        line.find("@0x41 256 -> 256") != std::string::npos ? 247 : refusal_status;
    transfer.line = line;
    transfers.push_back(transfer);
  }
  return transfers;
}

// The message each failing exit status comes with.
std::string MessageOf(int status) {
  switch (status) {
    case 253: return "error receiving data ";
    case 252: case 251: return "erase error ";
    case 249: return "Error writting to EEPROM ";
    case 248: return "error reading ";
    case 247: return "verify failed ";
    case 246: return "Cannot execute code ";
    case 0: return "Code executed successfully";
    default: return "?";
  }
}

std::vector<uint8_t> Padded(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> padded = image;
  padded.resize((image.size() + kBlock - 1) / kBlock * kBlock, 0xFF);
  return padded;
}

struct Outcome {
  std::string fault;
  std::string problem;  // empty when the fault was survived as it must be
  bool bricked = false;  // after the faulty run, or after the power cycle
};

// One fault: the failing run, the state it leaves, a power cycle, a second run.
Outcome InjectAndRecover(const std::vector<uint8_t>& image, const std::string& fault,
                         int expected_status) {
  Outcome outcome{fault, "", false};
  const auto fail = [&outcome](const std::string& why) {
    if (outcome.problem.empty()) outcome.problem = why;
  };
  BoardRun board;
  board.NewBoard();
  testing_support::WriteBytes(board.dir().Join("image.bin"), image);
  const ProgramRun failing = board.FlashDirectly({"15", "image.bin"}, fault);
  if (failing.status != expected_status) {
    fail("status " + std::to_string(failing.status) + ", expected " + std::to_string(expected_status));
  }
  const std::vector<std::string> lines = Lines(failing.out);
  if (lines.empty() || !lines.back().starts_with(MessageOf(expected_status))) {
    fail("last line '" + (lines.empty() ? std::string() : lines.back()) + "'");
  }
  if (expected_status == 0) {
    // The run went on without what it could not learn of the chip.
    if (!vboard::FlashHoldsImage(board.Board()->flash(), image)) fail("a success without the image");
    if (board.Board()->Bricked()) {
      outcome.bricked = true;
      fail("bricked");
    }
    return outcome;
  }
  if (failing.out.find("Code executed successfully") != std::string::npos) fail("reported success");

  // The first block is the old firmware's or erased, unless every other
  // block of the new image is already in place.
  const std::vector<uint8_t> padded = Padded(image);
  auto left = board.Board();
  const auto first = left->flash().Read(kFlashBase, kBlock);
  const std::vector<uint8_t> old_first = vboard::OldFirmwareImage(kBlock);
  const bool first_old = std::equal(first.begin(), first.end(), old_first.begin());
  const bool first_erased = left->flash().IsErased(kFlashBase, kBlock);
  if (!first_old && !first_erased) {
    const auto rest = left->flash().Read(kFlashBase + kBlock, static_cast<uint32_t>(padded.size()) - kBlock);
    if (!std::equal(rest.begin(), rest.end(), padded.begin() + kBlock)) {
      fail("a new first block before the rest of the image");
    }
  }
  if (first_old) {
    // Nothing of the old firmware may be gone while it can still boot.
    const std::vector<uint8_t> old = vboard::OldFirmwareImage(vboard::kOldFirmwareLength);
    const auto stored = left->flash().Read(kFlashBase, vboard::kOldFirmwareLength);
    if (!std::equal(stored.begin(), stored.end(), old.begin())) fail("old firmware damaged");
  }

  if (left->Bricked()) {
    outcome.bricked = true;
    fail("bricked: the chip would fault at reset");
  }

  board.PowerCycle();
  const auto after_power = board.Board();
  if (after_power->Bricked() || after_power->running() == vboard::Running::kNothing) {
    outcome.bricked = true;
    fail("bricked after the power cycle");
  }
  const vboard::Running expected_running =
      first_erased ? vboard::Running::kBootloader : vboard::Running::kFirmware;
  if (after_power->running() != expected_running) {
    fail(std::string("came up running ") + vboard::RunningName(after_power->running()));
  }

  const ProgramRun second = board.FlashDirectly({"15", "image.bin"});
  if (second.status != 0) fail("second run ended with " + std::to_string(second.status));
  const auto done = board.Board();
  if (!vboard::FlashHoldsImage(done->flash(), image)) fail("flash does not hold the image after the second run");
  if (done->go_address() != kFlashBase) fail("the new firmware was not started");
  if (done->running() != vboard::Running::kFirmware || done->BootsInto() != vboard::Running::kFirmware) {
    fail("the new firmware does not run, or would not start at reset");
  }
  return outcome;
}

// The two ways a transfer fails, each a test of its own: CTest runs them side
// by side. Each runs its faults one after another, without threads: under
// user-mode emulation a process that forks from several threads at once now
// and then hangs in the emulator.
struct FaultKind {
  const char* name;
  const char* fault;  // the board's fault, before the transfer's number
  bool refusal;       // the bootloader refuses the transfer, rather than falling silent from it
};

class RecoveryTest : public ::testing::TestWithParam<FaultKind> {};

TEST_P(RecoveryTest, EveryTransferFailingLeavesARecoverableBoard) {
  const FaultKind& kind = GetParam();
  const std::vector<uint8_t> image = testing_support::NewImage(kImageSize);
  BoardRun clean;
  testing_support::WriteBytes(clean.dir().Join("image.bin"), image);
  ASSERT_EQ(clean.Flash({"15", "image.bin"}).status, 0);
  const std::vector<Transfer> transfers = Classify(clean.Transcript());
  ASSERT_GT(transfers.size(), 100U);

  // A transfer that already failed in the clean run (the entry request's
  // second form, once the firmware has left) is no fault to inject.
  std::size_t injected = 0;
  std::size_t recovered = 0;
  std::size_t bricked = 0;
  for (const Transfer& transfer : transfers) {
    if (!transfer.succeeded) continue;
    ++injected;
    const Outcome outcome =
        InjectAndRecover(image, kind.fault + std::to_string(transfer.number),
                         kind.refusal ? transfer.refusal_status : transfer.step_status);
    if (outcome.bricked) ++bricked;
    if (outcome.problem.empty()) {
      ++recovered;
    } else {
      ADD_FAILURE() << outcome.fault << ": " << outcome.problem;
    }
  }
  std::cout << "recovery (" << kind.name << "): " << transfers.size()
            << " transfers in a clean update, " << injected << " faults injected, " << recovered
            << " recovered, " << bricked << " bricked\n";
  RecordProperty("faults", static_cast<int>(injected));
  RecordProperty("recovered", static_cast<int>(recovered));
  RecordProperty("bricked", static_cast<int>(bricked));
  EXPECT_EQ(recovered, injected);
  EXPECT_EQ(bricked, 0U) << "an update left a board that faults at reset";
}

INSTANTIATE_TEST_SUITE_P(Faults, RecoveryTest,
                         ::testing::Values(FaultKind{"Silence", "silent-from=", false},
                                           FaultKind{"Refusal", "refuse=", true}),
                         testing_support::CaseName());

}  // namespace

namespace {

// An interrupt during one of the run's pauses, and the step it must end.
struct InterruptPoint {
  const char* name;
  const char* pause_after;  // the transcript line that the pause follows
  int nth;                  // which of those lines
  int status;               // the failing step's exit status
  const char* message;      // start of the run's last line
};

class InterruptRecoveryTest : public ::testing::TestWithParam<InterruptPoint> {};

TEST_P(InterruptRecoveryTest, StopsTheRunAtItsNextExchangeAndARerunCompletesTheUpdate) {
  const InterruptPoint& point = GetParam();
  const std::vector<uint8_t> image = testing_support::NewImage(kImageSize);

  // Number the pauses of a clean run to find the one after the given line.
  BoardRun clean;
  testing_support::WriteBytes(clean.dir().Join("image.bin"), image);
  ASSERT_EQ(clean.Flash({"15", "image.bin"}).status, 0);
  uint64_t sleeps = 0, target = 0;
  int seen = 0;
  bool armed = false;
  for (const std::string& line : clean.Transcript()) {
    if (line.starts_with("sleep ")) {
      ++sleeps;
      if (armed && target == 0) target = sleeps;
      armed = false;
    } else if (line.find(point.pause_after) != std::string::npos && ++seen == point.nth) {
      armed = true;
    }
  }
  ASSERT_GT(target, 0U);

  BoardRun board;
  testing_support::WriteBytes(board.dir().Join("image.bin"), image);
  const ProgramRun interrupted =
      board.Flash({"15", "image.bin"}, {"--fault", "sigint-sleep=" + std::to_string(target)});
  EXPECT_EQ(interrupted.status, point.status) << interrupted.out;
  const std::vector<std::string> lines = Lines(interrupted.out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Server stopped"), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::StartsWith(point.message));
  EXPECT_THAT(interrupted.out, ::testing::Not(HasSubstr("Code executed successfully")));
  EXPECT_FALSE(board.Board()->Bricked()) << "the interrupted run left a board that faults at reset";

  // A bootloader interrupted between the frames of a command takes the next
  // frame for the one it waits for and refuses it: the first re-run then
  // fails at Get, and leaves the bootloader waiting for a command again.
  const bool left_mid_command =
      testing_support::ReadFile(board.dir().Join("board/board.conf"))
          .find("bootloader_awaits_frame=yes") != std::string::npos;
  ProgramRun rerun = board.Flash({"15", "image.bin"});
  if (left_mid_command) {
    EXPECT_EQ(rerun.status, 253);
    EXPECT_THAT(rerun.out, HasSubstr("no ack 1f\nerror receiving data -2\n"));
    rerun = board.Flash({"15", "image.bin"});
  }
  EXPECT_EQ(rerun.status, 0) << rerun.out;
  const auto done = board.Board();
  EXPECT_TRUE(vboard::FlashHoldsImage(done->flash(), image));
  EXPECT_EQ(done->go_address(), kFlashBase);
  EXPECT_EQ(done->BootsInto(), vboard::Running::kFirmware);
}

INSTANTIATE_TEST_SUITE_P(
    Points, InterruptRecoveryTest,
    ::testing::Values(
        // While page 0 is erased: the wait for its ACK finds the channel closed.
        InterruptPoint{"ErasingPageZero", "@0x41 00 00 00", 2, 252, "erase error -5"},
        // During the batch's long pause.
        InterruptPoint{"ErasingABatch", "@0x41 00 01 00 02 03", 1, 251, "erase error -5"},
        // While the last block is written.
        InterruptPoint{"WritingABlock", "(258 bytes)", 1, 249, "Error writting to EEPROM -5"},
        // Between Read Memory's command frame and its ACK: the bootloader is
        // left waiting for an address frame.
        // (The first Read Memory of a run reads the chip's flash size.)
        InterruptPoint{"ReadingBack", "@0x41 11 ee", 2, 248, "error reading 16 -1"},
        // Just before Go: after the read-back of block 0, the last of 17.
        InterruptPoint{"BeforeGo", "@0x41 256 -> 256", 17, 246, "Cannot execute code -1"}),
    testing_support::CaseName());

}  // namespace
