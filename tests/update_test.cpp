// Whole updates with the real flasher executable on the virtual board: the
// programming plan's erase batches, block order, verification, hand-over to
// the new firmware, and the exit code and message of every step that fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "board_run.h"
#include "case_name.h"
#include "summary.h"

namespace {

using testing_support::PrintTo;

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::BoardRun;
using testing_support::Lines;
using testing_support::NewImage;
using testing_support::ProgramRun;
using vboard::HistoryEntry;

constexpr uint32_t kFlashBase = 0x08000000;

// The erases, writes and Go of the board's last run.
struct BoardHistory {
  std::vector<std::vector<uint16_t>> erases;
  std::vector<uint32_t> writes;  // addresses, in order
  std::vector<uint32_t> gos;
};

BoardHistory LastRun(const vboard::Board& board) {
  BoardHistory history;
  for (const HistoryEntry& entry : vboard::LastRunEntries(board.history())) {
    if (entry.kind == HistoryEntry::Kind::kErase) history.erases.push_back(entry.pages);
    if (entry.kind == HistoryEntry::Kind::kWrite) history.writes.push_back(entry.address);
    if (entry.kind == HistoryEntry::Kind::kGo) history.gos.push_back(entry.address);
  }
  return history;
}

// Writes that reached the bootloader while it was busy with a command whose
// answer the flasher had not read: protocol violations, which the board
// records.
int WritesWhileBusy(const vboard::Board& board) {
  const std::vector<HistoryEntry> entries = vboard::LastRunEntries(board.history());
  return static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const HistoryEntry& e) {
    return e.kind == HistoryEntry::Kind::kWriteWhileBusy;
  }));
}

// No failed update may leave a board that nothing answers on: the old
// firmware or the bootloader answers, and a rerun reaches it. The board's
// part (0x442) has the empty check, so a power cut does not leave it to
// BOOT0 either: a power cycle brings the old firmware back before page 0 is
// erased and the bootloader after (parts without the empty check: the
// recovery tests).
void ExpectRecoverable(const BoardRun& board) {
  const auto left = board.Board();
  EXPECT_EQ(WritesWhileBusy(*left), 0) << "a write reached the bootloader while it was busy";
  EXPECT_NE(left->running(), vboard::Running::kNothing) << "nothing answers after the run";
  EXPECT_FALSE(left->Bricked()) << "a power cut would need BOOT0";
  const bool page_zero_erased = left->flash().IsErased(kFlashBase, 4);
  board.PowerCycle();
  EXPECT_EQ(board.Board()->running(),
            page_zero_erased ? vboard::Running::kBootloader : vboard::Running::kFirmware);
}

std::vector<uint16_t> PageRange(int first, int end) {
  std::vector<uint16_t> pages;
  for (int page = first; page < end; ++page) pages.push_back(static_cast<uint16_t>(page));
  return pages;
}

class UpdateTest : public ::testing::Test {
 protected:
  // Writes an image of `size` bytes and runs a whole update of it.
  ProgramRun Update(std::size_t size, const std::vector<std::string>& board_options = {}) {
    image_ = NewImage(size);
    testing_support::WriteBytes(board_.dir().Join("image.bin"), image_);
    std::vector<std::string> options{"--flash-size", "131072"};
    options.insert(options.end(), board_options.begin(), board_options.end());
    return board_.Flash({"15", "image.bin"}, options);
  }

  // The number (from 1) of the n-th transfer of a clean update of the same
  // image whose transcript line contains `text`, e.g. "@0x41 44 bb".
  uint64_t TransferNumber(std::size_t size, const std::string& text, int nth = 1) {
    BoardRun clean;
    testing_support::WriteBytes(clean.dir().Join("image.bin"), NewImage(size));
    const ProgramRun run = clean.Flash({"15", "image.bin"}, {"--flash-size", "131072"});
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> transfers = clean.Transfers();
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      if (transfers[i].find(text) != std::string::npos && --nth == 0) return i + 1;
    }
    ADD_FAILURE() << "no transfer " << text;
    return 0;
  }

  BoardRun board_;
  std::vector<uint8_t> image_;
};

// ---------------------------------------------------------------------------
// Images of every shape

