// The jobs beside the update, with the real flasher on the virtual board:
// --verify, --if-different, --read, --backup and --info, each on a board
// that holds the image, another image, an erased flash or a read-protected
// chip, and with faults. No job but an update erases or writes, and none
// sends Go to a flash that cannot start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "board_run.h"
#include "case_name.h"
#include "process.h"
#include "summary.h"

namespace {

using testing_support::PrintTo;

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::BoardRun;
using testing_support::Lines;
using testing_support::NewImage;
using testing_support::ProgramRun;
using testing_support::ReadBytes;
using testing_support::WriteBytes;
using vboard::HistoryEntry;

constexpr uint32_t kBase = 0x08000000;

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = NewImage(5000);
    WriteBytes(Path("image.bin"), image_);
  }

  std::string Path(const std::string& name) const { return board_.dir().Join(name); }

  ProgramRun Flash(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& board_options = {}) const {
    return board_.Flash(arguments, board_options);
  }

  // The board holding the image, through a clean update.
  void Update() const { ASSERT_EQ(Flash({"15", "image.bin"}).status, 0); }

  std::vector<HistoryEntry::Kind> LastRun() const {
    std::vector<HistoryEntry::Kind> kinds;
    for (const HistoryEntry& entry : vboard::LastRunEntries(board_.Board()->history())) {
      kinds.push_back(entry.kind);
    }
    return kinds;
  }

  // Nothing erased and nothing written by the last run.
  void ExpectFlashUntouched() const {
    for (const HistoryEntry::Kind kind : LastRun()) {
      EXPECT_NE(kind, HistoryEntry::Kind::kErase);
      EXPECT_NE(kind, HistoryEntry::Kind::kMassErase);
      EXPECT_NE(kind, HistoryEntry::Kind::kWrite);
    }
    EXPECT_THAT(board_.TranscriptMatching("write fd 3 @0x41 44 bb"), IsEmpty());
    EXPECT_THAT(board_.TranscriptMatching("write fd 3 @0x41 31 ce"), IsEmpty());
  }

  // The writes to the bootloader after transfer `k` (from 1), where the bus
  // fell silent: after a command whose answer never came nothing more may
  // be sent to it.
  std::vector<std::string> WritesAfter(std::size_t k) const {
    const std::vector<std::string> transfers = board_.Transfers();
    std::vector<std::string> writes;
    for (std::size_t i = k; i < transfers.size(); ++i) {
      if (transfers[i].starts_with("write ") && transfers[i].find("@0x41") != std::string::npos) {
        writes.push_back(transfers[i]);
      }
    }
    return writes;
  }

  bool WentTo(uint32_t address) const {
    for (const HistoryEntry& entry : vboard::LastRunEntries(board_.Board()->history())) {
      if (entry.kind == HistoryEntry::Kind::kGo && entry.address == address) return true;
    }
    return false;
  }

  nlohmann::json Report(const std::string& name = "report.json") const {
    return nlohmann::json::parse(testing_support::ReadFile(Path(name)));
  }

  // A board left in its bootloader with page 0 erased, as an update that
  // stopped after its first erase leaves it.
  void LeaveErased() const {
    // The batch's command frame refused: page 0 is erased, nothing written.
    ASSERT_EQ(Flash({"15", "image.bin"}, {"--fault", "refuse=26"}).status, 251);
  }

  void ProtectReadout() const {
    board_.NewBoard();
    auto board = board_.Board();
    board->set_read_protected(true);
    board_.SaveBoard(*board);
  }

  BoardRun board_;
  std::vector<uint8_t> image_;
};

// ---------------------------------------------------------------------------
// --verify

