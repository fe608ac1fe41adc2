// What a run learns of the chip before it erases: its part and flash size,
// the image against them, and what flash holds at its start before the old
// firmware is started again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "bootloader.h"
#include "case_name.h"
#include "chip.h"
#include "chip_table.h"
#include "image_file.h"

namespace {

using testing_support::PrintTo;

using Bytes = std::vector<uint8_t>;
using testing_support::BoardFixture;

constexpr uint32_t kBase = 0x08000000;

// An image of `size` bytes with the vector table `sp`, `reset`.
Bytes Image(uint32_t sp, uint32_t reset, std::size_t size) {
  Bytes image(size, 0xA5);
  const uint32_t words[] = {sp, reset};
  for (std::size_t i = 0; i < 8; ++i) {
    image[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  }
  return image;
}

// ---------------------------------------------------------------------------
// The image against the part

struct FitCase {
  const char* name;
  uint16_t product_id;
  Bytes image;
  int32_t flash_size;
  const char* why;  // nullptr: it fits
};

class ImageFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(ImageFitTest, RefusesWhatCannotStartOnThisPart) {
  const StmPart* part = FindStmPart(GetParam().product_id);
  ASSERT_NE(part, nullptr);
  const char* why = WhyImageDoesNotFitChip(GetParam().image, *part, GetParam().flash_size);
  if (GetParam().why == nullptr) {
    EXPECT_EQ(why, nullptr) << why;
  } else {
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why, GetParam().why);
  }
}

constexpr const char* kF07x = "STM32F070xB/F071/F072";

INSTANTIATE_TEST_SUITE_P(
    Parts, ImageFitTest,
    ::testing::Values(
        // The board's part: 16 KiB of SRAM, no CCM RAM.
        FitCase{"StackAtTheEndOfSram", 0x448, Image(0x20004000, kBase + 9, 256), 65536, nullptr},
        FitCase{"StackOneWordPastSram", 0x448, Image(0x20004004, kBase + 9, 256), 65536,
                "its initial stack pointer 0x20004004 lies outside this chip's SRAM (0x20000000 to "
                "0x20004000, STM32F070xB/F071/F072): built for another part"},
        // Linked for a neighbouring part with 32 KiB of SRAM, or for CCM RAM.
        FitCase{"StackOfA32KiBPart", 0x448, Image(0x20008000, kBase + 9, 256), 65536,
                "its initial stack pointer 0x20008000 lies outside this chip's SRAM (0x20000000 to "
                "0x20004000, STM32F070xB/F071/F072): built for another part"},
        FitCase{"StackInCcmRamOfAPartWithout", 0x448, Image(0x10002000, kBase + 9, 256), 65536,
                "its initial stack pointer 0x10002000 lies outside this chip's SRAM (0x20000000 to "
                "0x20004000, STM32F070xB/F071/F072): built for another part"},
        FitCase{"StackInCcmRamOfAPartWithIt", 0x438, Image(0x10001000, kBase + 9, 256), 65536,
                nullptr},
        FitCase{"StackPastCcmRam", 0x438, Image(0x10001004, kBase + 9, 256), 65536,
                "its initial stack pointer 0x10001004 lies outside this chip's SRAM (0x20000000 to "
                "0x20003000, STM32F303x4/x6/x8/F328/F334): built for another part"},
        // The flash the chip has, as its register says.
        FitCase{"AsLargeAsTheFlash", 0x448, Image(0x20002000, kBase + 9, 65536), 65536, nullptr},
        FitCase{"OneByteMoreThanTheFlash", 0x448, Image(0x20002000, kBase + 9, 65537), 65536,
                "65537 bytes, larger than this chip's flash (65536 bytes, STM32F070xB/F071/F072)"},
        FitCase{"HundredKiBOnA64KiBChip", 0x448, Image(0x20002000, kBase + 9, 102400), 65536,
                "102400 bytes, larger than this chip's flash (65536 bytes, STM32F070xB/F071/F072)"},
        // A part whose pages the update's page numbers would not name.
        FitCase{"OneKiBPages", 0x445, Image(0x20001800, kBase + 9, 256), 32768,
                "this chip (STM32F04x/F070x6, product ID 0x445) erases flash in pages of 1024 "
                "bytes; this flasher erases pages of 2048"}),
    testing_support::CaseName());

TEST(StmPartTableTest, KnowsTheBoardsPartAndNotAnUnknownId) {
  const StmPart* part = FindStmPart(0x448);
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(part->name, kF07x);
  EXPECT_EQ(part->sram_size, 16U * 1024U);
  EXPECT_EQ(part->page_size, 2048);
  EXPECT_FALSE(part->empty_check);
  EXPECT_EQ(FindStmPart(0x999), nullptr);
}

// ---------------------------------------------------------------------------
// On the board, through its bootloader

vboard::BoardConfig Board(uint16_t product_id) {
  vboard::BoardConfig config;
  config.product_id = product_id;
  return config;
}

class ChipTest : public BoardFixture {
 protected:
  explicit ChipTest(const vboard::BoardConfig& config = {}) : BoardFixture(config) {}
  void SetUp() override {
    BoardFixture::SetUp();
    OpenBootloaderChannel();
  }

