// What an update must never do to an owner, with the real flasher on the
// virtual board: report success for a board that does not run the image,
// write an image that cannot run on the chip it meets, write a mix of two
// files, send the entry request after an interrupt, take an image name for
// an address, or promise a rerun that cannot finish the update.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "board_run.h"
#include "board_store.h"
#include "case_name.h"
#include "process.h"
#include "summary.h"

namespace {

using testing_support::PrintTo;

using ::testing::Contains;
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

std::vector<uint8_t> WithVectors(std::vector<uint8_t> image, uint32_t sp, uint32_t reset) {
  const uint32_t words[] = {sp, reset};
  for (std::size_t i = 0; i < 8; ++i) image[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return image;
}

class UpdateSafetyTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return board_.dir().Join(name); }

  ProgramRun Flash(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& board_options = {}) const {
    return board_.Flash(arguments, board_options);
  }

  std::vector<HistoryEntry::Kind> LastRunKinds() const {
    std::vector<HistoryEntry::Kind> kinds;
    for (const HistoryEntry& entry : vboard::LastRunEntries(board_.Board()->history())) {
      kinds.push_back(entry.kind);
    }
    return kinds;
  }

  bool Erased() const {
    const auto kinds = LastRunKinds();
    return std::find(kinds.begin(), kinds.end(), HistoryEntry::Kind::kErase) != kinds.end();
  }

  bool FlashHolds(const std::vector<uint8_t>& image) const {
    return vboard::FlashHoldsImage(board_.Board()->flash(), image);
  }

  bool HoldsOldFirmware() const {
    return FlashHolds(vboard::OldFirmwareImage(vboard::kOldFirmwareLength));
  }

  BoardRun board_;
};

// ---------------------------------------------------------------------------
// Images that cannot run on the chip the run meets: refused with -2 after
// Get, before any erase, and the old firmware is started again.

struct ChipRefusal {
  const char* name;
  std::vector<uint8_t> image;
  std::string why;
  vboard::BoardConfig board{};     // by default the board's own part
  std::vector<std::string> options{};  // before the address and the image
};

class ChipRefusalTest : public UpdateSafetyTest, public ::testing::WithParamInterface<ChipRefusal> {};

TEST_P(ChipRefusalTest, IsRefusedBeforeAnyEraseAndTheOldFirmwareRunsAgain) {
  board_.NewBoard(GetParam().board);
  WriteBytes(Path("image.bin"), GetParam().image);
  std::vector<std::string> arguments = GetParam().options;
  arguments.insert(arguments.end(), {"15", "image.bin"});
  const ProgramRun run = Flash(arguments);
  EXPECT_EQ(run.status, 254) << run.out << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[lines.size() - 2], "Unable to open input file!");
  EXPECT_EQ(lines.back(), "image.bin: " + GetParam().why);
  EXPECT_THAT(run.out, HasSubstr("bootloader version: 10\n"));  // after Get
  EXPECT_FALSE(Erased());
  EXPECT_TRUE(HoldsOldFirmware());
  const auto board = board_.Board();
  EXPECT_EQ(board->running(), vboard::Running::kFirmware);
  EXPECT_EQ(board->go_address(), kBase);
  EXPECT_THAT(run.err, HasSubstr("flasher: nothing was erased: the old firmware was started again\n"));
  EXPECT_THAT(run.err, Not(HasSubstr("running the same command again")));
}

// A chip of product ID 0x446 that has no CCM RAM (STM32F302xE: 64 KiB of
// SRAM, 512 KiB of flash), its bootloader at 0x40.
vboard::BoardConfig Stm32F302xE() {
  vboard::BoardConfig config;
  config.product_id = 0x446;
  config.bootloader_address = 0x40;
  config.sram_size = 64 * 1024;
  config.flash_size = 512 * 1024;
  config.empty_check = false;
  return config;
}