TEST_F(JobsTest, VerifyOnABoardHoldingTheImageIsIdenticalAndTheFirmwareRunsAgain) {
  Update();
  const ProgramRun run = Flash({"--verify", "--report", "report.json", "15", "image.bin"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, EndsWith("flash holds the image\n"));
  // The flash size, then each of the image's 20 blocks once; the vector
  // table is judged on the blocks read.
  EXPECT_EQ(board_.TranscriptMatching("write fd 3 @0x41 11 ee").size(), 1U + 20U);
  ExpectFlashUntouched();
  EXPECT_TRUE(WentTo(kBase));
  EXPECT_EQ(board_.Board()->running(), vboard::Running::kFirmware);
  const nlohmann::json report = Report();
  EXPECT_EQ(report["result"], "identical");
  EXPECT_EQ(report["status"], 0);
  EXPECT_TRUE(report["step"].is_null());
  EXPECT_EQ(report["firmware_answers"], true);
}

TEST_F(JobsTest, VerifyOnAnotherImageNamesTheFirstDifferenceAndEndsWithMinusEleven) {
  // A new board holds its old firmware: the first word already differs.
  std::vector<uint8_t> same_start = vboard::OldFirmwareImage(5000);
  same_start[3000] ^= 0x5A;  // the old firmware but for one byte in block 11
  WriteBytes(Path("almost.bin"), same_start);
  const ProgramRun run = Flash({"--verify", "--report", "report.json", "15", "almost.bin"});
  EXPECT_EQ(run.status, 245) << run.out << run.err;
  const std::vector<uint8_t> old = vboard::OldFirmwareImage(5000);
  char expected[80];
  std::snprintf(expected, sizeof expected, "flash differs at 0x%08x: flash %x, image %x\n",
                kBase + 3000, old[3000], same_start[3000]);
  EXPECT_THAT(run.out, EndsWith(expected));
  ExpectFlashUntouched();
  EXPECT_EQ(board_.Board()->running(), vboard::Running::kFirmware);
  const nlohmann::json report = Report();
  EXPECT_EQ(report["result"], "differs");
  EXPECT_EQ(report["status"], -11);
  EXPECT_EQ(report["step"], "compare");
  EXPECT_EQ(report["difference_address"], kBase + 3000);
}

// Every block of the image is compared, its last (partial) block to its
// last byte: a difference there is named by its address, and
// --if-different then updates.
struct LastBlockCase {
  const char* name;
  const char* job;
  std::size_t offset;  // of the byte that differs, in the 5000-byte image's last block (4864-4999)
};

class LastBlockTest : public JobsTest, public ::testing::WithParamInterface<LastBlockCase> {};

TEST_P(LastBlockTest, ADifferenceInTheImagesLastBlockIsFound) {
  Update();
  std::vector<uint8_t> changed = image_;
  changed[GetParam().offset] ^= 0x5A;
  WriteBytes(Path("changed.bin"), changed);
  const bool verify = std::string(GetParam().job) == "--verify";
  const ProgramRun run = Flash({GetParam().job, "15", "changed.bin"});
  char expected[80];
  std::snprintf(expected, sizeof expected, "flash differs at 0x%08x: flash %x, image %x\n",
                static_cast<unsigned>(kBase + GetParam().offset), image_[GetParam().offset],
                changed[GetParam().offset]);
  EXPECT_THAT(run.out, HasSubstr(expected));
  if (verify) {
    EXPECT_EQ(run.status, 245) << run.out << run.err;
    ExpectFlashUntouched();
  } else {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(vboard::FlashHoldsImage(board_.Board()->flash(), changed));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, LastBlockTest,
    ::testing::Values(LastBlockCase{"VerifyLastBlocksFirstByte", "--verify", 4864},
                      LastBlockCase{"VerifyLastByte", "--verify", 4999},
                      LastBlockCase{"IfDifferentLastBlocksFirstByte", "--if-different", 4864},
                      LastBlockCase{"IfDifferentLastByte", "--if-different", 4999}),
    testing_support::CaseName());

TEST_F(JobsTest, VerifyOnAnErasedFlashDiffersAndNeverSendsGo) {
  LeaveErased();
  const ProgramRun run = Flash({"--verify", "15", "image.bin"});
  EXPECT_EQ(run.status, 245) << run.out;
  EXPECT_THAT(run.out, HasSubstr("flash differs at 0x08000000: flash ff, image "));
  EXPECT_FALSE(WentTo(kBase));
  EXPECT_EQ(board_.Board()->running(), vboard::Running::kBootloader);
  EXPECT_THAT(run.err, HasSubstr("flash holds no firmware that starts on this chip"));
  // An update still finishes it.
  EXPECT_EQ(Flash({"15", "image.bin"}).status, 0);
}

TEST_F(JobsTest, VerifyOnAReadProtectedChipEndsWithMinusEightAndChangesNothing) {
  ProtectReadout();
  const ProgramRun run = Flash({"--verify", "15", "image.bin"});
  EXPECT_EQ(run.status, 248) << run.out;
  EXPECT_THAT(run.out, EndsWith("error reading 0 -2\n"));
  ExpectFlashUntouched();
}

// A read that fails midway never gives "identical".
TEST_F(JobsTest, AReadRefusedMidwayIsNoVerdict) {
  Update();
  // The 60th transfer is inside the block reads of a verify.
  const ProgramRun run = Flash({"--verify", "15", "image.bin"}, {"--fault", "silent-from=60"});
  EXPECT_EQ(run.status, 248) << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr("flash holds the image")));
  EXPECT_THAT(run.out, Not(HasSubstr("flash differs")));
  // No read of the flash's start, no Go: the read went unanswered.
  EXPECT_THAT(WritesAfter(60), IsEmpty());
  EXPECT_THAT(run.err, HasSubstr("flasher: the bootloader did not answer its last command, so "
                                 "nothing more was sent to it: the chip stays in its bootloader "
                                 "until a power cycle\n"));
}

