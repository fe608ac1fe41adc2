// The programming routines in-process on the virtual board: the plan's
// arithmetic, an image file that cannot be read, the self-contained
// ProgramFlash routine and the flash dump.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "bootloader.h"
#include "flash.h"
#include "image_file.h"
#include "number_text.h"
#include "process.h"
#include "programming.h"

namespace {

using testing_support::PrintTo;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::BoardFixture;
using vboard::HistoryEntry;

// ---------------------------------------------------------------------------
// Arithmetic

struct SizeCase {
  int32_t size;
  int pages;
  int blocks;
};

TEST(PlanArithmeticTest, PagesAndBlocksRoundAPartialOneUp) {
  const std::vector<SizeCase> cases{
      {0, 0, 0},        {1, 1, 1},         {255, 1, 1},       {256, 1, 1},
      {257, 1, 2},      {2047, 1, 8},      {2048, 1, 8},      {2049, 2, 9},
      {65536, 32, 256}, {83968, 41, 328},  {86016, 42, 336},  {526336, 257, 2056},
      // A size that could not be taken (-1) comes out as one page and one block.
      {-1, 1, 1},
      {2147483647, 1048576, 8388608}};
  for (const SizeCase& c : cases) {
    EXPECT_EQ(ErasePageCount(c.size), c.pages) << c.size;
    EXPECT_EQ(BlockCount(c.size), c.blocks) << c.size;
  }
}

// An image that a board would boot: initial stack pointer 0x20002000 in
// RAM, reset vector 0x08000009 inside any image of 10 bytes or more, then a
// pattern.
std::vector<uint8_t> BootableImage(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
  const uint8_t vectors[] = {0x00, 0x20, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08};
  std::copy(std::begin(vectors), std::end(vectors), bytes.begin());
  return bytes;
}

// ---------------------------------------------------------------------------
// The plan and the routines on the board

class ProgrammingTest : public BoardFixture {
 protected:
  explicit ProgrammingTest(const vboard::BoardConfig& config = {}) : BoardFixture(config) {}

  void SetUp() override {
    BoardFixture::SetUp();
    OpenBootloaderChannel();
  }

  void TearDown() override {
    for (const std::string& path : files_) unlink(path.c_str());
    BoardFixture::TearDown();
  }

  // A file holding BootableImage(size).
  std::string ImageFile(std::size_t size) { return ImageFileOf(BootableImage(size)); }

  std::string ImageFileOf(const std::vector<uint8_t>& bytes) {
    const std::size_t size = bytes.size();
    char path[] = "/tmp/programming-test.XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_EQ(write(fd, bytes.data(), size), static_cast<ssize_t>(size));
    close(fd);
    files_.emplace_back(path);
    return path;
  }

  std::vector<std::vector<uint16_t>> Erases() const {
    std::vector<std::vector<uint16_t>> erases;
    for (const HistoryEntry& entry : board_.history()) {
      if (entry.kind == HistoryEntry::Kind::kErase) erases.push_back(entry.pages);
    }
    return erases;
  }

  std::size_t Writes() const {
    std::size_t writes = 0;
    for (const HistoryEntry& entry : board_.history()) {
      if (entry.kind == HistoryEntry::Kind::kWrite) ++writes;
    }
    return writes;
  }

  std::vector<std::string> files_;
};

// The image is read once, before anything reaches the board: a file that
// is cut short or rewritten while the blocks are written changes nothing of
// what is written and compared.
struct ChangedFileCase {
  const char* name;
  off_t cut_to;         // truncated to this size once the first block is on the board
  bool rewritten;       // then rewritten in place with other bytes of the full size
  bool program_flash;   // ProgramFlash rather than the plan
};

class ChangedFileTest : public ProgrammingTest,
                        public ::testing::WithParamInterface<ChangedFileCase> {};

TEST_P(ChangedFileTest, WritesAndComparesTheImageAsItWasRead) {
  const std::vector<uint8_t> image = BootableImage(5000);  // 20 blocks, the last one partial
  const std::string path = ImageFileOf(image);
  bool changed = false;
  device_.SetPeer([&] {
    if (!changed && Writes() == 1) {
      changed = truncate(path.c_str(), GetParam().cut_to) == 0;
      if (GetParam().rewritten) {
        const int fd = open(path.c_str(), O_WRONLY);
        const std::vector<uint8_t> other(5000, 0x3C);
        changed = fd >= 0 && write(fd, other.data(), other.size()) == 5000;
        close(fd);
      }
    }
  });

  int result = -99;
  std::string printed;
  if (GetParam().program_flash) {
    printed = Printed([&] { result = ProgramFlash(path.c_str()); });
  } else {
    std::span<const uint8_t> loaded;
    ASSERT_EQ(LoadImageFile(path.c_str(), &loaded), 0);
    printed = Printed([&] { result = RunProgrammingPlan(loaded); });
  }
  device_.SetPeer(nullptr);
  ASSERT_TRUE(changed);
  EXPECT_EQ(result, 0) << printed;
  EXPECT_THAT(printed, ::testing::EndsWith("Code executed successfully\n"));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), board_.flash().bytes().begin()));
  EXPECT_EQ(Writes(), 20U);
}