struct ImageCase {
  const char* name;
  std::size_t size;
  int pages;   // erase pages
  int blocks;  // 256-byte blocks
  std::vector<std::vector<uint16_t>> erases;
};

class ImageSizeTest : public UpdateTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageSizeTest, ErasesInBatchesWritesLastToFirstVerifiesAndStartsTheFirmware) {
  const ImageCase& image = GetParam();
  const ProgramRun run = Update(image.size);
  ASSERT_EQ(run.status, 0) << run.out;

  const std::vector<std::string> printed = Lines(run.out);
  std::vector<std::string> plan{"erase page count " + std::to_string(image.pages),
                                "first page erase succcess 0"};
  for (std::size_t batch = 1; batch < image.erases.size(); ++batch) plan.push_back("erase success 0");
  plan.push_back("Erase success");
  plan.push_back("page count " + std::to_string(image.blocks));
  for (int block = image.blocks - 1; block >= 0; --block) {
    plan.push_back("mem data read 256, 256");
    plan.push_back("Page " + std::to_string(block) + " programmed successfully");
  }
  plan.push_back("EEPROM programming finished successfully");
  plan.push_back("Code executed successfully");
  ASSERT_GE(printed.size(), plan.size());
  EXPECT_THAT(std::vector<std::string>(printed.end() - static_cast<long>(plan.size()), printed.end()),
              ElementsAreArray(plan));

  const auto board = board_.Board();
  EXPECT_TRUE(vboard::FlashHoldsImage(board->flash(), image_));
  const BoardHistory history = LastRun(*board);
  EXPECT_EQ(history.erases, image.erases);
  std::vector<uint32_t> descending;
  for (int block = image.blocks - 1; block >= 0; --block) {
    descending.push_back(kFlashBase + 256U * static_cast<uint32_t>(block));
  }
  EXPECT_EQ(history.writes, descending);
  EXPECT_EQ(history.gos, std::vector<uint32_t>{kFlashBase});
  // The new firmware runs, and is what the chip starts at every reset.
  EXPECT_EQ(board->running(), vboard::Running::kFirmware);
  EXPECT_EQ(board->BootsInto(), vboard::Running::kFirmware);
}

INSTANTIATE_TEST_SUITE_P(
    Images, ImageSizeTest,
    ::testing::Values(
        // The smallest image that boots (its vector table alone), then 248
        // bytes of 0xff in its block. Smaller ones are refused before any
        // byte is sent (FlasherRunTest, BadImageTest).
        ImageCase{"EightBytes", 8, 1, 1, {{0}}},
        ImageCase{"OnePage", 2048, 1, 8, {{0}}},
        ImageCase{"OnePageAndOneByte", 2049, 2, 9, {{0}, {1}}},
        ImageCase{"FortyOnePages", 41 * 2048, 41, 328, {{0}, PageRange(1, 41)}},
        ImageCase{"FortyTwoPages", 42 * 2048, 42, 336, {{0}, PageRange(1, 41), {41}}},
        ImageCase{"SixtyFourKiB", 65536, 32, 256, {{0}, PageRange(1, 32)}}),
    testing_support::CaseName());

TEST_F(UpdateTest, ABatchOfFortyPagesWaitsTwoSecondsBeforeItsAck) {
  ASSERT_EQ(Update(41 * 2048).status, 0);
  EXPECT_THAT(board_.Transcript(), testing::Contains("sleep 2000000 us"));
}

// ---------------------------------------------------------------------------
// Steps that fail

struct StepFailure {
  const char* name;
  const char* transfer;  // what the transcript line of the transfer that the fault hits contains
  int nth;               // which of those transfers
  const char* fault;     // "refuse" or "nack"
  int status;            // as a shell sees it
  std::vector<std::string> last_lines;
};

class StepFailureTest : public UpdateTest, public ::testing::WithParamInterface<StepFailure> {};

// A 3-page image of 20 blocks: page 0, then one batch of pages 1-2.
constexpr std::size_t kSmallImage = 5000;