// ---------------------------------------------------------------------------
// --if-different

TEST_F(JobsTest, IfDifferentOnABoardHoldingTheImageWritesNothing) {
  Update();
  const ProgramRun run = Flash({"--if-different", "--report", "report.json", "15", "image.bin"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, EndsWith("flash holds the image: nothing to update\n"));
  ExpectFlashUntouched();
  EXPECT_TRUE(WentTo(kBase));
  EXPECT_EQ(Report()["result"], "unchanged");
  EXPECT_EQ(Report()["firmware_answers"], true);
}

TEST_F(JobsTest, IfDifferentOnAnotherImageUpdates) {
  const ProgramRun run = Flash({"--if-different", "--report", "report.json", "15", "image.bin"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Both stacks start at 0x20002000: the reset vectors differ first.
  EXPECT_THAT(run.out, HasSubstr("flash differs at 0x08000004: flash c1, image 1\n"
                                 "erase page count 3\n"));
  EXPECT_THAT(run.out, EndsWith("Code executed successfully\n"));
  EXPECT_TRUE(vboard::FlashHoldsImage(board_.Board()->flash(), image_));
  EXPECT_EQ(Report()["result"], "updated");
}

// ---------------------------------------------------------------------------
// --read

TEST_F(JobsTest, ReadSavesTheWholeFlashPrivatelyAndStartsTheFirmwareAgain) {
  const ProgramRun run = Flash({"--read", "flash.bin", "--report", "report.json", "15"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, EndsWith("flash of 131072 bytes saved to flash.bin\n"));
  EXPECT_EQ(ReadBytes(Path("flash.bin")), board_.Board()->flash().bytes());
  struct stat status {};
  ASSERT_EQ(stat(Path("flash.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);
  ExpectFlashUntouched();
  EXPECT_EQ(board_.Board()->running(), vboard::Running::kFirmware);
  EXPECT_EQ(Report()["result"], "read");
  EXPECT_EQ(Report()["read_file"], "flash.bin");
}

TEST_F(JobsTest, AReadThatFailsMidwayLeavesNoFile) {
  const ProgramRun run = Flash({"--read", "flash.bin", "15"}, {"--fault", "silent-from=120"});
  EXPECT_EQ(run.status, 248) << run.out;
  // Neither the file nor a temporary one beside it.
  for (const auto& entry : std::filesystem::directory_iterator(board_.dir().path())) {
    EXPECT_THAT(entry.path().filename().string(), Not(::testing::StartsWith("flash")));
  }
}

TEST_F(JobsTest, ReadOfAChipThatDoesNotTellItsFlashSizeNeedsSize) {
  vboard::BoardConfig unknown;
  unknown.product_id = 0x999;
  board_.NewBoard(unknown);
  ProgramRun run = Flash({"--read", "flash.bin", "15"});
  EXPECT_EQ(run.status, 248) << run.out;
  EXPECT_THAT(run.err, HasSubstr("give it with --size BYTES"));
  run = Flash({"--read", "flash.bin", "--size", "4100", "15"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<uint8_t> flash = board_.Board()->flash().bytes();
  EXPECT_EQ(ReadBytes(Path("flash.bin")), std::vector<uint8_t>(flash.begin(), flash.begin() + 4100));
}

// ---------------------------------------------------------------------------
// --backup

TEST_F(JobsTest, ABackupHoldsWhatTheUpdateErasedAndFlashingItBackRestoresTheOldFirmware) {
  board_.NewBoard();
  const std::vector<uint8_t> before = board_.Board()->flash().bytes();
  ProgramRun run = Flash({"--backup", "old.bin", "--report", "report.json", "15", "image.bin"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The image covers 3 pages: exactly those were saved, before the first erase.
  EXPECT_EQ(ReadBytes(Path("old.bin")), std::vector<uint8_t>(before.begin(), before.begin() + 3 * 2048));
  EXPECT_THAT(run.out, HasSubstr("backup of 6144 bytes saved to old.bin\nerase page count 3\n"));
  EXPECT_EQ(Report()["backup"], "old.bin");
  EXPECT_EQ(Report()["backup_result"], "saved");
  run = Flash({"15", "old.bin"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(board_.Board()->flash().bytes(), before);
}

// The system's /dev/full takes the backup and fails every write of it.
TEST_F(JobsTest, ABackupThatCannotBeSavedStopsTheUpdateBeforeAnyErase) {
  const ProgramRun run = Flash({"--backup", "/dev/full", "--report", "report.json", "15",
                                "image.bin"});
  EXPECT_EQ(run.status, 243) << run.out;
  EXPECT_THAT(run.out, EndsWith("Backup failed\n"));
  EXPECT_THAT(run.err, HasSubstr("/dev/full: No space left on device; nothing was erased"));
  ExpectFlashUntouched();
  EXPECT_EQ(board_.Board()->running(), vboard::Running::kFirmware);
  EXPECT_EQ(Report()["step"], "backup");
  EXPECT_EQ(Report()["backup_result"], "not_taken");
  EXPECT_TRUE(Report()["backup"].is_null());
}

// A backup over a file that held something else says so; over the same
// bytes (a rerun before anything was erased) it says nothing.
TEST_F(JobsTest, ABackupThatReplacesAnotherFileSaysSo) {
  board_.NewBoard();
  const std::vector<uint8_t> before = board_.Board()->flash().bytes();
  testing_support::WriteFile(Path("old.bin"), "another board's");
  ProgramRun run = Flash({"--backup", "old.bin", "15", "image.bin"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("flasher: old.bin held something else before (15 bytes), which "
                                 "this backup replaced\n"));
  const std::vector<uint8_t> backup(before.begin(), before.begin() + 3 * 2048);
  EXPECT_EQ(ReadBytes(Path("old.bin")), backup);

  board_.NewBoard();
  run = Flash({"--backup", "old.bin", "15", "image.bin"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("old.bin held")));
  EXPECT_EQ(ReadBytes(Path("old.bin")), backup);
}

// After an update that was cut off, flash holds no firmware: a rerun with
// --backup saves nothing, keeps a backup that is there, and finishes.
TEST_F(JobsTest, ARerunAfterACutOffUpdateKeepsTheBackupOrWritesNone) {
  LeaveErased();
  ProgramRun run = Flash({"--backup", "new.bin", "--report", "report.json", "15", "image.bin"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("flasher: flash holds no firmware (its start is erased): nothing "
                                 "to back up, and nothing was written to new.bin\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("backup of")));
  EXPECT_FALSE(std::filesystem::exists(Path("new.bin")));
  EXPECT_TRUE(vboard::FlashHoldsImage(board_.Board()->flash(), image_));
  EXPECT_EQ(Report()["backup_result"], "not_taken");
  EXPECT_TRUE(Report()["backup"].is_null());

  LeaveErased();
  WriteBytes(Path("old.bin"), {0x01, 0x02});
  run = Flash({"--backup", "old.bin", "--report", "report.json", "15", "image.bin"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("flasher: flash holds no firmware (its start is erased): nothing "
                                 "to back up; old.bin is kept\n"));
  EXPECT_EQ(ReadBytes(Path("old.bin")), (std::vector<uint8_t>{0x01, 0x02}));
  EXPECT_EQ(Report()["backup_result"], "kept");
  EXPECT_EQ(Report()["backup"], "old.bin");
}

TEST_F(JobsTest, ABackupThatCannotBeReadStopsTheUpdateBeforeAnyErase) {
  // Silent from the 40th transfer, inside the backup's reads.
  const ProgramRun run = Flash({"--backup", "old.bin", "15", "image.bin"}, {"--fault", "silent-from=40"});
  EXPECT_EQ(run.status, 243) << run.out;
  ExpectFlashUntouched();
  EXPECT_THAT(WritesAfter(40), IsEmpty());
  EXPECT_THAT(run.err, HasSubstr("nothing was erased, but the bootloader did not answer its last "
                                 "command, so nothing more was sent to it: power-cycle the board "
                                 "to start the firmware that flash holds\n"));
  struct stat status {};
  EXPECT_NE(stat(Path("old.bin").c_str(), &status), 0);
}

// ---------------------------------------------------------------------------
// --info

TEST_F(JobsTest, InfoTellsTheChipAndStartsTheFirmwareAgain) {
  const ProgramRun run = Flash({"--info", "--report", "report.json", "15"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("bootloader version: 10\n"));
  EXPECT_THAT(run.out, HasSubstr("commands: 0, 1, 2, 11, 21, 31, 44, 63, 73, 82\n"));
  EXPECT_THAT(run.out, HasSubstr("product ID: 442 (STM32F09x/F030xC)\n"
                                 "flash size: 131072 bytes\n"
                                 "read protection: off\n"
                                 "flash holds: a firmware that starts on this chip\n"
                                 "firmware answered the entry request: yes\n"
                                 "bootloader address: 41 (documented for this part: 41)\n"
                                 "empty check: yes (with its first word erased, flash starts the "
                                 "bootloader at power-on)\n"
                                 "flash of this part: 131072 to 262144 bytes\n"
                                 "SRAM: 32768 bytes\n"));
  ExpectFlashUntouched();
  EXPECT_EQ(board_.Board()->running(), vboard::Running::kFirmware);
  const nlohmann::json report = Report();
  EXPECT_EQ(report["result"], "info");
  EXPECT_EQ(report["product_id"], 0x442);
  EXPECT_EQ(report["bootloader_version"], 0x10);
  EXPECT_EQ(report["entry_request_taken"], true);
}

// A board that already waits in its bootloader (BOOT0 raised at power-on)
// takes no entry request: its firmware did not answer it.
TEST_F(JobsTest, InfoOnABoardAlreadyInItsBootloaderSaysTheFirmwareDidNotAnswer) {
  board_.NewBoard();
  board_.SetBoot0(true);
  board_.PowerCycle();
  board_.SetBoot0(false);
  const ProgramRun run = Flash({"--info", "--report", "report.json", "15"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("firmware answered the entry request: no\n"));
  EXPECT_EQ(Report()["entry_request_taken"], false);
}

// A part without the empty check, its bootloader where AN2606 puts it.
TEST_F(JobsTest, InfoTellsAPartWithoutTheEmptyCheck) {
  const ProgramRun run =
      Flash({"--info", "--bootloader-address", "3b", "15"}, {"--product-id", "448"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("product ID: 448 (STM32F070xB/F071/F072)\n"
                                 "flash size: 65536 bytes\n"));
  EXPECT_THAT(run.out, EndsWith("bootloader address: 3b (documented for this part: 3b)\n"
                                "empty check: no (with its first word erased, flash starts "
                                "nothing: only BOOT0 reaches the bootloader after a power cut)\n"
                                "flash of this part: 65536 to 131072 bytes\n"
                                "SRAM: 16384 bytes\n"));
}

TEST_F(JobsTest, InfoOnAReadProtectedChipSaysWhatItCosts) {
  ProtectReadout();
  const ProgramRun run = Flash({"--info", "15"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("read protection: on: every update is refused until Readout "
                                 "Unprotect, which erases the whole flash\n"));
  ExpectFlashUntouched();
}

// ---------------------------------------------------------------------------
// What each job says where a message could mislead: an interrupt before the
// first erase, an image or a --size larger than the chip's flash, a
// read-protected chip. Each says what is true, ends with its step's status,
// and leaves flash as it was.

struct JobMessage {
  const char* name;
  std::vector<std::string> arguments;      // before them: --report report.json
  std::vector<std::string> board_options;  // the part (the first run makes the board), faults
  bool read_protected;
  int status;               // as a shell sees it
  std::string out_end;      // the end of standard output
  std::string err;          // standard error, whole
  const char* step;         // the report's
  bool reads_blocks;        // a "mem data read" line: flash was read block by block
};

class JobMessageTest : public JobsTest, public ::testing::WithParamInterface<JobMessage> {};

TEST_P(JobMessageTest, SaysWhatIsTrueEndsWithTheStepsStatusAndLeavesFlashAsItWas) {
  const JobMessage& c = GetParam();
  WriteBytes(Path("image64.bin"), NewImage(65536));
  WriteBytes(Path("big.bin"), NewImage(70000));
  if (c.read_protected) ProtectReadout();
  std::vector<std::string> arguments{"--report", "report.json"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const ProgramRun run = Flash(arguments, c.board_options);
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  EXPECT_THAT(run.out, EndsWith(c.out_end));
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(Report()["step"], c.step);
  EXPECT_EQ(run.out.find("mem data read") != std::string::npos, c.reads_blocks);
  EXPECT_TRUE(vboard::FlashHoldsImage(board_.Board()->flash(),
                                      vboard::OldFirmwareImage(vboard::kOldFirmwareLength)));
}

const std::vector<std::string> kF072{"--product-id", "448"};  // 64 KiB flash, no empty check
constexpr const char* kInterruptedBeforeAnyErase =
    "flasher: interrupted before anything was erased: flash is as it was before this run. The "
    "board waits in its bootloader: power-cycle it to start its firmware, or run the same "
    "command again to update it\n";
constexpr const char* kUpdateRefusedByReadProtection =
    "flasher: the chip's flash is read-protected: its bootloader refuses to erase, write or read "
    "it, so every update is refused until Readout Unprotect, which erases the whole flash, the "
    "old firmware with it. Nothing was erased: power-cycle the board to start the old "
    "firmware\n";
constexpr const char* kImageLargerThanTheFlash =
    "Unable to open input file!\n"
    "big.bin: 70000 bytes, larger than this chip's flash (65536 bytes, STM32F070xB/F071/F072)\n";

INSTANTIATE_TEST_SUITE_P(
    Jobs, JobMessageTest,
    ::testing::Values(
        // Transfer 200 is inside the backup's reads: nothing was erased.
        JobMessage{"BackupInterrupted",
                   {"--backup", "old.bin", "15", "image64.bin"},
                   {"--fault", "sigint-transfer=200"}, false, 243, "Backup failed\n",
                   kInterruptedBeforeAnyErase, "backup", true},
        // Not "after a power cut it starts nothing": nothing was erased.
        JobMessage{"BackupInterruptedWithoutTheEmptyCheck",
                   {"--bootloader-address", "3b", "--backup", "old.bin", "15", "image64.bin"},
                   {"--product-id", "448", "--fault", "sigint-transfer=200"}, false, 243,
                   "Backup failed\n", kInterruptedBeforeAnyErase, "backup", true},
        JobMessage{"IfDifferentInterruptedWhileComparing",
                   {"--if-different", "15", "image64.bin"},
                   {"--fault", "sigint-transfer=200"}, false, 248, "error reading 25 -7\n",
                   kInterruptedBeforeAnyErase, "read_back", true},
        // An image larger than the flash, refused by every job that takes
        // one before a block is read.
        JobMessage{"VerifyOfAnImageLargerThanTheFlash",
                   {"--bootloader-address", "3b", "--verify", "15", "big.bin"}, kF072, false,
                   254, kImageLargerThanTheFlash, "", "image", false},
        JobMessage{"IfDifferentOfAnImageLargerThanTheFlash",
                   {"--bootloader-address", "3b", "--if-different", "15", "big.bin"}, kF072,
                   false, 254, kImageLargerThanTheFlash,
                   "flasher: nothing was erased: the old firmware was started again\n", "image",
                   false},
        JobMessage{"ReadOfMoreThanTheFlash",
                   {"--bootloader-address", "3b", "--read", "flash.bin", "--size", "131072", "15"},
                   kF072, false, 254, "Unable to read flash\n",
                   "flasher: --size 131072: 131072 bytes, larger than this chip's flash (65536 "
                   "bytes, STM32F070xB/F071/F072)\n",
                   "size", false},
        // A read-protected chip: --if-different cannot compare and goes the
        // update's way, to the update's refusal; --read says why it cannot.
        JobMessage{"UpdateOnAReadProtectedChip", {"15", "image.bin"}, {}, true, 252,
                   "erase error -2\n", kUpdateRefusedByReadProtection, "erase_page_0", false},
        JobMessage{"IfDifferentOnAReadProtectedChip", {"--if-different", "15", "image.bin"}, {},
                   true, 252, "erase error -2\n", kUpdateRefusedByReadProtection,
                   "erase_page_0", false},
        JobMessage{"ReadOfAReadProtectedChip", {"--read", "flash.bin", "15"}, {}, true, 248,
                   "Unable to read flash\n",
                   "flasher: the chip's flash is read-protected: its bootloader refuses to read "
                   "it until Readout Unprotect, which erases the whole flash\n"
                   "flasher: the chip's flash is read-protected, so its firmware cannot be "
                   "checked or started from here: the chip stays in its bootloader until a power "
                   "cycle\n",
                   "read_back", false}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// --device: a board on another bus

TEST_F(JobsTest, DeviceReachesABoardOnAnotherBus) {
  // The board answers at /dev/i2c-3, as a bus a device-tree overlay makes.
  ProgramRun run = Flash({"--device", "/dev/i2c-3", "15", "image.bin"}, {"--bus", "/dev/i2c-3"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(vboard::FlashHoldsImage(board_.Board()->flash(), image_));
  EXPECT_THAT(board_.TranscriptMatching("open "),
              ::testing::ElementsAre("open /dev/i2c-3 -> 3", "open /dev/i2c-3 -> 4"));
  // Without --device the flasher looks for the board on /dev/i2c-1.
  run = Flash({"15", "image.bin"}, {"--bus", "/dev/i2c-3"});
  EXPECT_EQ(run.status, 255) << run.out;
  EXPECT_THAT(run.err, HasSubstr("cannot open /dev/i2c-1"));
}

// ---------------------------------------------------------------------------
// Each byte over the bus once: what one step read, the next takes from the
// run's flash buffer (a comparison's blocks are the backup's, the blocks
// read hold the vector table that decides on starting the firmware again).
// The counts are the board's transcript's.

struct BusOnceCase {
  const char* name;
  bool holds_image;  // updated with image.bin first; else a new board (its old firmware)
  std::vector<std::string> arguments;
  // Read Memory commands before the first erase (the whole run when nothing
  // is erased): the flash size register's, then those of flash.
  std::size_t reads;
  std::size_t transfers;  // reads and writes of the whole run
};

class BusOnceTest : public JobsTest, public ::testing::WithParamInterface<BusOnceCase> {};

TEST_P(BusOnceTest, ReadsEveryAddressOnce) {
  if (GetParam().holds_image) Update();
  const ProgramRun run = Flash(GetParam().arguments);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> transfers = board_.Transfers();
  // The address frame that follows each Read Memory's command frame.
  std::vector<std::string> addresses;
  bool reading = false;
  for (const std::string& transfer : transfers) {
    if (transfer.find("@0x41 44 bb") != std::string::npos) break;
    if (!transfer.starts_with("write ")) continue;
    if (reading) addresses.push_back(transfer);
    reading = transfer.find("@0x41 11 ee") != std::string::npos;
  }
  EXPECT_EQ(addresses.size(), GetParam().reads);
  std::vector<std::string> once = addresses;
  std::sort(once.begin(), once.end());
  EXPECT_EQ(std::adjacent_find(once.begin(), once.end()), once.end()) << "an address read twice";
  EXPECT_EQ(transfers.size(), GetParam().transfers);
}

// The 5000-byte image: 20 blocks in 3 pages (24 blocks). A Read Memory is 7
// transfers (command, ACK, address, ACK, count, ACK, data); every run begins
// with 18 (the entry request 2, Get 4, Get ID 5, the flash size's Read
// Memory 7) and a run that starts the firmware again ends with Go's 4. An
// update adds its two erases (6 each) and 20 blocks of Write Memory (6) and
// read-back (7). Reading the vector table again cost --verify 14 more, and
// reading the comparison's blocks again cost --if-different --backup 140.
INSTANTIATE_TEST_SUITE_P(
    Jobs, BusOnceTest,
    ::testing::Values(
        BusOnceCase{"Verify", true, {"--verify", "15", "image.bin"}, 1 + 20, 18 + 140 + 4},
        BusOnceCase{"IfDifferentUnchanged", true, {"--if-different", "15", "image.bin"}, 1 + 20,
                    18 + 140 + 4},
        // The comparison's 20 blocks, then the 4 more of the pages to erase.
        BusOnceCase{"IfDifferentBackupOnABoardThatDiffers", false,
                    {"--if-different", "--backup", "old.bin", "15", "image.bin"}, 1 + 24,
                    18 + 168 + 12 + 260 + 4},
        BusOnceCase{"BackupAlone", false, {"--backup", "old.bin", "15", "image.bin"}, 1 + 24,
                    18 + 168 + 12 + 260 + 4},
        BusOnceCase{"Read", true, {"--read", "flash.bin", "--size", "4100", "15"}, 1 + 17,
                    18 + 119 + 4},
        // The vector table and the reset handler's first halfword, once.
        BusOnceCase{"Info", true, {"--info", "15"}, 1 + 2, 18 + 14 + 4}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// The report of a refused command line and of an interrupted run

TEST_F(JobsTest, ARefusedCommandLineIsReportedToo) {
  const ProgramRun run = Flash({"--report", "report.json", "15", "image.bin", "--dry-run"});
  EXPECT_EQ(run.status, 255);
  const nlohmann::json report = Report();
  EXPECT_EQ(report["result"], "failed");
  EXPECT_EQ(report["status"], -1);
  EXPECT_EQ(report["step"], "usage");
  EXPECT_THAT(board_.Transcript(), IsEmpty());
}

// An interrupt in the wait for a started firmware's answer, whichever job
// started it (one wait serves them all): the firmware was started and the
// job's verdict stands; whether the firmware answers is unknown, and the
// report says null.
struct WaitInterrupt {
  const char* name;
  bool holds_image;  // updated with image.bin first
  std::vector<std::string> arguments;
  const char* result;
  const char* hint;
};

class WaitInterruptTest : public JobsTest, public ::testing::WithParamInterface<WaitInterrupt> {};

TEST_P(WaitInterruptTest, LeavesTheFirmwaresAnswerUnknown) {
  const WaitInterrupt& c = GetParam();
  std::vector<std::string> arguments{"--report", "report.json"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  // The first probe of the wait, numbered as a clean run of the job numbers it.
  BoardRun clean;
  WriteBytes(clean.dir().Join("image.bin"), image_);
  if (c.holds_image) {
    ASSERT_EQ(clean.Flash({"15", "image.bin"}).status, 0);
  }
  ASSERT_EQ(clean.Flash(c.arguments).status, 0);
  uint64_t first_probe = 0;
  for (const std::string& line : clean.Transcript()) {
    if (line.starts_with("read ") || line.starts_with("write ") || line.starts_with("probe ")) {
      ++first_probe;
      if (line.starts_with("probe ")) break;
    }
  }
  if (c.holds_image) Update();
  const ProgramRun run =
      Flash(arguments, {"--fault", "sigint-transfer=" + std::to_string(first_probe)});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr(c.hint));
  const nlohmann::json report = Report();
  EXPECT_EQ(report["result"], c.result);
  EXPECT_EQ(report["interrupted"], true);
  EXPECT_TRUE(report["firmware_answers"].is_null()) << report["firmware_answers"];
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, WaitInterruptTest,
    ::testing::Values(
        WaitInterrupt{"Update", false, {"15", "image.bin"}, "updated",
                      "interrupted while waiting for the new firmware to answer"},
        WaitInterrupt{"Verify", true, {"--verify", "15", "image.bin"}, "identical",
                      "interrupted while waiting for the firmware to answer: it was started "
                      "again"},
        WaitInterrupt{"IfDifferentUnchanged", true, {"--if-different", "15", "image.bin"},
                      "unchanged",
                      "interrupted while waiting for the firmware to answer: flash holds the "
                      "image, and it was started"}),
    testing_support::CaseName());

TEST_F(JobsTest, AnInterruptedUpdateIsReported) {
  const ProgramRun run = Flash({"--report", "report.json", "15", "image.bin"},
                               {"--fault", "sigint-transfer=60"});
  EXPECT_NE(run.status, 0);
  const nlohmann::json report = Report();
  EXPECT_EQ(report["result"], "failed");
  EXPECT_EQ(report["interrupted"], true);
  EXPECT_EQ(report["status"], run.status - 256);
}

}  // namespace
