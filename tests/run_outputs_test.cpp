// The files a run writes, with the real flasher on the virtual board: each
// target a slip or a script may name (the image, another output, a backup
// left by an update that was cut off, a link to /dev/stdout, a character
// device, a FIFO, a directory, a missing directory) against --read,
// --backup and --report. Afterwards the target is of the kind it was, holds
// what it should, and a target that cannot be written was found before
// anything went over the bus.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "board_run.h"
#include "case_name.h"
#include "process.h"
#include "summary.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::BoardRun;
using testing_support::NewImage;
using testing_support::ProgramRun;
using testing_support::ReadBytes;
using testing_support::ReadFile;
using testing_support::WriteBytes;
using testing_support::WriteFile;

enum class Option { kRead, kBackup, kReport };

const char* OptionName(Option option) {
  switch (option) {
    case Option::kRead: return "--read";
    case Option::kBackup: return "--backup";
    case Option::kReport: return "--report";
  }
  return "";
}

// What stands at the target after the run.
enum class Kind { kRegularFile, kLinkToStdout, kCharacterDevice, kFifo, kDirectory, kAbsent };

// Reads a FIFO from before the flasher starts until the flasher has closed
// it, as `flasher --report fifo` with `jq < fifo` beside it.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), thread_([this] { Read(); }) {}
  ~FifoReader() { Finish(); }

  // Everything the writer wrote, once it is done.
  std::string Finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return bytes_;
  }

 private:
  void Read() {
    char piece[4096];
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      static_cast<void>(poll(&ready, 1, 20));
      const ssize_t got = read(fd_, piece, sizeof piece);
      if (got > 0) {
        bytes_.append(piece, static_cast<std::size_t>(got));
      } else if (done_ && (got == 0 || errno == EAGAIN)) {
        return;  // the writer has ended and nothing is left
      }
    }
  }

  int fd_;
  std::atomic<bool> done_{false};
  std::string bytes_;
  std::thread thread_;
};

class OutputTargetTest;

struct TargetCase {
  const char* name;
  // Makes what stands at the target and returns the target as the command
  // line names it; may start a reader or skip the test.
  std::function<std::string(OutputTargetTest&)> make;
  int read_status;  // as a shell sees it
  int backup_status;
  int report_status;
  Kind kind;
  // What the target holds, or what went through it, given what the run printed.
  std::function<void(const OutputTargetTest&, Option, const ProgramRun&)> check;
};

class OutputTargetTest : public ::testing::TestWithParam<std::tuple<TargetCase, Option>> {
 public:
  void SetUp() override {
    image_ = NewImage(5000);
    WriteBytes(Path("image.bin"), image_);
    board_.NewBoard();
    flash_before_ = board_.Board()->flash().bytes();
  }

  std::string Path(const std::string& name) const { return board_.dir().Join(name); }
  Option option() const { return std::get<1>(GetParam()); }

  // The command line of the option with its target; `other` names another
  // output beside it.
  std::vector<std::string> Arguments(const std::string& target) const {
    std::vector<std::string> arguments{OptionName(option()), target};
    arguments.insert(arguments.end(), other_.begin(), other_.end());
    arguments.emplace_back("15");
    if (option() != Option::kRead || image_for_read_) arguments.emplace_back("image.bin");
    return arguments;
  }

  // What the option writes on this board: the whole flash, or the pages an
  // update erases (the image covers 3).
  std::string Expected() const {
    if (option() == Option::kRead) {
      const std::vector<uint8_t> flash = board_.Board()->flash().bytes();
      return {flash.begin(), flash.end()};
    }
    return {flash_before_.begin(), flash_before_.begin() + 3 * 2048};
  }

  // The report is whole: it parses, and says how the run ended.
  static void ExpectWholeReport(const std::string& text, int status) {
    const auto report = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << text;
    EXPECT_EQ(report["status"], status == 0 ? 0 : status - 256);
  }

  // What reached the target, against what the option writes.
  void ExpectWritten(const std::string& written, const ProgramRun& run) const {
    if (option() == Option::kReport) {
      ExpectWholeReport(written, run.status);
    } else {
      EXPECT_EQ(written.size(), Expected().size());
      EXPECT_TRUE(written == Expected()) << "not the bytes " << OptionName(option()) << " writes";
    }
  }

  BoardRun board_;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> flash_before_;
  std::vector<std::string> other_;  // another option beside the one under test
  bool image_for_read_ = false;
  std::unique_ptr<FifoReader> reader_;
};

// A character device made in the test's directory with the numbers of one of
// the system's; skips where making device files is not permitted.
std::string DeviceNode(OutputTargetTest& test, const char* name, unsigned minor) {
  const std::string path = test.Path(name);
  if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, minor)) != 0) {
    const std::string why = std::string("mknod is not permitted here (") + strerror(errno) +
                            "): the device rows need root, as in CI";
    [&] { GTEST_SKIP() << why; }();
    return "";
  }
  return name;
}