INSTANTIATE_TEST_SUITE_P(
    Images, ChipRefusalTest,
    ::testing::Values(
        // Linked for a neighbouring part: 64 KiB of SRAM.
        ChipRefusal{"StackOfA64KiBPart", WithVectors(NewImage(5000), 0x20010000, kBase + 0x101),
                    "its initial stack pointer 0x20010000 lies outside this chip's SRAM "
                    "(0x20000000 to 0x20008000, STM32F09x/F030xC): built for another part"},
        // Linked for core-coupled RAM, which this part has none of.
        ChipRefusal{"StackInCcmRam", WithVectors(NewImage(5000), 0x10002000, kBase + 0x101),
                    "its initial stack pointer 0x10002000 lies in CCM RAM, which not every "
                    "STM32F09x/F030xC (product ID 0x442) has: link the stack into SRAM "
                    "(0x20000000 to 0x20008000)"},
        // Built for an STM32F303xE (16 KiB of CCM RAM), on an STM32F302xE,
        // which Get ID does not tell from it: it would fault at reset.
        ChipRefusal{"StackInCcmRamOfA0x446WithoutIt",
                    WithVectors(NewImage(5000), 0x10004000, kBase + 0x101),
                    "its initial stack pointer 0x10004000 lies in CCM RAM, which not every "
                    "STM32F302xD/xE/F303xD/xE/F398 (product ID 0x446) has: link the stack into "
                    "SRAM (0x20000000 to 0x20010000)",
                    Stm32F302xE(), {"--bootloader-address", "40"}},
        // 200 KiB on the 128 KiB chip: the old firmware used to be erased first.
        ChipRefusal{"LargerThanTheFlash", NewImage(200 * 1024),
                    "204800 bytes, larger than this chip's flash (131072 bytes, "
                    "STM32F09x/F030xC)"}),
    testing_support::CaseName());

