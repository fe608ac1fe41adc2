// How the runner and the tests start programs of this build (target_exec.h):
// the emulator's command line in front and LD_PRELOAD handed over with -E
// when an emulator is chosen, a plain exec otherwise. The emulator here is a
// shell script that records what it was started with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "target_exec.h"

namespace {

using ::testing::ElementsAre;
using testing_support::Lines;
using testing_support::ReadFile;
using testing_support::TemporaryDirectory;
using testing_support::WriteFile;

// Writes its arguments one a line, then LD_PRELOAD as its environment has it.
constexpr const char* kRecorder =
    "#!/bin/sh\n"
    "for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > \"$RECORD\"\n"
    "printf 'LD_PRELOAD=%s\\n' \"${LD_PRELOAD-unset}\" >> \"$RECORD\"\n";

class TargetExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.Join("bin"));
    MakeExecutable(dir_.Join("emulator"), kRecorder);
    MakeExecutable(dir_.Join("bin/program"), kRecorder);
  }

  static void MakeExecutable(const std::string& path, const std::string& text) {
    WriteFile(path, text);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  struct Outcome {
    int exec_errno = 0;  // errno of a failed ExecTarget, 0 when it started something
    std::vector<std::string> record;
  };

  // Calls ExecTarget in a child with BRIMVEX_EMULATOR set to `emulator`, PATH
  // set to the test's bin directory and no LD_PRELOAD of its own.
  Outcome Exec(const std::string& emulator, const std::vector<std::string>& argv,
               const std::string& preload) {
    const std::string record = dir_.Join("record");
    std::filesystem::remove(record);
    const pid_t child = fork();
    if (child == 0) {
      setenv("BRIMVEX_EMULATOR", emulator.c_str(), 1);
      setenv("PATH", dir_.Join("bin").c_str(), 1);
      setenv("RECORD", record.c_str(), 1);
      unsetenv("LD_PRELOAD");
      vboard::ExecTarget(argv, preload);
      _exit(errno > 0 && errno < 100 ? 100 + errno : 99);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    Outcome outcome;
    EXPECT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    if (code >= 100) outcome.exec_errno = code - 100;
    EXPECT_NE(code, 99) << "ExecTarget failed without an errno";
    if (std::filesystem::exists(record)) outcome.record = Lines(ReadFile(record));
    return outcome;
  }

  TemporaryDirectory dir_;
};

TEST_F(TargetExecTest, AnEmulatorGoesInFrontAndTheProgramAloneGetsThePreload) {
  const Outcome outcome = Exec(dir_.Join("emulator") + "  -L /usr/target-root",
                               {"program", "15", "two words"}, "/lib/board.so");
  EXPECT_EQ(outcome.exec_errno, 0);
  // The program's name is looked up in PATH: qemu would not do it. The
  // emulator's own environment has no LD_PRELOAD for the host's loader.
  EXPECT_THAT(outcome.record,
              ElementsAre("-L", "/usr/target-root", "-E", "LD_PRELOAD=/lib/board.so",
                          dir_.Join("bin/program"), "15", "two words", "LD_PRELOAD=unset"));
}

TEST_F(TargetExecTest, WithoutAPreloadTheEmulatorGetsNoSetting) {
  const Outcome outcome = Exec(dir_.Join("emulator"), {dir_.Join("bin/program"), "a"}, "");
  EXPECT_EQ(outcome.exec_errno, 0);
  EXPECT_THAT(outcome.record, ElementsAre(dir_.Join("bin/program"), "a", "LD_PRELOAD=unset"));
}

TEST_F(TargetExecTest, APreloadWithACommaIsRefusedBecauseTheEmulatorWouldSplitIt) {
  const Outcome outcome = Exec(dir_.Join("emulator"), {"program"}, "/lib/a,b.so");
  EXPECT_EQ(outcome.exec_errno, EINVAL);
  EXPECT_TRUE(outcome.record.empty());
}

TEST_F(TargetExecTest, AnEmptyEmulatorSettingStartsTheProgramDirectly) {
  const Outcome outcome = Exec("", {"program", "x"}, "");
  EXPECT_EQ(outcome.exec_errno, 0);
  EXPECT_THAT(outcome.record, ElementsAre("x", "LD_PRELOAD=unset"));
}

// A target program that the kernel cannot start must fail with ENOEXEC, as
// execv does, not be run by /bin/sh as a script (which execvp would do).
TEST_F(TargetExecTest, AFileTheKernelCannotStartIsNotHandedToTheShell) {
  MakeExecutable(dir_.Join("bin/not-a-program"), "echo ran > \"$RECORD\"\n");
  const Outcome outcome = Exec("", {"not-a-program"}, "");
  EXPECT_EQ(outcome.exec_errno, ENOEXEC);
  EXPECT_TRUE(outcome.record.empty());
}

}  // namespace