// The first run of `flasher --backup old.bin 15 image.bin` stops after its
// first erase (the bus goes silent while blocks are written): old.bin holds
// the old firmware, and flash's start is erased.
std::string BackupOfACutOffUpdate(OutputTargetTest& test) {
  const ProgramRun first = test.board_.Flash({"--backup", "old.bin", "15", "image.bin"},
                                             {"--fault", "silent-from=230"});
  EXPECT_GE(first.status, 247) << first.out;  // after the first erase: -5 to -9
  EXPECT_LE(first.status, 251) << first.out;
  EXPECT_EQ(test.board_.Board()->flash().bytes()[0], 0xFF);
  return "old.bin";
}

const TargetCase kTargets[] = {
    // The image itself: refused before the bus; the image is as it was.
    {"TheImage",
     [](OutputTargetTest& t) {
       t.image_for_read_ = true;
       return std::string("image.bin");
     },
     255, 255, 255, Kind::kRegularFile,
     [](const OutputTargetTest& t, Option, const ProgramRun& run) {
       EXPECT_EQ(ReadBytes(t.Path("image.bin")), t.image_);
       EXPECT_THAT(run.err, HasSubstr("names the image file, which an output never replaces"));
     }},
    // Another output names the same file (here by another path): both are
    // refused, and the file is as it was.
    {"AnotherOutput",
     [](OutputTargetTest& t) {
       WriteFile(t.Path("out.bin"), "keep");
       t.other_ = {t.option() == Option::kReport ? "--read" : "--report", "./out.bin"};
       return std::string("out.bin");
     },
     255, 255, 255, Kind::kRegularFile,
     [](const OutputTargetTest& t, Option, const ProgramRun& run) {
       EXPECT_EQ(ReadFile(t.Path("out.bin")), "keep");
       EXPECT_THAT(run.err, HasSubstr("name the same file: give each its own"));
     }},
    // The rerun after an update that was cut off: a backup is kept (flash
    // holds no firmware to back up) and the update finishes; --read and
    // --report replace the file as always.
    {"BackupOfACutOffUpdate", BackupOfACutOffUpdate, 0, 0, 0, Kind::kRegularFile,
     [](const OutputTargetTest& t, Option option, const ProgramRun& run) {
       if (option == Option::kBackup) {
         EXPECT_TRUE(ReadFile(t.Path("old.bin")) == t.Expected()) << "not the old firmware";
         EXPECT_THAT(run.err, HasSubstr("flash holds no firmware (its start is erased): nothing "
                                        "to back up; old.bin is kept"));
       } else {
         t.ExpectWritten(ReadFile(t.Path("old.bin")), run);
       }
       if (option != Option::kRead) {
         EXPECT_TRUE(vboard::FlashHoldsImage(t.board_.Board()->flash(), t.image_));
       }
     }},
    // A link to /dev/stdout, with standard output in a file (flasher ... >
    // run.log): written through standard output, after the log's lines.
    {"LinkToStandardOutput",
     [](OutputTargetTest& t) {
       EXPECT_EQ(symlink("/dev/stdout", t.Path("out").c_str()), 0);
       return std::string("out");
     },
     0, 0, 0, Kind::kLinkToStdout,
     [](const OutputTargetTest& t, Option option, const ProgramRun& run) {
       if (option == Option::kReport) {
         const std::size_t start = run.out.find("{\n");
         ASSERT_NE(start, std::string::npos) << run.out;
         EXPECT_THAT(run.out.substr(0, start), HasSubstr("Code executed successfully\n"));
         t.ExpectWritten(run.out.substr(start), run);
       } else {
         EXPECT_NE(run.out.find(t.Expected()), std::string::npos) << "not in the log";
       }
     }},
    // A device node like /dev/null: still a device afterwards, and the run
    // ends well.
    {"NullDevice", [](OutputTargetTest& t) { return DeviceNode(t, "null", 3); }, 0, 0, 0,
     Kind::kCharacterDevice,
     [](const OutputTargetTest& t, Option, const ProgramRun&) {
       struct stat status {};
       ASSERT_EQ(stat(t.Path("null").c_str(), &status), 0);
       EXPECT_EQ(status.st_rdev, makedev(1, 3));
     }},
    // A device node like /dev/full, whose every write fails: the bytes went
    // to the device (nothing else could refuse them so), and the run says so.
    {"FullDevice", [](OutputTargetTest& t) { return DeviceNode(t, "full", 7); }, 248, 243, 0,
     Kind::kCharacterDevice,
     [](const OutputTargetTest&, Option option, const ProgramRun& run) {
       EXPECT_THAT(run.err, HasSubstr(option == Option::kReport
                                          ? "cannot write the report full (No space left on device)"
                                          : "full: No space left on device"));
     }},
    // A FIFO with a reader: the reader gets every byte.
    {"FifoWithAReader",
     [](OutputTargetTest& t) {
       EXPECT_EQ(mkfifo(t.Path("fifo").c_str(), 0600), 0);
       t.reader_ = std::make_unique<FifoReader>(t.Path("fifo"));
       return std::string("fifo");
     },
     0, 0, 0, Kind::kFifo,
     [](const OutputTargetTest& t, Option, const ProgramRun& run) {
       t.ExpectWritten(t.reader_->Finish(), run);
     }},
    {"Directory",
     [](OutputTargetTest& t) {
       EXPECT_EQ(mkdir(t.Path("dir").c_str(), 0700), 0);
       return std::string("dir");
     },
     255, 255, 255, Kind::kDirectory,
     [](const OutputTargetTest& t, Option, const ProgramRun& run) {
       EXPECT_TRUE(std::filesystem::is_empty(t.Path("dir")));
       EXPECT_EQ(run.err, "flasher: dir: a directory: name a file in it\n");
     }},
    {"MissingDirectory", [](OutputTargetTest&) { return std::string("missing/out.bin"); }, 255,
     255, 255, Kind::kAbsent,
     [](const OutputTargetTest&, Option, const ProgramRun& run) {
       EXPECT_EQ(run.err, "flasher: missing/out.bin: No such file or directory\n");
     }},
};

