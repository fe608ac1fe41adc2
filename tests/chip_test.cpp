// What a run learns of the chip before it erases: its part and flash size,
// the image against them, and what flash holds at its start before the old
// firmware is started again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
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
// The table, row by row, against ST's documents

// Each product ID's figures as the sources give them: any change to the
// table must be made here too, with its source.
struct Reference {
  uint16_t product_id;
  uint8_t bootloader_address;  // AN2606, the part's bootloader configuration
  uint32_t sram_kib;           // the smallest of the parts (datasheets)
  uint32_t ccm_ram_kib;        // the smallest of the parts (datasheets)
  int32_t page_size;           // reference manual, flash memory organization
  uint32_t smallest_flash_kib;  // datasheets' ordering information
  uint32_t largest_flash_kib;
  uint32_t flash_size_register;  // reference manual, device electronic signature
  bool empty_check;              // AN2606 patterns 6/11/13/16; "Empty check mechanism on STM32"
  const char* source;
};

constexpr uint32_t kF0F3Register = 0x1FFFF7CC;
constexpr uint32_t kG0Register = 0x1FFF75E0;

constexpr Reference kReferences[] = {
    {0x445, 0x3E, 6, 0, 1024, 16, 32, kF0F3Register, true,
     "STM32F042x4/x6, STM32F070x6 datasheets; RM0091, RM0360; the empty check article"},
    {0x448, 0x3B, 16, 0, 2048, 64, 128, kF0F3Register, false,
     "STM32F070xB, STM32F071x8/xB, STM32F072x8/xB datasheets; RM0091, RM0360; not in the "
     "empty check article"},
    {0x442, 0x41, 32, 0, 2048, 128, 256, kF0F3Register, true,
     "STM32F091xB/xC, STM32F098xC, STM32F030xC datasheets; RM0091; RM0360 (empty check "
     "flag on STM32F070x6 and STM32F030xC); the empty check article (STM32F09x)"},
    {0x439, 0x40, 16, 0, 2048, 32, 64, kF0F3Register, false,
     "STM32F301x6/x8, STM32F302x6/x8, STM32F318x8 datasheets; RM0365, RM0366"},
    {0x438, 0x3F, 12, 4, 2048, 16, 64, kF0F3Register, false,
     "STM32F303x6/x8, STM32F328x8, STM32F334x4/x6/x8 datasheets; RM0316, RM0364"},
    {0x446, 0x40, 64, 0, 2048, 384, 512, kF0F3Register, false,
     "STM32F302xD/xE (no CCM RAM), STM32F303xD/xE and STM32F398xE (16 KiB CCM RAM) "
     "datasheets; RM0365, RM0316"},
    {0x466, 0x56, 8, 0, 2048, 16, 64, kG0Register, true,
     "STM32G030x6/x8, STM32G031x4/x6/x8, STM32G041x6/x8 datasheets; RM0454, RM0444; AN2606 "
     "0b1010110x"},
    {0x456, 0, 18, 0, 2048, 32, 64, kG0Register, true,
     "STM32G050, STM32G051, STM32G061 datasheets; RM0454, RM0444; no I2C address in the sources"},
    {0x460, 0x51, 36, 0, 2048, 32, 128, kG0Register, true,
     "STM32G070xB, STM32G071x6/x8/xB, STM32G081xB datasheets; RM0454, RM0444"},
    {0x467, 0, 128, 0, 2048, 128, 512, kG0Register, true,
     "STM32G0B0, STM32G0B1, STM32G0C1 datasheets (144 KiB, 128 KiB with parity check) and "
     "AN2606's RAM range (128 KiB): the smaller; no I2C address in the sources"},
};

class StmPartTableTest : public ::testing::TestWithParam<Reference> {};