// A chip whose flash size register cannot be read is held to the smallest
// flash of its ID (STM32F091xB: 128 KiB), not the largest: the image is
// refused before anything is erased, and the owner is told how to go on.
TEST_F(UpdateSafetyTest, AChipThatDoesNotTellItsFlashIsHeldToTheSmallestOfItsIdUntilSizeGivesIt) {
  vboard::BoardConfig config;  // the board's part, as an STM32F091xC
  config.flash_size = 256 * 1024;
  config.flash_size_register = 0;  // which its bootloader does not serve here
  board_.NewBoard(config);
  const std::vector<uint8_t> image = NewImage(132 * 1024);
  WriteBytes(Path("image.bin"), image);
  ProgramRun run = Flash({"15", "image.bin"});
  EXPECT_EQ(run.status, 254) << run.out << run.err;
  EXPECT_THAT(run.out, EndsWith("Unable to open input file!\nimage.bin: 135168 bytes, larger than "
                                "the flash of STM32F091xB (131072 bytes), the smallest with product "
                                "ID 0x442: this chip did not tell its own\n"));
  EXPECT_THAT(run.err, HasSubstr("flasher: the chip did not tell its flash size"));
  EXPECT_THAT(run.err, HasSubstr("give its size with --size BYTES and run again\n"));
  EXPECT_FALSE(Erased());
  EXPECT_TRUE(HoldsOldFirmware());

  run = Flash({"--size", "262144", "15", "image.bin"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(FlashHolds(image));
}

// A reset handler that is erased in the image: refused before any byte
// reaches the board.
TEST_F(UpdateSafetyTest, AnErasedResetHandlerIsRefusedBeforeAnyByteIsSent) {
  std::vector<uint8_t> image = NewImage(5000);
  image[0x100] = 0xFF;
  image[0x101] = 0xFF;
  WriteBytes(Path("image.bin"), image);
  const ProgramRun run = Flash({"15", "image.bin"});
  EXPECT_EQ(run.status, 254);
  EXPECT_THAT(run.out, EndsWith("Unable to open input file!\nimage.bin: its reset vector points "
                                "at erased bytes (0xffff) in the image: no code to start there\n"));
  EXPECT_THAT(board_.Transfers(), IsEmpty());
}

// Every refusal of the path names its reason.
TEST_F(UpdateSafetyTest, AnImageThatCannotBeOpenedSaysWhy) {
  ASSERT_EQ(symlink("nowhere.bin", Path("image.bin").c_str()), 0);
  const ProgramRun run = Flash({"15", "image.bin"});
  EXPECT_EQ(run.status, 254);
  EXPECT_THAT(run.out,
              EndsWith("Unable to open input file!\nimage.bin: No such file or directory\n"));
  EXPECT_THAT(board_.Transfers(), IsEmpty());
}

// ---------------------------------------------------------------------------
// The started firmware must answer

TEST_F(UpdateSafetyTest, AnUpdateEndsWellWhenTheNewFirmwareAnswersAndSaysHowSoon) {
  const std::vector<uint8_t> image = NewImage(5000);
  WriteBytes(Path("image.bin"), image);
  const ProgramRun run = Flash({"15", "image.bin"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, EndsWith("Code executed successfully\n"));
  EXPECT_THAT(run.err, testing::MatchesRegex(
                           "(.*\n)?flasher: the new firmware answers at 0x15, [0-9]+ ms after it "
                           "was started\n"));
  EXPECT_TRUE(FlashHolds(image));
}

TEST_F(UpdateSafetyTest, AFirmwareThatDoesNotAnswerIsNoSuccess) {
  const std::vector<uint8_t> image = NewImage(5000);
  WriteBytes(Path("image.bin"), image);
  // The firmware that the board then starts never answers at its address.
  const ProgramRun run =
      Flash({"15", "image.bin"}, {"--in-bootloader", "--fault", "firmware-absent"});
  EXPECT_EQ(run.status, 244) << run.out << run.err;
  EXPECT_THAT(run.out, EndsWith("Code executed successfully\nNew firmware does not answer\n"));
  EXPECT_THAT(run.err, HasSubstr("nothing answers at 0x15 after 5000 ms: power-cycle the board"));
  EXPECT_TRUE(FlashHolds(image));  // what was written is still the image
}

TEST_F(UpdateSafetyTest, WaitStartedOfZeroDoesNotWait) {
  WriteBytes(Path("image.bin"), NewImage(5000));
  const ProgramRun run = Flash({"--wait-started", "0", "15", "image.bin"},
                               {"--in-bootloader", "--fault", "firmware-absent"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, EndsWith("Code executed successfully\n"));
  EXPECT_THAT(board_.TranscriptMatching("probe"), IsEmpty());
}

// ---------------------------------------------------------------------------
// What the owner is told after a failure

TEST_F(UpdateSafetyTest, AReadProtectedChipIsNamedAndNoRerunIsPromised) {
  board_.NewBoard();
  auto board = board_.Board();
  board->set_read_protected(true);
  board_.SaveBoard(*board);
  WriteBytes(Path("image.bin"), NewImage(5000));
  const ProgramRun run = Flash({"15", "image.bin"});
  EXPECT_EQ(run.status, 252) << run.out << run.err;
  EXPECT_THAT(run.out, EndsWith("erase error -2\n"));
  EXPECT_THAT(run.err, HasSubstr("flasher: the chip's flash is read-protected"));
  EXPECT_THAT(run.err, HasSubstr("Readout Unprotect, which erases the whole flash"));
  EXPECT_THAT(run.err, Not(HasSubstr("running the same command again")));
  EXPECT_TRUE(HoldsOldFirmware());
}

TEST_F(UpdateSafetyTest, AnInterruptBeforeTheEntryRequestSendsNothingToTheFirmware) {
  WriteBytes(Path("image.bin"), NewImage(5000));
  // Raised as the second open (the application channel) returns: the
  // image is then still to be read.
  const ProgramRun run =
      Flash({"15", "image.bin"}, {"--fault", "sigint-open=2"});
  EXPECT_EQ(run.status, 253) << run.out << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("Starting bootloader")));
  EXPECT_THAT(board_.TranscriptMatching("write"), IsEmpty());
  EXPECT_EQ(board_.Board()->running(), vboard::Running::kFirmware);
  EXPECT_EQ(run.out, "using address 15\nServer stopped\nInput file image.bin\n"
                     "Sending get command \nerror receiving data -1\n");
  EXPECT_EQ(run.err, "flasher: interrupted before the entry request: nothing was sent to the "
                     "board, and its firmware runs as before\n");
  // It ends at once: no answer can come on the closed channel, and none is
  // waited for. The one pause is the interrupt handler's.
  EXPECT_THAT(board_.TranscriptMatching("sleep"), ::testing::ElementsAre("sleep 100 us"));
}

TEST_F(UpdateSafetyTest, AnInterruptThatTheCallerIgnoredStaysIgnored) {
  const std::vector<uint8_t> image = NewImage(5000);
  WriteBytes(Path("image.bin"), image);
  board_.NewBoard();
  // Transfer 60 is in the middle of the block loop.
  const ProgramRun run = board_.FlashDirectly({"15", "image.bin"}, "sigint-transfer=60", {},
                                              {SIGINT});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("Server stopped")));
  EXPECT_TRUE(FlashHolds(image));
}

// The address forgotten: the image name is no address.
struct NotAnAddress {
  const char* name;
  std::vector<std::string> arguments;
};

class NotAnAddressTest : public UpdateSafetyTest,
                         public ::testing::WithParamInterface<NotAnAddress> {};