void PrintTo(const TargetCase& target, std::ostream* out) { *out << target.name; }

Kind KindOf(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return Kind::kAbsent;
  if (S_ISLNK(status.st_mode)) {
    char to[64] = {};
    return readlink(path.c_str(), to, sizeof to - 1) > 0 && std::string(to) == "/dev/stdout"
               ? Kind::kLinkToStdout
               : Kind::kAbsent;
  }
  if (S_ISCHR(status.st_mode)) return Kind::kCharacterDevice;
  if (S_ISFIFO(status.st_mode)) return Kind::kFifo;
  if (S_ISDIR(status.st_mode)) return Kind::kDirectory;
  return S_ISREG(status.st_mode) ? Kind::kRegularFile : Kind::kAbsent;
}

TEST_P(OutputTargetTest, KeepsItsKindGetsWhatItShouldAndARefusalSendsNothing) {
  const TargetCase& target = std::get<0>(GetParam());
  const std::string path = target.make(*this);
  if (IsSkipped()) return;

  const ProgramRun run = board_.Flash(Arguments(path));

  const int status = option() == Option::kRead     ? target.read_status
                     : option() == Option::kBackup ? target.backup_status
                                                   : target.report_status;
  EXPECT_EQ(run.status, status) << run.err;
  EXPECT_EQ(KindOf(Path(path)), target.kind);
  if (status == 255) {
    EXPECT_THAT(board_.Transcript(), IsEmpty());
    EXPECT_EQ(board_.Board()->flash().bytes(), flash_before_);
  } else {
    EXPECT_THAT(board_.Transfers(), Not(IsEmpty()));
  }
  target.check(*this, option(), run);
  // Nothing else was left beside the target: no temporary file.
  for (const auto& entry : std::filesystem::directory_iterator(board_.dir().path())) {
    EXPECT_THAT(entry.path().filename().string(), Not(::testing::StartsWith(".")));
  }
}

// A command line refused as a whole (what fw-*.bin makes of two files)
// writes its report only where no other argument names the same file: here
// the second image, which would otherwise become a report.
TEST(RefusedLineReportTest, IsNotWrittenOverAFileTheLineNames) {
  BoardRun board;
  WriteBytes(board.dir().Join("fw-1.bin"), NewImage(300));
  const std::vector<uint8_t> second = NewImage(400);
  WriteBytes(board.dir().Join("fw-2.bin"), second);

  ProgramRun run = board.Flash({"--report", "fw-2.bin", "15", "fw-1.bin", "fw-2.bin"});

  EXPECT_EQ(run.status, 255);
  EXPECT_THAT(run.err, HasSubstr("the report is not written to fw-2.bin: another argument names "
                                 "the same file"));
  EXPECT_EQ(ReadBytes(board.dir().Join("fw-2.bin")), second);
  EXPECT_THAT(board.Transcript(), IsEmpty());
  // Elsewhere the refusal is reported.
  run = board.Flash({"--report", "run.json", "15", "fw-1.bin", "fw-2.bin"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(board.dir().Join("run.json")))["step"], "usage");
}

std::string TargetName(const ::testing::TestParamInfo<std::tuple<TargetCase, Option>>& info) {
  const char* option = std::get<1>(info.param) == Option::kRead     ? "Read"
                       : std::get<1>(info.param) == Option::kBackup ? "Backup"
                                                                    : "Report";
  return std::string(std::get<0>(info.param).name) + option;
}

INSTANTIATE_TEST_SUITE_P(Targets, OutputTargetTest,
                         ::testing::Combine(::testing::ValuesIn(kTargets),
                                            ::testing::Values(Option::kRead, Option::kBackup,
                                                              Option::kReport)),
                         TargetName);

}  // namespace
