// The plan's order (page 0 erased first, block 0 written last) keeps a board
// recoverable. Every transfer of a clean update is made to fail in turn, by
// silence or by refusal; every run must end with the failing step's code and
// leave no half image that could boot. What brings the board back depends
// on its part:
// - With the empty check (0x442, STM32F09x/F030xC, the board's own part) the
//   board is never bricked (its chip never faults at a power-on reset): a
//   power cycle brings up the old firmware or the system bootloader, and a
//   second run completes the update.
// - Without it (0x448, STM32F070xB/F071/F072, whose bootloader answers at
//   0x3b: the flasher is given --bootloader-address 3b) the old firmware or
//   the bootloader answers for as long as the board keeps power, and a
//   second run, with no power cycle, completes the update. From the first
//   erase on a power cut would leave a chip that faults at reset until BOOT0
//   is raised, as a test below shows. These faults hit a sparser set of
//   transfers: every transfer of the first and of the last command of each
//   kind (so every frame, ACK and read of every step at least once).
// Interrupts are checked the same way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board_run.h"
#include "case_name.h"
#include "number_text.h"
#include "summary.h"

namespace {

using testing_support::PrintTo;

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::BoardRun;
using testing_support::Lines;
using testing_support::ProgramRun;

constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kBlock = 256;

// Three erase pages, seventeen blocks.
constexpr std::size_t kImageSize = 4100;

// "@0x41 ": how a transcript line names a transfer to `address`.
std::string At(uint8_t address) { return "@" + vboard::Hex(address, 2) + " "; }

// The flasher's arguments for an update of image.bin on a board of `part`:
// its bootloader's address where it is not the default 0x41.
std::vector<std::string> UpdateArguments(const vboard::Part& part) {
  std::vector<std::string> arguments;
  if (part.bootloader_address != vboard::kBootloaderAddress) {
    arguments = {"--bootloader-address", vboard::Hex(part.bootloader_address, 2)};
  }
  arguments.insert(arguments.end(), {"15", "image.bin"});
  return arguments;
}

// A transfer of the clean run and what a fault there must end the run with.
struct Transfer {
  uint64_t number = 0;        // from 1
  bool succeeded = false;     // in the clean run
  int step_status = 0;        // exit status when the step fails, as a shell sees it
  int refusal_status = 0;     // the same for a refusal (a refused read-back fails verification)
  std::string command{};      // the opcode frame of its command ("31 ce"), or "entry and Get"
  int occurrence = 0;         // which command with that opcode, from 1
  int position = 0;           // its place in that command, from 0
  std::string line{};
};

// Walks the transcript of a clean run and gives each transfer its step: the
// entry request and Get come before the first input flush; every command
// after them begins with an input flush and its command frame. Between Get
// and the first erase the run learns the chip (Get ID, Read Memory of the
// flash size): what it learns there only sharpens the image check, so a
// refusal lets the update go on and complete, and silence ends it at the
// erase of page 0, which finds no answer either. (Later, a Read Memory is a
// read-back.) A refusal of Get's frame or of its ACK is a refused Get, which
// the run sends once more: it goes on and completes.
std::vector<Transfer> Classify(const std::vector<std::string>& transcript, uint8_t address) {
  const std::string at = At(address);
  std::vector<Transfer> transfers;
  int status = 253;  // entry request and Get: -3
  int refusal_status = 253;
  int erases = 0;
  bool writing = false;
  bool expecting_opcode = false;
  std::string command = "entry and Get";
  std::map<std::string, int> occurrences{{command, 1}};
  int position = 0;
  bool identifying = false;
  bool after_get_frame = false;
  for (const std::string& line : transcript) {
    if (line.starts_with("flush fd 3 input")) {
      expecting_opcode = true;
      continue;
    }
    const bool is_write = line.starts_with("write ");
    if (!is_write && !line.starts_with("read ")) continue;
    if (is_write && expecting_opcode) {
      expecting_opcode = false;
      const std::size_t found = line.find(at);
      command = found == std::string::npos ? line : line.substr(found + at.size(), 5);
      ++occurrences[command];
      position = 0;
      if (transfers.size() < 20 && command == "02 fd") identifying = true;
      if (command == "44 bb") {
        identifying = false;
        status = ++erases == 1 ? 252 : 251;
      }
      if (command == "31 ce") {
        status = 249;
        writing = true;
      }
      if (command == "11 ee" && writing) status = 248;
      if (command == "21 de") status = 246;
      if (identifying) status = 253;  // nothing more is sent after it
      refusal_status = identifying ? 0 : status;
    }
    Transfer transfer;
    transfer.number = transfers.size() + 1;
    transfer.succeeded = line.find("-> -1") == std::string::npos;
    transfer.step_status = status;
    const bool get_frame = command == "entry and Get" && is_write &&
                           line.find(at + "00 ff ") != std::string::npos;
    const bool get_refused = get_frame || (after_get_frame && !is_write);
    after_get_frame = get_frame;
    // A refused count or product ID ends Get ID at the bootloader: what the
    // flasher then reads (the ID, the closing ACK) never comes, and the run
    // sends nothing more.
    const bool product_id_bytes = command == "02 fd" && (position == 2 || position == 3);
    transfer.refusal_status = line.find(at + "256 -> 256") != std::string::npos ? 247
                              : get_refused                                     ? 0
                              : product_id_bytes                                ? 253
                                                                                : refusal_status;
    transfer.command = command;
    transfer.occurrence = occurrences[command];
    transfer.position = position++;
    transfer.line = line;
    transfers.push_back(transfer);
  }
  return transfers;
}

// The transfers of the first and of the last command of each kind: every
// frame, ACK and data read of every step at least once.
std::vector<Transfer> FirstAndLastCommands(const std::vector<Transfer>& transfers) {
  std::map<std::string, int> last;
  for (const Transfer& transfer : transfers) {
    last[transfer.command] = std::max(last[transfer.command], transfer.occurrence);
  }
  std::vector<Transfer> chosen;
  for (const Transfer& transfer : transfers) {
    if (transfer.occurrence == 1 || transfer.occurrence == last[transfer.command]) {
      chosen.push_back(transfer);
    }
  }
  return chosen;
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

// Whether the board in `board` was left between the frames of a command: its
// bootloader then refuses the next frame once, whatever it is: the rerun's
// first Get, which the flasher then sends once more.
bool LeftMidCommand(const BoardRun& board) {
  return testing_support::ReadFile(board.dir().Join("board/state"))
             .find("bootloader_awaits_frame=yes") != std::string::npos;
}

struct Outcome {
  std::string fault;
  std::string problem;      // empty when the fault was survived as it must be
  bool bricked = false;     // lost without BOOT0 after the faulty run, or after the power cycle
  bool needs_boot0_after_a_power_cut = false;  // (a part without the empty check)
  bool get_sent_again = false;  // the rerun met a bootloader left mid-command
};

// One fault on a board of `part`: the failing run, the state it leaves, and
// what brings the board back.
Outcome InjectAndRecover(const vboard::Part& part, const std::vector<uint8_t>& image,
                         const std::string& fault, int expected_status) {
  Outcome outcome{.fault = fault, .problem = ""};
  const auto fail = [&outcome](const std::string& why) {
    if (outcome.problem.empty()) outcome.problem = why;
  };
  BoardRun board;
  board.NewBoard(vboard::ConfigForPart(part));
  testing_support::WriteBytes(board.dir().Join("image.bin"), image);
  const ProgramRun failing = board.FlashDirectly(UpdateArguments(part), fault);
  if (failing.status != expected_status) {
    fail("status " + std::to_string(failing.status) + ", expected " + std::to_string(expected_status));
  }
  for (const vboard::HistoryEntry& entry : vboard::LastRunEntries(board.Board()->history())) {
    if (entry.kind == vboard::HistoryEntry::Kind::kWriteWhileBusy) {
      fail("a write reached the bootloader while it was busy");
    }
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

  if (part.empty_check) {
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
  } else {
    // Still powered: what runs must answer. A power cut would need BOOT0
    // exactly when the vector table is erased.
    if (left->running() == vboard::Running::kNothing) fail("nothing answers after the run");
    outcome.needs_boot0_after_a_power_cut = left->Bricked();
    if (left->Bricked() != left->flash().IsErased(kFlashBase, 4)) {
      fail("a power cut would need BOOT0 although the vector table is not erased, or the other "
           "way round");
    }
  }

  const bool mid_command = !part.empty_check && LeftMidCommand(board);
  const ProgramRun second = board.FlashDirectly(UpdateArguments(part));
  if (mid_command) {
    // The bootloader takes Get's frame for the one it waits for and refuses
    // it; the same run sends Get once more and goes on.
    outcome.get_sent_again = true;
    if (second.out.find("no ack 1f\nSending get command \n") == std::string::npos) {
      fail("a bootloader left mid-command: the rerun did not send Get once more");
    }
  }
  if (second.status != 0) fail("second run ended with " + std::to_string(second.status));
  const auto done = board.Board();
  if (!vboard::FlashHoldsImage(done->flash(), image)) fail("flash does not hold the image after the second run");
  if (done->go_address() != kFlashBase) fail("the new firmware was not started");
  if (done->running() != vboard::Running::kFirmware || done->BootsInto() != vboard::Running::kFirmware) {
    fail("the new firmware does not run, or would not start at reset");
  }
  return outcome;
}

// The two ways a transfer fails on the two kinds of part, each a test of its
// own: CTest runs them side by side. Each runs its faults one after another,
// without threads: under user-mode emulation a process that forks from
// several threads at once now and then hangs in the emulator.
struct FaultKind {
  const char* name;
  const vboard::Part* part;
  const char* fault;  // the board's fault, before the transfer's number
  bool refusal;       // the bootloader refuses the transfer, rather than falling silent from it
};

class RecoveryTest : public ::testing::TestWithParam<FaultKind> {};

// The native build hits every transfer on the part with the empty check;
// under an emulator or the sanitizers, where each run costs ten times as
// much, that part gets the sparser set too.
#ifdef RECOVERY_FIRST_AND_LAST_COMMANDS_ONLY
constexpr bool kEveryTransferWithTheEmptyCheck = false;
#else
constexpr bool kEveryTransferWithTheEmptyCheck = true;
#endif

TEST_P(RecoveryTest, EveryTransferFailingLeavesARecoverableBoard) {
  const FaultKind& kind = GetParam();
  const vboard::Part& part = *kind.part;
  const std::vector<uint8_t> image = testing_support::NewImage(kImageSize);
  BoardRun clean;
  clean.NewBoard(vboard::ConfigForPart(part));
  testing_support::WriteBytes(clean.dir().Join("image.bin"), image);
  ASSERT_EQ(clean.Flash(UpdateArguments(part)).status, 0);
  const std::vector<Transfer> all = Classify(clean.Transcript(), part.bootloader_address);
  ASSERT_GT(all.size(), 100U);
  const std::vector<Transfer> transfers =
      part.empty_check && kEveryTransferWithTheEmptyCheck ? all : FirstAndLastCommands(all);

  // A transfer that already failed in the clean run (the entry request's
  // second form, once the firmware has left) is no fault to inject.
  std::size_t injected = 0;
  std::size_t recovered = 0;
  std::size_t bricked = 0;
  std::size_t needing_boot0 = 0;
  std::size_t gets_sent_again = 0;
  std::set<int> steps;
  for (const Transfer& transfer : transfers) {
    if (!transfer.succeeded) continue;
    ++injected;
    steps.insert(transfer.step_status);
    const Outcome outcome =
        InjectAndRecover(part, image, kind.fault + std::to_string(transfer.number),
                         kind.refusal ? transfer.refusal_status : transfer.step_status);
    if (outcome.bricked) ++bricked;
    if (outcome.needs_boot0_after_a_power_cut) ++needing_boot0;
    if (outcome.get_sent_again) ++gets_sent_again;
    if (outcome.problem.empty()) {
      ++recovered;
    } else {
      ADD_FAILURE() << outcome.fault << ": " << outcome.problem;
    }
  }
  std::cout << "recovery (" << kind.name << "): " << all.size() << " transfers in a clean update, "
            << injected << " faults injected, " << recovered << " recovered, " << bricked
            << " bricked";
  if (!part.empty_check) {
    std::cout << "; " << needing_boot0 << " left a board that a power cut would leave to BOOT0; "
              << gets_sent_again << " left the bootloader mid-command (each finished by one "
              << "rerun, its refused Get sent once more)";
  }
  std::cout << "\n";
  RecordProperty("faults", static_cast<int>(injected));
  RecordProperty("recovered", static_cast<int>(recovered));
  RecordProperty("bricked", static_cast<int>(bricked));
  EXPECT_EQ(recovered, injected);
  EXPECT_EQ(bricked, 0U) << "an update left a board that faults at reset";
  // Every step was hit: entry and Get, both erases, write, read-back, Go.
  EXPECT_EQ(steps, (std::set<int>{253, 252, 251, 249, 248, 246}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RecoveryTest,
    ::testing::Values(
        FaultKind{"SilenceWithTheEmptyCheck", &vboard::kStm32F09x, "silent-from=", false},
        FaultKind{"RefusalWithTheEmptyCheck", &vboard::kStm32F09x, "refuse=", true},
        FaultKind{"SilenceWithoutTheEmptyCheck", &vboard::kStm32F07x, "silent-from=", false},
        FaultKind{"RefusalWithoutTheEmptyCheck", &vboard::kStm32F07x, "refuse=", true}),
    testing_support::CaseName());

// The transfer number of the transfer at `position` of the `occurrence`-th
// command `command` ("31 ce") of a clean update of `image` on a board of `part`.
uint64_t TransferOf(const vboard::Part& part, const std::vector<uint8_t>& image,
                    const std::string& command, int occurrence, int position) {
  BoardRun clean;
  clean.NewBoard(vboard::ConfigForPart(part));
  testing_support::WriteBytes(clean.dir().Join("image.bin"), image);
  EXPECT_EQ(clean.Flash(UpdateArguments(part)).status, 0);
  for (const Transfer& transfer : Classify(clean.Transcript(), part.bootloader_address)) {
    if (transfer.command == command && transfer.occurrence == occurrence &&
        transfer.position == position) {
      return transfer.number;
    }
  }
  ADD_FAILURE() << "no transfer " << position << " of command " << command << " #" << occurrence;
  return 0;
}

// Starts the flasher on `board`, a board of `part`, stops it just before
// transfer `k` and kills it there with SIGKILL.
void KillBeforeTransfer(const BoardRun& board, const vboard::Part& part, uint64_t k) {
  auto flasher = board.StartFlashing(UpdateArguments(part), "stop-transfer=" + std::to_string(k),
                                     "killed.log");
  ASSERT_TRUE(flasher->WaitUntilStopped());
  EXPECT_EQ(flasher->Kill().status, 128 + SIGKILL);
}

// Block 8 of the 17: the ninth written, from block 16 down.
constexpr int kNinthWrite = 9;
constexpr int kCommandFrame = 0;  // positions in Write Memory: command frame, its ACK,
constexpr int kDataFrame = 4;     // address frame, its ACK, data frame, its ACK

// A flasher killed with SIGKILL in the middle of an update, while the board
// keeps power: the board's directory holds the chip as it was at the kill,
// and running the flasher again finishes the update (when the kill came
// between the frames of a command, the bootloader refuses the rerun's first
// Get, which is sent once more).
struct KillPoint {
  const char* name;
  int position;  // in the ninth Write Memory
  bool mid_command;
};

class KillTest : public ::testing::TestWithParam<KillPoint> {};

TEST_P(KillTest, TheBoardKeepsTheChipAsAtTheKillAndARerunFinishes) {
  const KillPoint& point = GetParam();
  const std::vector<uint8_t> image = testing_support::NewImage(kImageSize);
  const uint64_t k = TransferOf(vboard::kBoardsPart, image, "31 ce", kNinthWrite, point.position);
  ASSERT_GT(k, 0U);
  BoardRun board;
  board.NewBoard();
  testing_support::WriteBytes(board.dir().Join("image.bin"), image);
  KillBeforeTransfer(board, vboard::kBoardsPart, k);

  // What the chip did up to the kill: the entry request, page 0, pages 1-2,
  // blocks 16 down to 9.
  const auto killed = board.Board();
  const std::vector<uint8_t> padded = Padded(image);
  const vboard::Flash& flash = killed->flash();
  for (uint32_t block = 0; block < padded.size() / kBlock; ++block) {
    const auto stored = flash.Read(kFlashBase + block * kBlock, kBlock);
    if (block >= 9) {
      const auto expected = padded.begin() + static_cast<std::ptrdiff_t>(block * kBlock);
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), expected))
          << "block " << block << " as written before the kill";
    } else {
      EXPECT_TRUE(flash.IsErased(kFlashBase + block * kBlock, kBlock)) << "block " << block;
    }
  }
  std::vector<std::string> kinds;
  for (const vboard::HistoryEntry& entry : vboard::LastRunEntries(killed->history())) {
    std::string text = entry.ToText();
    kinds.push_back(text.substr(text.find(' ', text.find(" t ") + 3) + 1));
  }
  std::vector<std::string> written{"entry-request", "erase 0", "erase 1 2"};
  for (uint32_t block = 16; block >= 9; --block) {
    written.push_back("write " + vboard::Hex(kFlashBase + block * kBlock, 8) + " 256");
  }
  EXPECT_EQ(kinds, written);
  EXPECT_EQ(killed->running(), vboard::Running::kBootloader);
  EXPECT_EQ(LeftMidCommand(board), point.mid_command);

  const ProgramRun rerun = board.FlashDirectly({"15", "image.bin"});
  EXPECT_EQ(rerun.out.find("no ack 1f\nSending get command \n") != std::string::npos,
            point.mid_command)
      << rerun.out;
  EXPECT_EQ(rerun.status, 0) << rerun.out;
  const auto done = board.Board();
  EXPECT_TRUE(vboard::FlashHoldsImage(done->flash(), image));
  EXPECT_EQ(done->running(), vboard::Running::kFirmware);
}

INSTANTIATE_TEST_SUITE_P(
    Points, KillTest,
    ::testing::Values(KillPoint{"BetweenCommands", kCommandFrame, false},
                      KillPoint{"BetweenTheFramesOfAWrite", kDataFrame, true}),
    testing_support::CaseName());

// A power cut in the middle of an update: the flasher dies with the power,
// the chip restarts. On a part with the empty check (the board's own) the
// chip comes up in its bootloader and a rerun completes the update, with no
// word of BOOT0 from the flasher; on one without it the chip faults at reset,
// nothing answers, and only BOOT0 brings back the bootloader, where a rerun
// completes the update.
struct PowerCut {
  const char* name;
  const vboard::Part* part;
  const char* command;  // the cut comes just before this command's frame
  int occurrence;
  bool needs_boot0;
};

class PowerCutTest : public ::testing::TestWithParam<PowerCut> {};

TEST_P(PowerCutTest, InTheMiddleOfAnUpdate) {
  const PowerCut& cut = GetParam();
  const std::vector<uint8_t> image = testing_support::NewImage(kImageSize);
  const uint64_t k = TransferOf(*cut.part, image, cut.command, cut.occurrence, kCommandFrame);
  ASSERT_GT(k, 0U);
  BoardRun board;
  board.NewBoard(vboard::ConfigForPart(*cut.part));
  testing_support::WriteBytes(board.dir().Join("image.bin"), image);
  KillBeforeTransfer(board, *cut.part, k);
  // Page 0 is erased: no vector table until block 0 is written last.
  EXPECT_TRUE(board.Board()->flash().IsErased(kFlashBase, 4));
  board.PowerCycle();
  EXPECT_EQ(board.Board()->Bricked(), cut.needs_boot0);

  ProgramRun rerun = board.FlashDirectly(UpdateArguments(*cut.part));
  if (cut.needs_boot0) {
    // The core faulted at reset: neither the firmware nor the bootloader answers.
    EXPECT_EQ(board.Board()->running(), vboard::Running::kNothing);
    EXPECT_EQ(rerun.status, 253);
    EXPECT_THAT(rerun.out, HasSubstr("error receiving data -1\n"));
    board.SetBoot0(true);
    board.PowerCycle();
    EXPECT_EQ(board.Board()->running(), vboard::Running::kBootloader);
    rerun = board.FlashDirectly(UpdateArguments(*cut.part));
    EXPECT_THAT(rerun.err, HasSubstr("only BOOT0 brings it back"));
  } else {
    EXPECT_THAT(rerun.err, Not(HasSubstr("BOOT0")));
  }
  EXPECT_EQ(rerun.status, 0) << rerun.out;
  EXPECT_TRUE(vboard::FlashHoldsImage(board.Board()->flash(), image));
  // Back to BOOT0 low: the new firmware starts at every power-on.
  board.SetBoot0(false);
  board.PowerCycle();
  EXPECT_EQ(board.Board()->running(), vboard::Running::kFirmware);
  EXPECT_FALSE(board.Board()->Bricked());
}

// "44 bb" #2: the batch's Extended Erase, right after page 0's; "31 ce" #9:
// the ninth block written.
INSTANTIATE_TEST_SUITE_P(
    Parts, PowerCutTest,
    ::testing::Values(
        PowerCut{"BoardsPartAfterTheFirstErase", &vboard::kBoardsPart, "44 bb", 2, false},
        PowerCut{"BoardsPartWhileWriting", &vboard::kBoardsPart, "31 ce", kNinthWrite, false},
        PowerCut{"WithoutTheEmptyCheckNeedsBoot0", &vboard::kStm32F07x, "31 ce", kNinthWrite,
                 true}),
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
  // Still powered, the board answers.
  EXPECT_NE(board.Board()->running(), vboard::Running::kNothing) << "nothing answers after the run";

  // A bootloader interrupted between the frames of a command takes the next
  // frame for the one it waits for and refuses it: the re-run's first Get,
  // which it then sends once more.
  const bool left_mid_command = LeftMidCommand(board);
  const ProgramRun rerun = board.Flash({"15", "image.bin"});
  EXPECT_EQ(rerun.out.find("no ack 1f\nSending get command \n") != std::string::npos,
            left_mid_command)
      << rerun.out;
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