INSTANTIATE_TEST_SUITE_P(
    File, ChangedFileTest,
    ::testing::Values(ChangedFileCase{"CutAtABlockBoundary", 3072, false, false},
                      ChangedFileCase{"CutInsideABlock", 4700, false, false},
                      ChangedFileCase{"CutToNothing", 0, false, false},
                      ChangedFileCase{"RewrittenInPlace", 0, true, false},
                      ChangedFileCase{"RewrittenInPlaceUnderProgramFlash", 0, true, true}),
    testing_support::CaseName());

// The verify step compares the whole block: one byte that differs anywhere
// in it, in a block in the middle of the image, fails the update there.
struct VerifyCase {
  const char* name;
  uint32_t offset;  // of the byte read back inverted, in block 9 of 20
};

class VerifyTest : public ProgrammingTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyTest, ADifferenceAnywhereInABlockEndsWithMinusNineAtThatBlock) {
  const std::string image = ImageFile(5000);
  Fault("corrupt-read-at=" + vboard::Hex(0x08000000U + 9U * 256U + GetParam().offset));
  std::span<const uint8_t> loaded;
  ASSERT_EQ(LoadImageFile(image.c_str(), &loaded), 0);
  int result = 0;
  const std::string printed = Printed([&] { result = RunProgrammingPlan(loaded); });
  EXPECT_EQ(result, -9);
  EXPECT_THAT(printed, ::testing::EndsWith("Page 10 programmed successfully\n"
                                           "mem data read 256, 256\nverify failed 9 256\n"));
  EXPECT_EQ(Writes(), 11U);  // blocks 19 down to 9; no Go
  for (const HistoryEntry& entry : board_.history()) {
    EXPECT_NE(entry.kind, HistoryEntry::Kind::kGo);
  }
}

INSTANTIATE_TEST_SUITE_P(Block, VerifyTest,
                         ::testing::Values(VerifyCase{"FirstByte", 0}, VerifyCase{"MiddleByte", 128},
                                           VerifyCase{"LastByte", 255}),
                         testing_support::CaseName());

TEST_F(ProgrammingTest, ProgramFlashErasesAnImageOfOnePageWithOneCommand) {
  const std::string image = ImageFile(2048);
  int result = -99;
  const std::string printed = Printed([&] { result = ProgramFlash(image.c_str()); });
  EXPECT_EQ(result, 0) << printed;
  EXPECT_EQ(Erases(), std::vector<std::vector<uint16_t>>{{0}});
  EXPECT_EQ(Writes(), 8U);
  // No "Erase success" line of its own.
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("Erase success")));
  EXPECT_THAT(printed, HasSubstr("Page 0 programmed successfully\nEEPROM programming finished "
                                 "successfully\nCode executed successfully\n"));
}

TEST_F(ProgrammingTest, ProgramFlashErasesTheRestInOneCommand) {
  const std::string image = ImageFile(20000);  // 10 pages
  int result = -99;
  Printed([&] { result = ProgramFlash(image.c_str()); });
  EXPECT_EQ(result, 0);
  std::vector<uint16_t> rest;
  for (uint16_t page = 1; page < 10; ++page) rest.push_back(page);
  EXPECT_EQ(Erases(), (std::vector<std::vector<uint16_t>>{{0}, rest}));
}

TEST_F(ProgrammingTest, ProgramFlashGoesOnAfterAFailedEraseUntilABlockCannotBeWritten) {
  const std::string image = ImageFile(100);
  // Transfer 2 is the ACK of page 0's erase command.
  std::string error;
  board_.faults() = *vboard::Faults::Parse("refuse=2", &error);
  int result = -99;
  const std::string printed = Printed([&] { result = ProgramFlash(image.c_str()); });
  // Page 0 still holds the old firmware, so its first block is refused.
  EXPECT_EQ(result, -5);
  EXPECT_EQ(printed,
            "erase page count 1\nerase error -2\npage count 1\nno ack 1f\n"
            "Error writting to EEPROM -6\n");
}

TEST_F(ProgrammingTest, ProgramFlashRefusesAnImageItCannotOpen) {
  int result = -99;
  EXPECT_EQ(Printed([&] { result = ProgramFlash("/nonexistent/image.bin"); }),
            "Unable to open input file!\n/nonexistent/image.bin: No such file or directory\n");
  EXPECT_EQ(result, -1);
  EXPECT_THAT(Exchange(), IsEmpty());
}