  std::vector<std::string> Writes() const {
    std::vector<std::string> writes;
    for (const std::string& line : Exchange()) {
      if (line.starts_with("write ")) writes.push_back(line);
    }
    return writes;
  }

  void Program(uint32_t address, const Bytes& bytes) { board_.flash().Program(address, bytes); }
};

TEST_F(ChipTest, LearnsThePartAndItsFlashSizeAndPrintsNothing) {
  ChipFacts chip;
  EXPECT_EQ(Printed([&] { chip = IdentifyChip(); }), "");
  EXPECT_EQ(chip.product_id, 0x448);
  ASSERT_NE(chip.part, nullptr);
  EXPECT_STREQ(chip.part->name, kF07x);
  EXPECT_TRUE(chip.flash_size_read);
  EXPECT_EQ(chip.flash_size, 65536);
  EXPECT_FALSE(chip.reads_refused);
  // Get ID, then Read Memory of the two bytes of the flash size register.
  EXPECT_THAT(Writes(), ::testing::ElementsAre("write 02 fd", "write 11 ee",
                                               "write 1f ff f7 cc db", "write 01 fe"));
}

TEST_F(ChipTest, AReadProtectedChipRefusesTheFlashSizeAndGetsThePartsLargest) {
  board_.set_read_protected(true);
  ChipFacts chip;
  Printed([&] { chip = IdentifyChip(); });
  EXPECT_EQ(chip.product_id, 0x448);
  EXPECT_TRUE(chip.reads_refused);
  EXPECT_FALSE(chip.flash_size_read);
  EXPECT_EQ(chip.flash_size, 128 * 1024);
}

class UnknownChipTest : public ChipTest {
 protected:
  UnknownChipTest() : ChipTest(Board(0x999)) {}
};

TEST_F(UnknownChipTest, AnUnknownPartIsNotAskedForAFlashSize) {
  ChipFacts chip;
  Printed([&] { chip = IdentifyChip(); });
  EXPECT_EQ(chip.product_id, 0x999);
  EXPECT_EQ(chip.part, nullptr);
  EXPECT_EQ(chip.flash_size, -1);
  EXPECT_THAT(Writes(), ::testing::ElementsAre("write 02 fd"));
}

// What flash holds at its start, read back before the old firmware is
// started again.
struct FlashStartCase {
  const char* name;
  Bytes first_bytes;  // programmed at the flash base of an erased flash; empty: left erased
  bool read_protected;
  FlashStart expected;
};

class FlashStartTest : public ChipTest, public ::testing::WithParamInterface<FlashStartCase> {};

TEST_P(FlashStartTest, IsJudgedAsTheCoreWould) {
  board_.flash().EraseAll();
  if (!GetParam().first_bytes.empty()) Program(kBase, GetParam().first_bytes);
  board_.set_read_protected(GetParam().read_protected);
  ChipFacts chip;
  Printed([&] { chip = IdentifyChip(); });
  FlashStart start = FlashStart::kUnreadable;
  EXPECT_EQ(Printed([&] { start = ReadFlashStart(chip); }), "");
  EXPECT_EQ(start, GetParam().expected);
}

Bytes ErasedHandler() {
  Bytes image = Image(0x20002000, kBase + 0x41, 256);
  image[0x40] = 0xFF;
  image[0x41] = 0xFF;
  return image;
}

INSTANTIATE_TEST_SUITE_P(
    Flash, FlashStartTest,
    ::testing::Values(
        FlashStartCase{"AFirmwareThatStarts", Image(0x20002000, kBase + 0x41, 256), false,
                       FlashStart::kStartsCode},
        FlashStartCase{"Erased", {}, false, FlashStart::kErased},
        FlashStartCase{"StackOfAnotherPart", Image(0x20008000, kBase + 0x41, 256), false,
                       FlashStart::kCannotStart},
        FlashStartCase{"ResetHandlerErased", ErasedHandler(), false, FlashStart::kCannotStart},
        FlashStartCase{"ResetHandlerOutsideFlash", Image(0x20002000, kBase + 0x10001, 256), false,
                       FlashStart::kCannotStart},
        FlashStartCase{"ReadProtected", Image(0x20002000, kBase + 0x41, 256), true,
                       FlashStart::kReadsRefused}),
    testing_support::CaseName());

}  // namespace