TEST_P(NotAnAddressTest, IsRefusedWithTheUsageBeforeTheBusIsOpened) {
  WriteBytes(Path("Brimvex.elf.binary"), NewImage(300));
  const ProgramRun run = Flash(GetParam().arguments);
  EXPECT_EQ(run.status, 255);
  EXPECT_THAT(run.out, HasSubstr("Usage: "));
  EXPECT_EQ(run.err, "flasher: \"" + GetParam().arguments[0] +
                         "\" is not an address: give the firmware's address in hexadecimal (for "
                         "example 15) before the image file\n");
  EXPECT_THAT(board_.Transcript(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, NotAnAddressTest,
    ::testing::Values(NotAnAddress{"ImageNameAlone", {"15_v2.bin"}},
                      NotAnAddress{"TrailingLetter", {"15x", "image.bin"}},
                      NotAnAddress{"ImageNameFirst", {"15.bin", "image.bin"}},
                      NotAnAddress{"NoDigits", {"zz", "image.bin"}},
                      NotAnAddress{"Empty", {"", "image.bin"}}),
    testing_support::CaseName());

// An option the flasher does not know, wherever it stands, is refused before
// the bus is opened: it used to be ignored after the image file, and the
// update ran.
TEST_F(UpdateSafetyTest, AnUnknownOptionIsRefusedBeforeTheBusIsOpened) {
  WriteBytes(Path("image.bin"), NewImage(300));
  const ProgramRun run = Flash({"15", "image.bin", "--dry-run"});
  EXPECT_EQ(run.status, 255);
  EXPECT_THAT(run.out, HasSubstr("Usage: "));
  EXPECT_EQ(run.err, "flasher: unknown option \"--dry-run\" (flasher --help lists the options)\n");
  EXPECT_THAT(board_.Transcript(), IsEmpty());
}

// ---------------------------------------------------------------------------
// The image file rewritten in place during an update, in real time: the
// board gets the image as it was read, whole, and is never left without a
// firmware that runs.
TEST_F(UpdateSafetyTest, AFileRewrittenDuringAnUpdateChangesNothingOfWhatIsWritten) {
  const std::vector<uint8_t> image = NewImage(20 * 1024);
  WriteBytes(Path("image.bin"), image);
  std::vector<uint8_t> page(6000, ' ');
  const std::string html = "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title>";
  std::copy(html.begin(), html.end(), page.begin());
  WriteBytes(Path("page.html"), page);
  // Once the first page is erased (the image was read before anything was
  // sent), whatever the machine's load: the board's history is kept in a
  // shared mapping, so the test sees it as the run goes on.
  std::thread rewrite([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (Erased()) break;
      } catch (const std::exception&) {
        // the runner has not made the board yet
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    WriteBytes(Path("image.bin"), page);  // cp page.html image.bin
  });
  const ProgramRun run = Flash({"15", "image.bin"}, {"--realtime"});
  rewrite.join();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ReadBytes(Path("image.bin")), page);  // the rewrite came during the run
  EXPECT_TRUE(FlashHolds(image));
  EXPECT_FALSE(board_.Board()->Bricked());
}

// The image is taken only as the whole file it was when it was looked at: a
// read that ends short of the file's size (a file truncated and grown back
// between the look and the read, a file system that returns less than its
// size says) or a file rewritten at the same size while it is read (a padded
// image copied over it: only its modification time tells) is refused with
// -6 before anything is sent to the board.
struct ImageReadCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> environment;
};

class ImageReadTest : public UpdateSafetyTest,
                      public ::testing::WithParamInterface<ImageReadCase> {};

TEST_P(ImageReadTest, AnImageNotReadAsItWasIsRefusedBeforeAnythingIsSent) {
  board_.NewBoard();
  const std::vector<uint8_t> image = NewImage(20 * 1024);
  WriteBytes(Path("image.bin"), image);
  // Modified an hour ago: a rewrite now gets another modification time,
  // whatever the granularity of the file system's clock.
  const timespec an_hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("image.bin").c_str(), an_hour_ago, 0), 0);
  std::vector<std::pair<std::string, std::string>> environment{{"IMAGE_READ_FILE", "image.bin"}};
  environment.insert(environment.end(), GetParam().environment.begin(),
                     GetParam().environment.end());
  const ProgramRun run =
      board_.FlashDirectlyWithLibrary({"15", "image.bin"}, IMAGE_READ_PRELOAD, environment);
  EXPECT_EQ(run.status, 250) << run.out << run.err;
  EXPECT_THAT(run.out, EndsWith("Error reading input file!\nimage.bin: the file changed while it "
                                "was read (still being written or copied?): read it again once "
                                "it is complete\n"));
  EXPECT_THAT(board_.Transfers(), IsEmpty());
  EXPECT_EQ(board_.Board()->running(), vboard::Running::kFirmware);
}

INSTANTIATE_TEST_SUITE_P(
    File, ImageReadTest,
    ::testing::Values(
        // 16 of its 20 KiB: a shorter image that still boots.
        ImageReadCase{"EndingShortOfItsSize", {{"IMAGE_READ_ENDS_AT", "16384"}}},
        ImageReadCase{"RewrittenAtTheSameSize", {{"IMAGE_READ_REWRITE", "1"}}}),
    testing_support::CaseName());

}  // namespace