// A file whose reading does not give the size it has (a kernel file: size
// 0, contents on reading) cannot be taken whole: refused before any erase.
// (Not one of /proc/self: qemu-user serves some of those from a copy of its
// own, whose size is true.)
TEST_F(ProgrammingTest, ProgramFlashRefusesAFileThatCannotBeReadWholeBeforeAnyByte) {
  int result = -99;
  EXPECT_EQ(Printed([&] { result = ProgramFlash("/proc/version"); }),
            "Error reading input file!\n/proc/version: the file changed while it was read (still "
            "being written or copied?): read it again once it is complete\n");
  EXPECT_EQ(result, -4);
  EXPECT_THAT(Exchange(), IsEmpty());
}

TEST_F(ProgrammingTest, ProgramFlashRefusesAnImageThatCannotBootBeforeAnyByte) {
  // An ELF file where the raw image belongs.
  std::vector<uint8_t> elf(64, 0);
  const uint8_t header[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(header), std::end(header), elf.begin());
  const std::string image = ImageFileOf(elf);
  int result = -99;
  EXPECT_EQ(Printed([&] { result = ProgramFlash(image.c_str()); }),
            "Unable to open input file!\n" + image +
                ": an ELF file, not a raw image: convert it with objcopy -O binary\n");
  EXPECT_EQ(result, -1);
  EXPECT_THAT(Exchange(), IsEmpty());
  EXPECT_THAT(board_.history(), IsEmpty());
}

// Room for an image of more pages than the page list holds.
vboard::BoardConfig LargeFlash() {
  vboard::BoardConfig config;
  config.flash_size = 1024 * 1024;
  config.erase_page_us = 100;
  return config;
}

class LargeProgrammingTest : public ProgrammingTest {
 protected:
  LargeProgrammingTest() : ProgrammingTest(LargeFlash()) {}
};

TEST_F(LargeProgrammingTest, ProgramFlashNeverListsMorePagesThanTheListHolds) {
  const std::string image = ImageFile(260 * 2048);  // 260 pages
  int result = -99;
  Printed([&] { result = ProgramFlash(image.c_str()); });
  EXPECT_EQ(result, 0);
  const auto erases = Erases();
  ASSERT_EQ(erases.size(), 3U);
  EXPECT_EQ(erases[0], std::vector<uint16_t>{0});
  EXPECT_EQ(erases[1].size(), 256U);
  EXPECT_EQ(erases[1].front(), 1);
  EXPECT_EQ(erases[1].back(), 256);
  EXPECT_THAT(erases[2], ElementsAre(257, 258, 259));
  EXPECT_EQ(Writes(), 260U * 8U);
}

TEST_F(ProgrammingTest, ReadFlashDumpsTheFirst768BytesSixteenAtATime) {
  int failed = -1;
  const std::string printed = Printed([&] { failed = ReadFlash(); });
  EXPECT_EQ(failed, 0);
  const std::vector<std::string> lines = testing_support::Lines(printed);
  // Each read: its own line, then two lines of eight bytes.
  ASSERT_EQ(lines.size(), 48U * 3U);
  // The old firmware's first 768 bytes, eight to a line.
  const std::vector<uint8_t> old = vboard::OldFirmwareImage(768);
  for (std::size_t read = 0; read < 48; ++read) {
    EXPECT_EQ(lines[3 * read], "mem data read 16, 16");
    for (std::size_t half = 0; half < 2; ++half) {
      std::string expected = "commands:";
      for (std::size_t i = 0; i < 8; ++i) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "%s %x", i == 0 ? "" : ",",
                      static_cast<unsigned>(old[16 * read + 8 * half + i]));
        expected += byte;
      }
      EXPECT_EQ(lines[3 * read + 1 + half], expected) << "read " << read;
    }
  }
  EXPECT_EQ(lines[1], "commands: 0, 20, 0, 20, c1, 0, 0, 8");  // the vector table
  EXPECT_EQ(Writes(), 0U);
  std::vector<std::string> address_frames;
  for (const std::string& line : Exchange()) {
    if (line.starts_with("write 08 ")) address_frames.push_back(line);
  }
  ASSERT_EQ(address_frames.size(), 48U);
  EXPECT_EQ(address_frames.front(), "write 08 00 00 00 08");
  EXPECT_EQ(address_frames.back(), "write 08 00 02 f0 fa");
}

TEST_F(ProgrammingTest, ReadFlashReportsEveryRefusedReadAndGoesOn) {
  board_.set_read_protected(true);
  int failed = -1;
  const std::string printed = Printed([&] { failed = ReadFlash(); });
  EXPECT_EQ(failed, 48);
  const std::vector<std::string> lines = testing_support::Lines(printed);
  ASSERT_EQ(lines.size(), 48U);
  for (int i = 0; i < 48; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(i)], "error reading " + std::to_string(i) + " -2");
  }
}

}  // namespace