TEST_P(StepFailureTest, EndsWithTheStepsCodeAndMessageAndWritesNothingAfterIt) {
  const StepFailure& step = GetParam();
  const uint64_t k = TransferNumber(kSmallImage, step.transfer, step.nth);
  const ProgramRun run =
      Update(kSmallImage, {"--fault", std::string(step.fault) + "=" + std::to_string(k)});
  EXPECT_EQ(run.status, step.status) << run.out;
  const std::vector<std::string> printed = Lines(run.out);
  ASSERT_GE(printed.size(), step.last_lines.size());
  EXPECT_THAT(std::vector<std::string>(printed.end() - static_cast<long>(step.last_lines.size()),
                                       printed.end()),
              ElementsAreArray(step.last_lines));
  EXPECT_THAT(run.out, Not(HasSubstr("Code executed successfully")));
  ExpectRecoverable(board_);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepFailureTest,
    ::testing::Values(
        // The command frame of the first erase (page 0), answered with a
        // refusal.
        StepFailure{"ErasePageZero", "@0x41 44 bb", 1, "refuse", 252,
                    {"erase page count 3", "erase error -2"}},
        StepFailure{"EraseBatch", "@0x41 44 bb", 2, "refuse", 251,
                    {"first page erase succcess 0", "erase error -2"}},
        // The data frame of the last block (written first).
        StepFailure{"WriteBlock", "(258 bytes)", 1, "refuse", 249,
                    {"page count 20", "no ack 1f", "Error writting to EEPROM -6"}},
        StepFailure{"ReadBack", "@0x41 256 ->", 1, "nack", 248,
                    {"page count 20", "mem data read 256, -1", "error reading 19 -7"}},
        // A refused read gives 0x1f and 0xff where the block was.
        StepFailure{"Verify", "@0x41 256 ->", 1, "refuse", 247,
                    {"page count 20", "mem data read 256, 256", "verify failed 19 256"}},
        StepFailure{"Go", "@0x41 21 de", 1, "refuse", 246,
                    {"Page 0 programmed successfully", "EEPROM programming finished successfully",
                     "Cannot execute code -2"}}),
    testing_support::CaseName());

// The chip is identified after Get: Get ID, then a Read Memory of the flash
// size register. A transfer of either that goes unanswered (here only that
// one: the bus answers again after it) ends the run there, since the
// bootloader may be out of step with the run: nothing more is sent, nothing
// is erased, and the rerun finishes the update.
struct IdentifyFailure {
  const char* name;
  const char* transfer;  // the command frame's transcript text
  int offset;            // transfers after it
  int last_read;         // transfers after the fault's: the ACK read that finds nothing
};

class IdentifyFailureTest : public UpdateTest,
                            public ::testing::WithParamInterface<IdentifyFailure> {};

TEST_P(IdentifyFailureTest, EndsThereSendsNothingMoreAndTheRerunFinishes) {
  const IdentifyFailure& c = GetParam();
  const uint64_t k = TransferNumber(kSmallImage, c.transfer) + static_cast<uint64_t>(c.offset);
  const ProgramRun run = Update(kSmallImage, {"--fault", "nack=" + std::to_string(k)});
  EXPECT_EQ(run.status, 253) << run.out;
  EXPECT_EQ(Lines(run.out).back(), "error receiving data -1");
  EXPECT_THAT(run.err, HasSubstr("so nothing more was sent to it: nothing was erased"));
  EXPECT_EQ(board_.Transfers().size(), k + static_cast<uint64_t>(c.last_read))
      << "a transfer after the one that went unanswered";
  ExpectRecoverable(board_);
  ASSERT_EQ(board_.Flash({"15", "image.bin"}).status, 0);
  EXPECT_TRUE(vboard::FlashHoldsImage(board_.Board()->flash(), image_));
}

INSTANTIATE_TEST_SUITE_P(
    Identify, IdentifyFailureTest,
    ::testing::Values(IdentifyFailure{"GetIdFrame", "@0x41 02 fd", 0, 1},
                      IdentifyFailure{"GetIdAck", "@0x41 02 fd", 1, 0},
                      // The count byte of the reply.
                      IdentifyFailure{"GetIdCount", "@0x41 02 fd", 2, 0},
                      // The two bytes of the product ID, after the count.
                      IdentifyFailure{"GetIdReply", "@0x41 02 fd", 3, 0},
                      // The two bytes of the flash size, after the ACK of the count.
                      IdentifyFailure{"FlashSizeData", "@0x41 11 ee", 6, 0}),
    testing_support::CaseName());

