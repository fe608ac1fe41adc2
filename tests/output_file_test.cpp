// Where an output goes, decided before the bus is opened: a regular file
// (or a link to one) is replaced whole beside itself, a character device, a
// FIFO or the file standard output writes to is written directly, and every
// other kind is refused with a reason an owner can act on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "case_name.h"
#include "output_file.h"
#include "process.h"

static void PrintTo(OutputKind kind, std::ostream* out) {
  *out << (kind == OutputKind::kFile ? "kFile" : kind == OutputKind::kStream ? "kStream" : "kUnchecked");
}

namespace {

using testing_support::Bytes;
using testing_support::PrintTo;
using testing_support::ReadFile;
using testing_support::TemporaryDirectory;
using testing_support::WriteFile;

// A path relative to the test's directory, or an absolute one as it is.
std::string In(const TemporaryDirectory& directory, const std::string& path) {
  return path.starts_with("/") || path.empty() ? path : directory.Join(path);
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

// A Unix socket bound at `path` (kept open while the test runs).
int BindSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

struct TargetCase {
  const char* name;
  // Makes what stands at the target in the directory, which holds the
  // regular file "file" and the directory "dir".
  std::function<void(const TemporaryDirectory&)> make;
  std::string target;
  OutputKind kind;         // kUnchecked: refused
  std::string why;         // the refusal, when refused
  std::string written;     // kFile: the file written, relative to the directory
};

class LocateOutputTest : public testing::TestWithParam<TargetCase> {};

TEST_P(LocateOutputTest, DecidesHowTheTargetIsWrittenOrWhyNot) {
  const TemporaryDirectory directory;
  WriteFile(directory.Join("file"), "old");
  ASSERT_EQ(mkdir(directory.Join("dir").c_str(), 0700), 0);
  int socket_fd = -1;
  if (GetParam().target == "socket") {
    socket_fd = BindSocket(directory.Join("socket"));
  } else if (GetParam().make) {
    GetParam().make(directory);
  }
  const std::string target = In(directory, GetParam().target);
  OutputFile output;

  const char* why = LocateOutput(target.c_str(), &output);

  EXPECT_EQ(output.kind, GetParam().kind);
  EXPECT_EQ(why == nullptr ? "" : why, GetParam().why);
  if (GetParam().kind == OutputKind::kFile) {
    EXPECT_EQ(RealPath(output.path), RealPath(In(directory, GetParam().written)));
  }
  if (socket_fd >= 0) close(socket_fd);
}

void Link(const TemporaryDirectory& directory, const std::string& to, const std::string& at) {
  ASSERT_EQ(symlink(In(directory, to).c_str(), directory.Join(at).c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, LocateOutputTest,
    testing::Values(
        TargetCase{"NewFile", {}, "new.bin", OutputKind::kFile, "", "new.bin"},
        TargetCase{"ExistingFile", {}, "file", OutputKind::kFile, "", "file"},
        // The link stays; the file it leads to is the one replaced.
        TargetCase{"LinkToAFile",
                   [](const TemporaryDirectory& d) { Link(d, "file", "link"); }, "link",
                   OutputKind::kFile, "", "file"},
        TargetCase{"LinkToALinkToAFileInAnotherDirectory",
                   [](const TemporaryDirectory& d) {
                     WriteFile(d.Join("dir/inner"), "old");
                     Link(d, "dir/inner", "first");
                     Link(d, "first", "link");
                   },
                   "link", OutputKind::kFile, "", "dir/inner"},
        TargetCase{"CharacterDevice", {}, "/dev/null", OutputKind::kStream, "", ""},
        TargetCase{"LinkToACharacterDevice",
                   [](const TemporaryDirectory& d) { Link(d, "/dev/null", "link"); }, "link",
                   OutputKind::kStream, "", ""},
        TargetCase{"Fifo",
                   [](const TemporaryDirectory& d) {
                     ASSERT_EQ(mkfifo(d.Join("fifo").c_str(), 0600), 0);
                   },
                   "fifo", OutputKind::kStream, "", ""},
        TargetCase{"Directory", {}, "dir", OutputKind::kUnchecked, "a directory: name a file in it",
                   ""},
        TargetCase{"LinkToADirectory",
                   [](const TemporaryDirectory& d) { Link(d, "dir", "link"); }, "link",
                   OutputKind::kUnchecked, "a directory: name a file in it", ""},
        TargetCase{"LinkToNothing",
                   [](const TemporaryDirectory& d) { Link(d, "missing", "link"); }, "link",
                   OutputKind::kUnchecked, "a symbolic link to nothing: name the file itself", ""},
        TargetCase{"Socket", {}, "socket", OutputKind::kUnchecked,
                   "a socket: the flasher writes a file, a character device or a FIFO", ""},
        TargetCase{"MissingDirectory", {}, "missing/new.bin", OutputKind::kUnchecked,
                   "No such file or directory", ""},
        TargetCase{"FileAsDirectory", {}, "file/new.bin", OutputKind::kUnchecked,
                   "Not a directory", ""},
        TargetCase{"Empty", {}, "", OutputKind::kUnchecked, "No such file or directory", ""}),
    testing_support::CaseName());

// A FIFO is opened before the bus without waiting for a reader: with none,
// it is refused at once rather than holding the run.
TEST(OpenOutputTest, AFifoOpensOnlyWhileAProcessReadsIt) {
  const TemporaryDirectory directory;
  const std::string fifo = directory.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  OutputFile output;
  ASSERT_EQ(LocateOutput(fifo.c_str(), &output), nullptr);
  EXPECT_STREQ(OpenOutput(&output), "a FIFO that no process reads: start its reader first");
  EXPECT_EQ(output.fd, -1);

  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(OpenOutput(&output), nullptr);
  ASSERT_EQ(WriteOutput(output, Bytes("report")), 0);
  char got[16] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 6);
  EXPECT_STREQ(got, "report");
  CloseOutput(&output);
  close(reader);
}

// The file standard output writes to (flasher ... > run.log, with --report
// /dev/stdout or run.log): written through standard output, after the
// lines before it and before the lines after, never renamed away from the
// log.
TEST(OpenOutputTest, TheFileOfStandardOutputIsWrittenThroughIt) {
  const TemporaryDirectory directory;
  const std::string log = directory.Join("run.log");
  WriteFile(log, "");
  struct stat before {};
  ASSERT_EQ(stat(log.c_str(), &before), 0);
  const int saved_stdout = dup(STDOUT_FILENO);
  const int log_fd = open(log.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(log_fd, 0);
  ASSERT_EQ(dup2(log_fd, STDOUT_FILENO), STDOUT_FILENO);
  close(log_fd);
  ASSERT_EQ(write(STDOUT_FILENO, "first line\n", 11), 11);

  OutputFile output;
  const char* located = LocateOutput("/dev/stdout", &output);
  const OutputKind kind = output.kind;
  const char* opened = located == nullptr ? OpenOutput(&output) : "not located";
  const int written = opened == nullptr ? WriteOutput(output, Bytes("{report}\n")) : -1;
  CloseOutput(&output);
  static_cast<void>(write(STDOUT_FILENO, "last line\n", 10));
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);

  EXPECT_EQ(located, nullptr);
  EXPECT_EQ(kind, OutputKind::kStream);
  EXPECT_EQ(opened, nullptr);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(ReadFile(log), "first line\n{report}\nlast line\n");
  struct stat after {};
  ASSERT_EQ(stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Through a link, the file it leads to is replaced whole; the link stays.
TEST(WriteOutputTest, ALinkToAFileStaysALinkToTheNewFile) {
  const TemporaryDirectory directory;
  ASSERT_EQ(mkdir(directory.Join("keep").c_str(), 0700), 0);
  WriteFile(directory.Join("keep/old.bin"), "old firmware");
  ASSERT_EQ(symlink("keep/old.bin", directory.Join("old.bin").c_str()), 0);
  OutputFile output;
  const std::string link = directory.Join("old.bin");
  ASSERT_EQ(LocateOutput(link.c_str(), &output), nullptr);
  ASSERT_EQ(OpenOutput(&output), nullptr);

  ASSERT_EQ(WriteOutput(output, Bytes("new backup")), 0);

  struct stat status {};
  ASSERT_EQ(lstat(link.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(ReadFile(directory.Join("keep/old.bin")), "new backup");
}

// What `body` returns, run in a child process that is not root (root may
// write into any directory): as the user nobody when the test runs as root.
std::string AsUnprivileged(const std::function<std::string()>& body) {
  int channel[2];
  if (pipe(channel) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    constexpr uid_t kNobody = 65534;
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(1);
    const std::string result = body();
    static_cast<void>(write(channel[1], result.data(), result.size()));
    _exit(0);
  }
  close(channel[1]);
  std::string result;
  char piece[256];
  for (ssize_t got; (got = read(channel[0], piece, sizeof piece)) > 0;) {
    result.append(piece, static_cast<std::size_t>(got));
  }
  close(channel[0]);
  waitpid(child, nullptr, 0);
  return result;
}

// A directory that cannot take a new file is found before the bus, by
// the user who runs the flasher.
TEST(OpenOutputTest, ADirectoryThatCannotTakeANewFileIsRefused) {
  const TemporaryDirectory directory;
  ASSERT_EQ(chmod(directory.path().c_str(), 0755), 0);
  const std::string locked = directory.Join("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  const std::string target = locked + "/report.json";
  const std::string why = AsUnprivileged([&]() -> std::string {
    OutputFile output;
    if (const char* located = LocateOutput(target.c_str(), &output)) return located;
    const char* opened = OpenOutput(&output);
    return opened == nullptr ? "opened" : opened;
  });
  EXPECT_EQ(why, "its directory " + locked + "/ cannot take a new file (Permission denied)");
}

struct PreviousCase {
  const char* name;
  const char* held;  // nullptr: no file
  PreviousContent expected;
};

class CompareWithPreviousTest : public testing::TestWithParam<PreviousCase> {};

TEST_P(CompareWithPreviousTest, TellsWhetherTheFileHeldTheSameBytes) {
  const TemporaryDirectory directory;
  const std::string path = directory.Join("old.bin");
  if (GetParam().held != nullptr) WriteFile(path, GetParam().held);
  OutputFile output;
  ASSERT_EQ(LocateOutput(path.c_str(), &output), nullptr);
  int64_t size = -1;
  EXPECT_EQ(CompareWithPrevious(output, Bytes(std::string(5000, 'f')), &size),
            GetParam().expected);
  if (GetParam().held != nullptr) {
    EXPECT_EQ(size, static_cast<int64_t>(strlen(GetParam().held)));
  }
}

const std::string kSameBytes(5000, 'f');
const std::string kOneByteOther = std::string(4999, 'f') + "g";

INSTANTIATE_TEST_SUITE_P(
    Files, CompareWithPreviousTest,
    testing::Values(PreviousCase{"NoFile", nullptr, PreviousContent::kNone},
                    PreviousCase{"SameBytes", kSameBytes.c_str(), PreviousContent::kSame},
                    // The last byte of the second piece read.
                    PreviousCase{"LastByteDiffers", kOneByteOther.c_str(), PreviousContent::kOther},
                    PreviousCase{"Shorter", "fff", PreviousContent::kOther},
                    PreviousCase{"Empty", "", PreviousContent::kOther}),
    testing_support::CaseName());

// The same file by another name: a hard link, "./", and a name not made
// yet; not a file beside it.
TEST(SameFileTest, IsTheSameDeviceAndInodeOrTheSameNameInTheSameDirectory) {
  const TemporaryDirectory directory;
  WriteFile(directory.Join("image.bin"), "image");
  ASSERT_EQ(link(directory.Join("image.bin").c_str(), directory.Join("hard").c_str()), 0);
  const auto same = [&](const std::string& a, const std::string& b) {
    FileIdentity first;
    FileIdentity second;
    return IdentifyFile(a.c_str(), &first) && IdentifyFile(b.c_str(), &second) &&
           SameFile(first, second);
  };
  EXPECT_TRUE(same(directory.Join("image.bin"), directory.Join("hard")));
  EXPECT_TRUE(same(directory.Join("new.json"), directory.Join("./new.json")));
  EXPECT_FALSE(same(directory.Join("new.json"), directory.Join("other.json")));
  EXPECT_FALSE(same(directory.Join("image.bin"), directory.Join("new.json")));
}

}  // namespace