TEST_P(StmPartTableTest, HoldsTheDocumentedFigures) {
  const Reference& reference = GetParam();
  const StmPart* part = FindStmPart(reference.product_id);
  ASSERT_NE(part, nullptr);
  SCOPED_TRACE(reference.source);
  EXPECT_EQ(part->bootloader_address, reference.bootloader_address);
  EXPECT_EQ(part->sram_size, reference.sram_kib * 1024);
  EXPECT_EQ(part->ccm_ram_size, reference.ccm_ram_kib * 1024);
  EXPECT_EQ(part->page_size, reference.page_size);
  EXPECT_EQ(part->smallest_flash, reference.smallest_flash_kib * 1024);
  EXPECT_EQ(part->largest_flash, reference.largest_flash_kib * 1024);
  EXPECT_EQ(part->flash_size_register, reference.flash_size_register);
  EXPECT_EQ(part->empty_check, reference.empty_check);
}

INSTANTIATE_TEST_SUITE_P(Rows, StmPartTableTest, ::testing::ValuesIn(kReferences),
                         [](const ::testing::TestParamInfo<Reference>& row) {
                           return "Id" + std::to_string(row.param.product_id);
                         });

TEST(StmPartTableTest, HasARowForEveryReferenceAndNoOther) {
  EXPECT_EQ(StmParts().size(), std::size(kReferences));
  for (const StmPart& part : StmParts()) {
    EXPECT_EQ(std::count_if(std::begin(kReferences), std::end(kReferences),
                            [&part](const Reference& r) { return r.product_id == part.product_id; }),
              1)
        << std::hex << part.product_id;
  }
  EXPECT_EQ(FindStmPart(0x999), nullptr);
}

// The virtual board is one chip of a part; the flasher's table holds what
// every chip sharing the ID has. They agree where a figure is the ID's
// (bootloader address, pages, register, empty check), and the board's chip
// lies within the table's range where it is the chip's own (flash, SRAM).
TEST(StmPartTableTest, AgreesWithEveryPartOfTheVirtualBoard) {
  for (const vboard::Part& board_part : vboard::kParts) {
    SCOPED_TRACE(board_part.name);
    const StmPart* part = FindStmPart(board_part.product_id);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->bootloader_address, board_part.bootloader_address);
    EXPECT_EQ(part->page_size, static_cast<int32_t>(board_part.page_size));
    EXPECT_EQ(part->flash_size_register, board_part.flash_size_register);
    EXPECT_EQ(part->empty_check, board_part.empty_check);
    EXPECT_GE(board_part.sram_size, part->sram_size);
    EXPECT_GE(board_part.flash_size, part->smallest_flash);
    EXPECT_LE(board_part.flash_size, part->largest_flash);
  }
}

// ---------------------------------------------------------------------------
// The image against the part

// What a run knows of a chip of `product_id` whose register gave `flash_size`
// (0: the register could not be read).
ChipFacts Chip(uint16_t product_id, int32_t flash_size) {
  ChipFacts chip;
  chip.product_id = product_id;
  chip.part = FindStmPart(product_id);
  chip.flash_size_read = flash_size > 0;
  chip.flash_size = flash_size > 0 ? flash_size : static_cast<int32_t>(chip.part->smallest_flash);
  return chip;
}

struct FitCase {
  const char* name;
  uint16_t product_id;
  Bytes image;
  int32_t flash_size;  // as the register gave it; 0: unread
  const char* why;     // nullptr: it fits
};

class ImageFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(ImageFitTest, RefusesWhatCannotStartOnThisPart) {
  ASSERT_NE(FindStmPart(GetParam().product_id), nullptr);
  const char* why = WhyImageDoesNotFitChip(GetParam().image, Chip(GetParam().product_id,
                                                                  GetParam().flash_size));
  if (GetParam().why == nullptr) {
    EXPECT_EQ(why, nullptr) << why;
  } else {
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why, GetParam().why);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parts, ImageFitTest,
    ::testing::Values(
        // 0x448: 16 KiB of SRAM, no CCM RAM.
        FitCase{"StackAtTheEndOfSram", 0x448, Image(0x20004000, kBase + 9, 256), 65536, nullptr},
        FitCase{"StackOneWordPastSram", 0x448, Image(0x20004004, kBase + 9, 256), 65536,
                "its initial stack pointer 0x20004004 lies outside this chip's SRAM (0x20000000 to "
                "0x20004000, STM32F070xB/F071/F072): built for another part"},
        // Linked for a neighbouring part with 32 KiB of SRAM, or for CCM RAM.
        FitCase{"StackOfA32KiBPart", 0x448, Image(0x20008000, kBase + 9, 256), 65536,
                "its initial stack pointer 0x20008000 lies outside this chip's SRAM (0x20000000 to "
                "0x20004000, STM32F070xB/F071/F072): built for another part"},
        FitCase{"StackInCcmRamOfAPartWithout", 0x448, Image(0x10002000, kBase + 9, 256), 65536,
                "its initial stack pointer 0x10002000 lies in CCM RAM, which not every "
                "STM32F070xB/F071/F072 (product ID 0x448) has: link the stack into SRAM "
                "(0x20000000 to 0x20004000)"},
        FitCase{"StackInCcmRamOfAPartWithIt", 0x438, Image(0x10001000, kBase + 9, 256), 65536,
                nullptr},
        FitCase{"StackPastCcmRam", 0x438, Image(0x10001004, kBase + 9, 256), 65536,
                "its initial stack pointer 0x10001004 lies outside this chip's SRAM (0x20000000 to "
                "0x20003000, STM32F303x4/x6/x8/F328/F334): built for another part"},
        // 0x446: STM32F303xE has 16 KiB of CCM RAM, STM32F302xE none, and
        // Get ID does not tell them apart.
        FitCase{"StackInCcmRamOfAnIdWherePartsDiffer", 0x446, Image(0x10004000, kBase + 9, 256),
                524288,
                "its initial stack pointer 0x10004000 lies in CCM RAM, which not every "
                "STM32F302xD/xE/F303xD/xE/F398 (product ID 0x446) has: link the stack into SRAM "
                "(0x20000000 to 0x20010000)"},
        FitCase{"StackInSramOfAnIdWherePartsDiffer", 0x446, Image(0x20010000, kBase + 9, 256),
                524288, nullptr},
        // The flash the chip has, as its register says.
        FitCase{"AsLargeAsTheFlash", 0x448, Image(0x20002000, kBase + 9, 65536), 65536, nullptr},
        FitCase{"OneByteMoreThanTheFlash", 0x448, Image(0x20002000, kBase + 9, 65537), 65536,
                "65537 bytes, larger than this chip's flash (65536 bytes, STM32F070xB/F071/F072)"},
        FitCase{"HundredKiBOnA64KiBChip", 0x448, Image(0x20002000, kBase + 9, 102400), 65536,
                "102400 bytes, larger than this chip's flash (65536 bytes, STM32F070xB/F071/F072)"},
        // A chip that did not tell its flash: the smallest of its ID, not the
        // largest (a 64 KiB image on a 32 KiB STM32G071x6 would fail only
        // after page 0 is erased).
        FitCase{"AsLargeAsTheSmallestOfTheId", 0x460, Image(0x20002000, kBase + 9, 32768), 0,
                nullptr},
        FitCase{"LargerThanTheSmallestOfTheId", 0x460, Image(0x20002000, kBase + 9, 65536), 0,
                "65536 bytes, larger than the flash of STM32G071x6 (32768 bytes), the smallest "
                "with product ID 0x460: this chip did not tell its own"},
        // A part whose pages the update's page numbers would not name.
        FitCase{"OneKiBPages", 0x445, Image(0x20001800, kBase + 9, 256), 32768,
                "this chip (STM32F04x/F070x6, product ID 0x445) erases flash in pages of 1024 "
                "bytes; this flasher erases pages of 2048"}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// On the board, through its bootloader

vboard::BoardConfig Board(uint16_t product_id, uint32_t flash_size_register = 0x1FFFF7CC) {
  vboard::BoardConfig config;
  config.product_id = product_id;
  config.flash_size_register = flash_size_register;
  return config;
}

vboard::BoardConfig WithFlash(uint32_t flash_size) {
  vboard::BoardConfig config;
  config.flash_size = flash_size;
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
  EXPECT_EQ(chip.product_id, 0x442);
  ASSERT_NE(chip.part, nullptr);
  EXPECT_STREQ(chip.part->name, "STM32F09x/F030xC");
  EXPECT_TRUE(chip.flash_size_read);
  EXPECT_EQ(chip.flash_size, 128 * 1024);
  EXPECT_FALSE(chip.reads_refused);
  // Get ID, then Read Memory of the two bytes of the flash size register.
  EXPECT_THAT(Writes(), ::testing::ElementsAre("write 02 fd", "write 11 ee",
                                               "write 1f ff f7 cc db", "write 01 fe"));
}

// Without the register's figure the flash is the smallest of the ID's parts
// (128 KiB: STM32F091xB), not the largest (256 KiB, what this chip has).
class LargerChipTest : public ChipTest {
 protected:
  LargerChipTest() : ChipTest(WithFlash(256 * 1024)) {}
};

TEST_F(LargerChipTest, TakesTheRegistersFigure) {
  ChipFacts chip;
  Printed([&] { chip = IdentifyChip(); });
  EXPECT_TRUE(chip.flash_size_read);
  EXPECT_EQ(chip.flash_size, 256 * 1024);
}

TEST_F(LargerChipTest, AReadProtectedChipRefusesTheFlashSizeAndGetsTheSmallestOfItsPart) {
  board_.set_read_protected(true);
  ChipFacts chip;
  Printed([&] { chip = IdentifyChip(); });
  EXPECT_EQ(chip.product_id, 0x442);
  EXPECT_TRUE(chip.reads_refused);
  EXPECT_FALSE(chip.flash_size_read);
  EXPECT_EQ(chip.flash_size, 128 * 1024);
}

// A chip whose bootloader does not serve the register (the G0's is not
// documented to): the address is refused, which is no read protection.
class UnreadableRegisterTest : public ChipTest {
 protected:
  UnreadableRegisterTest() : ChipTest(Board(0x460, /*flash_size_register=*/0)) {}
};

TEST_F(UnreadableRegisterTest, GetsTheSmallestOfItsPartAndIsNotTakenForReadProtected) {
  ChipFacts chip;
  Printed([&] { chip = IdentifyChip(); });
  EXPECT_EQ(chip.product_id, 0x460);
  EXPECT_FALSE(chip.flash_size_read);
  EXPECT_FALSE(chip.reads_refused);
  EXPECT_EQ(chip.read_protected, -1);
  EXPECT_EQ(chip.flash_size, 32 * 1024);
}

// A figure that no part of the ID has (64 KiB on 0x442) is not believed.
class ImplausibleRegisterTest : public ChipTest {
 protected:
  ImplausibleRegisterTest() : ChipTest(WithFlash(64 * 1024)) {}
};

TEST_F(ImplausibleRegisterTest, IsNotBelieved) {
  ChipFacts chip;
  Printed([&] { chip = IdentifyChip(); });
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
        FlashStartCase{"StackOfAnotherPart", Image(0x20010000, kBase + 0x41, 256), false,
                       FlashStart::kCannotStart},
        FlashStartCase{"ResetHandlerErased", ErasedHandler(), false, FlashStart::kCannotStart},
        FlashStartCase{"ResetHandlerOutsideFlash", Image(0x20002000, kBase + 0x10001, 256), false,
                       FlashStart::kCannotStart},
        FlashStartCase{"ReadProtected", Image(0x20002000, kBase + 0x41, 256), true,
                       FlashStart::kReadsRefused}),
    testing_support::CaseName());

}  // namespace