// Page 0's erase never answers: its polled ACK wait runs out while the
// bootloader still erases. Nothing more goes to the bootloader (no read of
// the flash's start to decide on the old firmware, no Go): the run ends with
// the erase's status and the rerun hint, and the rerun finishes the update.
TEST_F(UpdateTest, AnEraseOfPageZeroThatNeverAnswersIsTheLastCommandSent) {
  const ProgramRun run = Update(kSmallImage, {"--fault", "erase-hangs"});
  EXPECT_EQ(run.status, 252) << run.out;
  EXPECT_EQ(Lines(run.out).back(), "erase error -5");
  EXPECT_THAT(run.err, HasSubstr("whether the old firmware was erased is unknown"));
  EXPECT_THAT(run.err, HasSubstr("running the same command again finishes the update"));
  const std::vector<std::string> transfers = board_.Transfers();
  const auto last_write = std::find_if(transfers.rbegin(), transfers.rend(), [](const std::string& t) {
    return t.starts_with("write ");
  });
  ASSERT_NE(last_write, transfers.rend());
  EXPECT_THAT(*last_write, HasSubstr("@0x41 00 00 00 ->"));  // page 0's list
  EXPECT_EQ(last_write - transfers.rbegin(), 201) << "the ACK wait's reads, and nothing after";
  ExpectRecoverable(board_);
  ASSERT_EQ(board_.Flash({"15", "image.bin"}).status, 0);
  EXPECT_TRUE(vboard::FlashHoldsImage(board_.Board()->flash(), image_));
}

TEST_F(UpdateTest, AFailedEraseOfPageZeroEndsBeforeAnyBatchOrBlock) {
  const uint64_t k = TransferNumber(kSmallImage, "@0x41 44 bb", 1);
  ASSERT_EQ(Update(kSmallImage, {"--fault", "refuse=" + std::to_string(k)}).status, 252);
  const BoardHistory history = LastRun(*board_.Board());
  EXPECT_THAT(history.erases, IsEmpty());
  EXPECT_THAT(history.writes, IsEmpty());
}

TEST_F(UpdateTest, AFailedBatchEndsBeforeAnyBlockIsWritten) {
  const uint64_t k = TransferNumber(kSmallImage, "@0x41 44 bb", 2);
  ASSERT_EQ(Update(kSmallImage, {"--fault", "refuse=" + std::to_string(k)}).status, 251);
  const BoardHistory history = LastRun(*board_.Board());
  EXPECT_EQ(history.erases, std::vector<std::vector<uint16_t>>{{0}});
  EXPECT_THAT(history.writes, IsEmpty());
}

TEST_F(UpdateTest, AVerifyFailureAtBlockKLeavesTheBlocksAboveWrittenAndTheBlocksBelowErased) {
  // Blocks are verified from 19 down; the sixth read-back is block 14's.
  const uint64_t k = TransferNumber(kSmallImage, "@0x41 256 ->", 6);
  const ProgramRun run = Update(kSmallImage, {"--fault", "refuse=" + std::to_string(k)});
  ASSERT_EQ(run.status, 247);
  EXPECT_THAT(Lines(run.out).back(), "verify failed 14 256");
  const auto board = board_.Board();
  std::vector<uint32_t> written;
  for (int block = 19; block >= 14; --block) written.push_back(kFlashBase + 256U * static_cast<uint32_t>(block));
  EXPECT_EQ(LastRun(*board).writes, written);
  const vboard::Flash& flash = board->flash();
  for (uint32_t block = 0; block < 20; ++block) {
    const auto stored = flash.Read(kFlashBase + 256U * block, 256);
    std::vector<uint8_t> expected(256, 0xFF);
    for (std::size_t i = 0; i < 256 && 256 * block + i < image_.size(); ++i) {
      expected[i] = image_[256 * block + i];
    }
    if (block >= 14) {
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), expected.begin())) << "block " << block;
    } else {
      EXPECT_TRUE(flash.IsErased(kFlashBase + 256U * block, 256)) << "block " << block;
    }
  }
}

}  // namespace
