// A client that was not written against the board checks it: stm32flash
// (Debian's package, a generic client of the STM32 system bootloader, run as
// a black box) speaks AN4221 over i2c-dev to the board through vboard-run,
// on a board whose busy bootloader stretches the clock as the chip's
// bootloader does for its standard commands.
//
// stm32flash takes the size of flash from the product ID and asks the device
// nothing about it; the board (the board's own part, 0x442, 128 KiB) refuses
// a Read Memory past its flash, so the read-back names the range (-S) rather
// than rely on stm32flash's figure for the ID.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "process.h"
#include "target_exec.h"

namespace {

using ::testing::HasSubstr;
using testing_support::ProgramRun;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TemporaryDirectory;
using testing_support::WriteFile;

constexpr std::size_t kFlashSize = 128 * 1024;
constexpr std::size_t kImageSize = 5000;  // three pages, the last block partly filled

// A firmware image that can boot: initial stack pointer and reset vector,
// then bytes that differ from block to block.
std::string BootableImage() {
  std::string image(kImageSize, '\0');
  uint32_t state = 0x2545F491;
  for (char& byte : image) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<char>(state >> 24U);
  }
  const std::string vectors{'\x00', '\x20', '\x00', '\x20', '\xC1', '\x00', '\x00', '\x08'};
  image.replace(0, vectors.size(), vectors);
  return image;
}

bool InPath(const std::string& name) {
  const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    if (access((path.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

class Stm32flashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vboard::TargetEmulator().empty()) {
      GTEST_SKIP() << "stm32flash is a program of the build machine, and the board's preload "
                      "library is built for the emulated target: it cannot load into it";
    }
    ASSERT_TRUE(InPath("stm32flash")) << "stm32flash is not installed (scripts/setup.sh installs it)";
    WriteFile(Path("image.bin"), image_);
  }

  std::string Path(const std::string& name) const { return dir_.Join(name); }

  // stm32flash with `arguments` on the board at the bootloader's address,
  // through vboard-run; the first call makes a board that starts in its
  // bootloader and stretches the clock while busy, with BOOT0 high, as a
  // programmer that does not ask a firmware to start the bootloader has it:
  // every reset comes back to the bootloader, whatever flash holds.
  ProgramRun Stm32flash(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{VBOARD_RUN, "--board", Path("board"), "--in-bootloader",
                                  "--clock-stretching", "--boot0", "high",
                                  "--", "stm32flash", "-a", "0x41"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back("/dev/i2c-1");
    return RunProgram(argv, {.directory = dir_.path()});
  }

  std::string Flash() const { return ReadFile(dir_.Join("board/flash.bin")); }
  std::string History() const { return ReadFile(dir_.Join("board/history.log")); }

  TemporaryDirectory dir_;
  const std::string image_ = BootableImage();
};

TEST_F(Stm32flashTest, ReadsTheVersionAndTheProductId) {
  const ProgramRun run = Stm32flash({});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Version      : 0x10\n"));
  EXPECT_THAT(run.out, HasSubstr("Device ID    : 0x0442"));
  EXPECT_THAT(run.out, HasSubstr("stm32flash exited with status 0\n"));
}

TEST_F(Stm32flashTest, WritesWithVerifyAndReadsTheSameFlashBack) {
  ProgramRun run = Stm32flash({"-w", Path("image.bin"), "-v"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Wrote and verified address 0x08001388 (100.00%) Done."));
  EXPECT_EQ(Flash().substr(0, kImageSize), image_);
  // It erased the three pages that the image covers, in one command.
  EXPECT_THAT(History(), HasSubstr(" erase 0 1 2\n"));

  run = Stm32flash({"-S", "0x08000000:131072", "-r", Path("back.bin")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string back = ReadFile(Path("back.bin"));
  EXPECT_EQ(back.size(), kFlashSize);
  EXPECT_EQ(back, Flash());
  EXPECT_EQ(back.substr(0, kImageSize), image_);
}

// The flasher's --read and stm32flash's -r read the same board to the same
// bytes (stm32flash first: it cannot bring the board into its bootloader,
// and the flasher starts the firmware again when it is done).
TEST_F(Stm32flashTest, AgreesWithTheFlashersReadOfTheWholeFlash) {
  ASSERT_EQ(Stm32flash({"-w", Path("image.bin")}).status, 0);
  ProgramRun run = Stm32flash({"-S", "0x08000000:131072", "-r", Path("stm32flash.bin")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  run = RunProgram({VBOARD_RUN, "--board", Path("board"), "--", FLASHER, "--read",
                    Path("flasher.bin"), "15"},
                   {.directory = dir_.path()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("flash of 131072 bytes saved to " + Path("flasher.bin")));
  const std::string flasher = ReadFile(Path("flasher.bin"));
  EXPECT_EQ(flasher.size(), kFlashSize);
  EXPECT_EQ(flasher, ReadFile(Path("stm32flash.bin")));
  EXPECT_EQ(flasher.substr(0, kImageSize), image_);
}

TEST_F(Stm32flashTest, ErasesTheWholeFlash) {
  const ProgramRun run = Stm32flash({"-o"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Flash(), std::string(kFlashSize, '\xFF'));
  EXPECT_THAT(History(), HasSubstr(" mass-erase\n"));
  // The erase held the clock for the board's mass erase time.
  EXPECT_THAT(run.out, HasSubstr("stretched_us=39910"));
}

TEST_F(Stm32flashTest, StartsTheFirmwareItWrote) {
  ASSERT_EQ(Stm32flash({"-w", Path("image.bin")}).status, 0);
  const ProgramRun run = Stm32flash({"-g", "0x08000000"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Starting execution at address 0x08000000... done."));
  EXPECT_THAT(run.out, HasSubstr("running:     firmware (started by Go at 0x08000000)"));
}

TEST_F(Stm32flashTest, ProtectsTheFlashFromReadingAndUnprotectsIt) {
  // Erased flash: what reads back after protection was lifted.
  ASSERT_EQ(Stm32flash({"-o"}).status, 0);
  ProgramRun run = Stm32flash({"-j"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(ReadFile(Path("board/state")), HasSubstr("read_protected=yes\n"));
  EXPECT_NE(Stm32flash({"-S", "0x08000000:256", "-r", Path("back.bin")}).status, 0);

  run = Stm32flash({"-k"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(ReadFile(Path("board/state")), HasSubstr("read_protected=no\n"));
  run = Stm32flash({"-S", "0x08000000:256", "-r", Path("back.bin")});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ReadFile(Path("back.bin")), std::string(256, '\xFF'));
}

}  // namespace
