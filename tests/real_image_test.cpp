// A real Cortex-M0 image, linked for the flash base by the bare-metal
// toolchain (tests/cortex_m_image): the raw image that objcopy makes of it
// passes the image check, is flashed and boots on the virtual board; its
// ELF, Intel HEX and S-record forms are refused, each with its reason,
// before any byte goes to the board; the same firmware linked for a part with
// more SRAM is refused once the chip has told its product ID, before any
// erase.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "board_run.h"
#include "case_name.h"
#include "process.h"
#include "summary.h"

namespace {

using testing_support::PrintTo;
using ::testing::IsEmpty;
using testing_support::ProgramRun;

#ifdef CORTEX_M_IMAGE_DIR
constexpr const char* kImageDir = CORTEX_M_IMAGE_DIR;
#else
constexpr const char* kImageDir = nullptr;
#endif

uint32_t Word(const std::vector<uint8_t>& bytes, std::size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8U |
         static_cast<uint32_t>(bytes[at + 2]) << 16U | static_cast<uint32_t>(bytes[at + 3]) << 24U;
}

struct ImageForm {
  const char* name;
  const char* file;
  const char* why;  // nullptr: flashed, and boots
  bool after_get = false;  // refused once the chip is known, not before any byte
};

class RealImageTest : public ::testing::TestWithParam<ImageForm> {
 protected:
  void SetUp() override {
    if (kImageDir == nullptr) {
      GTEST_SKIP() << "arm-none-eabi-gcc or arm-none-eabi-objcopy was not found when the build "
                      "was configured (Debian: gcc-arm-none-eabi, binutils-arm-none-eabi; "
                      "scripts/setup.sh installs them)";
    }
  }

  testing_support::BoardRun board_;
};

TEST_P(RealImageTest, TheRawImageBootsAndEveryOtherFormIsRefusedBeforeAnyByte) {
  const ImageForm& form = GetParam();
  const std::string path = std::string(kImageDir) + "/" + form.file;
  const std::vector<uint8_t> bytes = testing_support::ReadBytes(path);
  ASSERT_GE(bytes.size(), 8U) << path;
  const ProgramRun run = board_.Flash({"15", path});

  if (form.why != nullptr && form.after_get) {
    EXPECT_EQ(run.status, 254);
    EXPECT_THAT(run.out, ::testing::EndsWith("\nUnable to open input file!\n" + path + ": " +
                                             form.why + "\n"));
    const auto board = board_.Board();
    EXPECT_TRUE(vboard::FlashHoldsImage(board->flash(),
                                        vboard::OldFirmwareImage(vboard::kOldFirmwareLength)));
    EXPECT_EQ(board->running(), vboard::Running::kFirmware);  // the old one, started again
    return;
  }
  if (form.why != nullptr) {
    EXPECT_EQ(run.status, 254);
    EXPECT_EQ(run.out, "using address 15\nInput file " + path + "\nUnable to open input file!\n" +
                           path + ": " + form.why + "\n");
    EXPECT_THAT(board_.TranscriptMatching("write"), IsEmpty());
    EXPECT_EQ(board_.Board()->BootsInto(), vboard::Running::kFirmware);  // the old firmware
    return;
  }
  std::cout << form.file << ": " << bytes.size() << " bytes, initial stack pointer 0x" << std::hex
            << Word(bytes, 0) << ", reset vector 0x" << Word(bytes, 4) << std::dec << "\n";
  RecordProperty("size", static_cast<int>(bytes.size()));
  EXPECT_EQ(run.status, 0) << run.out;
  const auto board = board_.Board();
  EXPECT_TRUE(vboard::FlashHoldsImage(board->flash(), bytes));
  // The chip's own view agrees: the image runs after Go and at every reset.
  EXPECT_EQ(board->running(), vboard::Running::kFirmware);
  EXPECT_EQ(board->BootsInto(), vboard::Running::kFirmware);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RealImageTest,
    ::testing::Values(
        ImageForm{"RawImage", "firmware.bin", nullptr},
        ImageForm{"Elf", "firmware.elf",
                  "an ELF file, not a raw image: convert it with objcopy -O binary"},
        ImageForm{"IntelHex", "firmware.hex",
                  "an Intel HEX file, not a raw image: convert it with objcopy -I ihex -O binary"},
        ImageForm{"MotorolaSRecord", "firmware.srec",
                  "a Motorola S-record file, not a raw image: convert it with objcopy -I srec -O "
                  "binary"},
        ImageForm{"LinkedForA64KiBPart", "firmware_64k_ram.bin",
                  "its initial stack pointer 0x20010000 lies outside this chip's SRAM (0x20000000 "
                  "to 0x20008000, STM32F09x/F030xC): built for another part",
                  true}),
    testing_support::CaseName());

}  // namespace
