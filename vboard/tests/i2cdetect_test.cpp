// A second client that was not written against the board: i2cdetect
// (Debian's i2c-tools), which probes every address of the bus with the SMBus
// quick command and, where a quick write could upset a device, with receive
// byte. It finds the running firmware at its address, or the system
// bootloader at 0x41, through vboard-run and the board's preload library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process.h"
#include "target_exec.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ProgramRun;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TemporaryDirectory;

constexpr const char* kI2cdetect = "/usr/sbin/i2cdetect";

class I2cdetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vboard::TargetEmulator().empty()) {
      GTEST_SKIP() << "i2cdetect is a program of the build machine, and the board's preload "
                      "library is built for the emulated target: it cannot load into it";
    }
    ASSERT_EQ(access(kI2cdetect, X_OK), 0)
        << "i2cdetect is not installed (scripts/setup.sh installs i2c-tools)";
  }

  // i2cdetect with `arguments` through vboard-run on the board in the
  // test's directory, made with `board_options` the first time.
  ProgramRun I2cdetect(const std::vector<std::string>& board_options,
                       const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{VBOARD_RUN, "--board", dir_.Join("board")};
    argv.insert(argv.end(), board_options.begin(), board_options.end());
    argv.insert(argv.end(), {"--", kI2cdetect});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, {.directory = dir_.path()});
  }

  std::string Transcript() const { return ReadFile(dir_.Join("board/transcript.log")); }

  TemporaryDirectory dir_;
};

TEST_F(I2cdetectTest, FindsTheRunningFirmwareAtItsAddressAndNothingElse) {
  const ProgramRun run = I2cdetect({}, {"-y", "1"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("\n10: -- -- -- -- -- 15 -- -- "));
  EXPECT_THAT(run.out, HasSubstr("\n40: -- -- -- -- "));
  EXPECT_THAT(run.out, HasSubstr("running:     firmware, firmware address 0x15"));
  // A quick write at most addresses, receive byte where a write could do
  // harm (0x50-0x5f, EEPROMs): each one transfer in the transcript.
  const std::string transcript = Transcript();
  EXPECT_THAT(transcript, HasSubstr("] probe fd 3 @0x15 quick write -> 0 (bus 110 us)\n"));
  EXPECT_THAT(transcript, HasSubstr("] probe fd 3 @0x41 quick write -> -1 (ENXIO) (bus 110 us)\n"));
  EXPECT_THAT(transcript, HasSubstr("] probe fd 3 @0x50 read byte -> -1 (ENXIO) (bus 110 us)\n"));
}

TEST_F(I2cdetectTest, FindsTheBootloaderAtItsAddressOnceTheFirmwareHasLeftForIt) {
  const ProgramRun run = I2cdetect({"--in-bootloader"}, {"-y", "1"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("\n40: -- 41 -- -- "));
  EXPECT_THAT(run.out, HasSubstr("\n10: -- -- -- -- -- -- -- -- "));
}

TEST_F(I2cdetectTest, ReadsTheAdaptersFunctions) {
  const ProgramRun run = I2cdetect({}, {"-F", "1"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("I2C                              yes\n"));
  EXPECT_THAT(run.out, HasSubstr("SMBus Quick Command              yes\n"));
  EXPECT_THAT(run.out, HasSubstr("SMBus Receive Byte               yes\n"));
  EXPECT_THAT(run.out, HasSubstr("SMBus Send Byte                  no\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("probe ")));
}

}  // namespace
