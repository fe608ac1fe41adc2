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

  std::string ImageFile(std::size_t size) {
    char path[] = "/tmp/programming-test.XXXXXX";
    const int fd = mkstemp(path);
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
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

TEST_F(ProgrammingTest, AnImageThatCannotBeReadEndsWithMinusSixAfterErasingAndBeforeAnyWrite) {
  // A directory opens as a stream, but reading it fails and sets the
  // stream's error indicator.
  std::FILE* unreadable = std::fopen("/tmp", "rb");
  ASSERT_NE(unreadable, nullptr);
  int result = 0;
  const std::string printed = Printed([&] { result = RunProgrammingPlan(unreadable, 3000); });
  std::fclose(unreadable);
  EXPECT_EQ(result, -6);
  EXPECT_EQ(printed,
            "erase page count 2\nfirst page erase succcess 0\nerase success 0\nErase success\n"
            "page count 12\nError reading input file!\n");
  EXPECT_EQ(Erases(), (std::vector<std::vector<uint16_t>>{{0}, {1}}));
  EXPECT_EQ(Writes(), 0U);
}

// A stream that cannot be positioned (a pipe: every seek fails with ESPIPE)
// but reads well: it holds exactly the image's bytes, so only the failed
// seek can show that the blocks would come from the wrong place.
TEST_F(ProgrammingTest, AFailedSeekInTheBlockLoopEndsWithMinusSixBeforeAnyWrite) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::vector<uint8_t> bytes(3000, 0x5A);
  ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), 3000);
  close(ends[1]);
  std::FILE* unpositionable = fdopen(ends[0], "rb");
  ASSERT_NE(unpositionable, nullptr);
  int result = 0;
  const std::string printed = Printed([&] { result = RunProgrammingPlan(unpositionable, 3000); });
  std::fclose(unpositionable);
  EXPECT_EQ(result, -6);
  EXPECT_EQ(printed,
            "erase page count 2\nfirst page erase succcess 0\nerase success 0\nErase success\n"
            "page count 12\nError reading input file!\n");
  EXPECT_EQ(Writes(), 0U);
}

// An image that a board would boot: initial stack pointer in RAM, reset
// vector inside the image, then a pattern.
std::vector<uint8_t> BootableImage(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
  const uint8_t vectors[] = {0x00, 0x20, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
  std::copy(std::begin(vectors), std::end(vectors), bytes.begin());
  return bytes;
}

// The image file is cut short while the blocks are written, once the first
// block (the last one of the image) is on the board: the bytes that went
// missing must not be written as erased flash and verified as such.
struct CutShortCase {
  const char* name;
  off_t cut_to;
  bool program_flash;  // ProgramFlash rather than the plan
  int result;
};

class CutShortTest : public ProgrammingTest, public ::testing::WithParamInterface<CutShortCase> {};

TEST_P(CutShortTest, AShortReadOfABlockIsAReadErrorNotPadding) {
  char path[] = "/tmp/programming-test.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  files_.emplace_back(path);
  const std::vector<uint8_t> image = BootableImage(5000);  // 20 blocks, the last one partial
  ASSERT_EQ(write(fd, image.data(), image.size()), 5000);
  close(fd);
  bool cut = false;
  device_.SetPeer([&] {
    if (!cut && Writes() == 1) {
      cut = truncate(path, GetParam().cut_to) == 0;
    }
  });

  int result = 0;
  std::string printed;
  if (GetParam().program_flash) {
    printed = Printed([&] { result = ProgramFlash(path); });
  } else {
    std::FILE* stream = std::fopen(path, "rb");
    ASSERT_NE(stream, nullptr);
    printed = Printed([&] { result = RunProgrammingPlan(stream, 5000); });
    std::fclose(stream);
  }
  device_.SetPeer(nullptr);
  ASSERT_TRUE(cut);
  EXPECT_EQ(result, GetParam().result);
  EXPECT_THAT(printed, ::testing::EndsWith("Page 19 programmed successfully\n"
                                           "Error reading input file!\n"));
  EXPECT_EQ(Writes(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Image, CutShortTest,
    ::testing::Values(CutShortCase{"AtABlockBoundary", 3072, false, -6},
                      // Block 18 then has 92 of its 256 bytes.
                      CutShortCase{"InsideABlock", 4700, false, -6},
                      CutShortCase{"ToNothing", 0, false, -6},
                      CutShortCase{"InsideABlockUnderProgramFlash", 4700, true, -4}),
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
  std::FILE* stream = std::fopen(image.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  int result = 0;
  const std::string printed = Printed([&] { result = RunProgrammingPlan(stream, 5000); });
  std::fclose(stream);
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

TEST_F(ProgrammingTest, TheImageDescriptorIsCloseOnExec) {
  char path[] = "/tmp/programming-test.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  files_.emplace_back(path);
  const std::vector<uint8_t> image = BootableImage(5000);
  ASSERT_EQ(write(fd, image.data(), image.size()), 5000);
  close(fd);
  int32_t size = 0;
  std::FILE* stream = OpenImageFile(path, &size);
  ASSERT_NE(stream, nullptr);
  EXPECT_NE(fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC, 0);
  CloseImageFile(stream);
}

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
            "Unable to open input file!\n");
  EXPECT_EQ(result, -1);
  EXPECT_THAT(Exchange(), IsEmpty());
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
