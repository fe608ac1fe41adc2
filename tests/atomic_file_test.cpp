// Files handed to the caller (a saved flash, a backup, the report): complete
// at their path or absent, mode 0600, whatever stood at the path replaced and
// never written through, and nothing left beside them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>

#include "atomic_file.h"
#include "case_name.h"
#include "process.h"

namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;
using testing_support::Bytes;
using testing_support::PrintTo;
using testing_support::ReadFile;
using testing_support::TemporaryDirectory;
using testing_support::WriteFile;

// The names in a directory: what a failed or finished write left there.
std::set<std::string> Names(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

constexpr int kSizeSignalLeftChanged = 254;

// Runs `body` in a child process whose files may grow to `size_limit` bytes
// at most (RLIMIT_FSIZE). SIGXFSZ keeps its default action, which ends the
// process, as it has in the flasher. Returns what `body` returned, -1 when
// the child was killed, kSizeSignalLeftChanged when SIGXFSZ's action was not
// the default any more after `body`.
int WithFileSizeLimit(rlim_t size_limit, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{size_limit, size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      _exit(255);
    }
    const int result = body();
    struct sigaction action {};
    if (sigaction(SIGXFSZ, nullptr, &action) != 0 || action.sa_handler != SIG_DFL) {
      _exit(kSizeSignalLeftChanged);
    }
    _exit(result);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

class AtomicFileTest : public testing::Test {
 protected:
  TemporaryDirectory directory_;
  const std::string target_ = directory_.Join("flash.bin");
};

TEST_F(AtomicFileTest, NewFileHoldsTheBytesWithMode0600WhateverTheUmask) {
  const std::string bytes("\x00\x01\xff firmware", 12);
  for (const mode_t mask : {mode_t{0000}, mode_t{0077}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    const mode_t previous = umask(mask);
    const int result = WriteFileAtomically(target_.c_str(), Bytes(bytes));
    umask(previous);
    ASSERT_EQ(result, 0);
    struct stat written {};
    ASSERT_EQ(lstat(target_.c_str(), &written), 0);
    EXPECT_TRUE(S_ISREG(written.st_mode));
    EXPECT_EQ(written.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(target_), bytes);
    EXPECT_THAT(Names(directory_.path()), ElementsAre("flash.bin"));
  }
}

// A new file in place of the old one: a longer old file leaves no tail, its
// mode is not kept, and another name of the old file (a hard link) still
// holds the old bytes.
TEST_F(AtomicFileTest, ReplacesAnExistingFileWholeWithoutWritingThroughIt) {
  const std::string old_bytes(4096, 'o');
  WriteFile(target_, old_bytes);
  ASSERT_EQ(chmod(target_.c_str(), 0644), 0);
  const std::string other_name = directory_.Join("other-name");
  ASSERT_EQ(link(target_.c_str(), other_name.c_str()), 0);

  ASSERT_EQ(WriteFileAtomically(target_.c_str(), Bytes("new")), 0);

  EXPECT_EQ(ReadFile(target_), "new");
  struct stat written {};
  ASSERT_EQ(lstat(target_.c_str(), &written), 0);
  EXPECT_EQ(written.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(other_name), old_bytes);
  EXPECT_THAT(Names(directory_.path()), UnorderedElementsAre("flash.bin", "other-name"));
}

// A link planted at the target (to a file of someone else's, or to nowhere)
// is replaced by the file; what it pointed to is untouched.
TEST_F(AtomicFileTest, ReplacesASymbolicLinkAtTheTargetWithoutFollowingIt) {
  const std::string victim = directory_.Join("victim");
  WriteFile(victim, "keep");
  for (const std::string& points_to : {victim, directory_.Join("nowhere")}) {
    SCOPED_TRACE(points_to);
    std::filesystem::remove(target_);
    ASSERT_EQ(symlink(points_to.c_str(), target_.c_str()), 0);

    ASSERT_EQ(WriteFileAtomically(target_.c_str(), Bytes("firmware")), 0);

    struct stat written {};
    ASSERT_EQ(lstat(target_.c_str(), &written), 0);
    EXPECT_TRUE(S_ISREG(written.st_mode));
    EXPECT_EQ(ReadFile(target_), "firmware");
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_THAT(Names(directory_.path()), UnorderedElementsAre("flash.bin", "victim"));
  }
}

// The disk fills up (here: the file size limit, ulimit -f) midway through the
// bytes, after a short write: the write fails with EFBIG rather than the
// process with SIGXFSZ, the target keeps its old bytes and no temporary file
// stays.
TEST_F(AtomicFileTest, AWriteThatFailsMidwayLeavesTheOldFileAndNothingElse) {
  WriteFile(target_, "old firmware");
  const std::string bytes(64 * 1024, 'n');
  const int result = WithFileSizeLimit(1000, [&] {
    return WriteFileAtomically(target_.c_str(), Bytes(bytes));
  });
  EXPECT_EQ(result, EFBIG);
  EXPECT_EQ(ReadFile(target_), "old firmware");
  EXPECT_THAT(Names(directory_.path()), ElementsAre("flash.bin"));
}

// Paths that cannot take the file are refused before anything is written
// (the child may write one byte at most, so a write would show as EFBIG),
// and leave the directory as it was.
struct RefusedPath {
  const char* name;
  const char* path;  // under the test's directory, which holds the directory "dir"
  int error;
};

class RefusedPathTest : public testing::TestWithParam<RefusedPath> {};

TEST_P(RefusedPathTest, IsRefusedWithItsErrnoBeforeAByteIsWritten) {
  const TemporaryDirectory directory;
  ASSERT_EQ(mkdir(directory.Join("dir").c_str(), 0700), 0);
  WriteFile(directory.Join("dir/inside"), "kept");
  const std::string path = GetParam().path[0] == '\0' ? "" : directory.Join(GetParam().path);

  const int result = WithFileSizeLimit(1, [&] {
    return WriteFileAtomically(path.c_str(), Bytes("firmware"));
  });

  EXPECT_EQ(result, GetParam().error);
  EXPECT_THAT(Names(directory.path()), ElementsAre("dir"));
  EXPECT_THAT(Names(directory.Join("dir")), ElementsAre("inside"));
  EXPECT_EQ(ReadFile(directory.Join("dir/inside")), "kept");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RefusedPathTest,
    testing::Values(RefusedPath{"MissingDirectory", "missing/flash.bin", ENOENT},
                    RefusedPath{"FileAsDirectory", "dir/inside/flash.bin", ENOTDIR},
                    RefusedPath{"Directory", "dir", EISDIR},
                    RefusedPath{"DirectoryBySlash", "dir/", EISDIR},
                    RefusedPath{"DirectoryByDot", "dir/.", EISDIR},
                    RefusedPath{"Empty", "", ENOENT}),
    testing_support::CaseName());

}  // namespace
