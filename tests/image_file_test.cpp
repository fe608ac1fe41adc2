// Opening the image: what cannot be a raw Cortex-M image for the flash base
// is refused with the reason the owner reads, before any byte goes to the
// board; images that can boot (real ones among them: RealImageTest) pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "case_name.h"
#include "image_file.h"
#include "process.h"

namespace {

using testing_support::PrintTo;
using Bytes = std::vector<uint8_t>;
using testing_support::BoardFixture;

constexpr uint32_t kBase = 0x08000000;

// An image of `size` bytes whose vector table holds the initial stack
// pointer `sp` and the reset vector `reset`; the rest is code-like filler.
Bytes Image(uint32_t sp, uint32_t reset, std::size_t size) {
  Bytes image(size, 0xA5);
  const uint32_t words[] = {sp, reset};
  for (std::size_t i = 0; i < 8 && i < size; ++i) {
    image[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  }
  return image;
}

Bytes Text(const std::string& text) { return {text.begin(), text.end()}; }

Bytes Prefixed(Bytes prefix, const Bytes& rest) {
  prefix.insert(prefix.end(), rest.begin(), rest.end());
  return prefix;
}

constexpr const char* kEmpty = "empty, not a firmware image";
constexpr const char* kShort = "shorter than a vector table (8 bytes), not a firmware image";
constexpr const char* kElf = "an ELF file, not a raw image: convert it with objcopy -O binary";
constexpr const char* kIntelHex =
    "an Intel HEX file, not a raw image: convert it with objcopy -I ihex -O binary";
constexpr const char* kSRecord =
    "a Motorola S-record file, not a raw image: convert it with objcopy -I srec -O binary";
constexpr const char* kText = "text, not a raw image (an HTML page saved by a failed download?)";
constexpr const char* kTooLarge =
    "larger than 1048576 bytes (512 pages of 2048), more than the chip's flash";
constexpr const char* kNoStackPointer =
    "its first word is not an initial stack pointer in RAM: not a raw Cortex-M image";
constexpr const char* kEvenResetVector =
    "its second word (reset vector) is even, not a Thumb address: not a raw Cortex-M image";
constexpr const char* kResetVectorOutside =
    "its second word (reset vector) points outside the image: not linked for flash at 0x08000000";
constexpr const char* kResetHandlerErased =
    "its reset vector points at erased bytes (0xffff) in the image: no code to start there";

// `image` with the halfword at `offset` erased.
Bytes ErasedAt(Bytes image, std::size_t offset) {
  image[offset] = 0xFF;
  image[offset + 1] = 0xFF;
  return image;
}

struct ImageCase {
  const char* name;
  Bytes bytes;
  const char* why;        // nullptr: the image is accepted
  std::size_t size = 0;   // when larger than `bytes`: the file is extended (sparse, zeros)
};

class ImageCheckTest : public BoardFixture, public ::testing::WithParamInterface<ImageCase> {
 protected:
  testing_support::TemporaryDirectory dir_;
};

TEST_P(ImageCheckTest, RefusesWithTheReasonOrOpensAtTheStart) {
  const ImageCase& image = GetParam();
  const std::string path = dir_.Join("image.bin");
  testing_support::WriteFile(path, std::string(image.bytes.begin(), image.bytes.end()));
  const std::size_t size = std::max(image.size, image.bytes.size());
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);

  std::span<const uint8_t> loaded;
  int result = 99;
  const std::string printed = Printed([&] { result = LoadImageFile(path.c_str(), &loaded); });
  if (image.why != nullptr) {
    EXPECT_EQ(result, -2);
    EXPECT_EQ(printed, "Unable to open input file!\n" + path + ": " + image.why + "\n");
    EXPECT_TRUE(loaded.empty());  // untouched
  } else {
    ASSERT_EQ(result, 0) << printed;
    EXPECT_EQ(printed, "");
    ASSERT_EQ(loaded.size(), size);
    Bytes expected = image.bytes;
    expected.resize(size, 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), loaded.begin()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, ImageCheckTest,
    ::testing::Values(
        // Too short for the vector table's first two words.
        ImageCase{"Empty", {}, kEmpty},
        ImageCase{"OneByte", {0x00}, kShort},
        ImageCase{"SevenBytesOfAVectorTable", {0x00, 0x20, 0x00, 0x20, 0x07, 0x00, 0x08}, kShort},
        // The smallest image that can boot: the table alone, its reset
        // vector on its own last halfword.
        ImageCase{"EightBytesThatBoot", Image(0x20002000, kBase + 7, 8), nullptr},

        // Containers and text, named so that the owner knows what to do.
        ImageCase{"Elf", Prefixed({0x7F, 'E', 'L', 'F', 1, 1, 1, 0}, Bytes(40, 0)), kElf},
        ImageCase{"IntelHex", Text(":020000040800F2\n:1000000000400020110000085900000859000008B5\n"),
                  kIntelHex},
        ImageCase{"MotorolaSRecord", Text("S01000006669726D776172652E73726563B7\n"), kSRecord},
        ImageCase{"HtmlPage", Text("<!DOCTYPE html>\n<html><head><title>404 Not Found</title>"),
                  kText},
        ImageCase{"HtmlPageWithByteOrderMark", Prefixed({0xEF, 0xBB, 0xBF}, Text("<html>\r\n<body>")),
                  kText},
        ImageCase{"ShortText", Text("Not Found\n"), kText},

        // The size: what 2 KiB-page chips can hold, far below what 16-bit
        // page numbers name.
        ImageCase{"OneMebibyte", Image(0x20002000, kBase + 0x101, 256), nullptr, 1048576},
        ImageCase{"OneByteMoreThanOneMebibyte", Image(0x20002000, kBase + 0x101, 256), kTooLarge,
                  1048577},
        ImageCase{"MorePagesThanSixteenBitsName", Image(0x20002000, kBase + 0x101, 256), kTooLarge,
                  65537U * 2048U},

        // The initial stack pointer: the top of a stack in SRAM or CCM RAM.
        ImageCase{"StackPointerAtTheEndOfSram", Image(0x20100000, kBase + 9, 256), nullptr},
        ImageCase{"StackPointerOneWordPastSram", Image(0x20100004, kBase + 9, 256), kNoStackPointer},
        ImageCase{"StackPointerAtTheStartOfSram", Image(0x20000000, kBase + 9, 256), kNoStackPointer},
        ImageCase{"StackPointerAtTheEndOfCcmRam", Image(0x10010000, kBase + 9, 256), nullptr},
        ImageCase{"StackPointerOneWordPastCcmRam", Image(0x10010004, kBase + 9, 256), kNoStackPointer},
        ImageCase{"StackPointerNotWordAligned", Image(0x20001FFE, kBase + 9, 256), kNoStackPointer},
        ImageCase{"StackPointerInFlash", Image(0x08004000, kBase + 9, 256), kNoStackPointer},
        ImageCase{"ErasedFirstWord", Image(0xFFFFFFFF, kBase + 9, 256), kNoStackPointer},
        ImageCase{"AllZero", Bytes(256, 0), kNoStackPointer},

        // The reset vector: a Thumb address inside the image as it lies in
        // flash, or in flash's alias at address 0.
        ImageCase{"EvenResetVector", Image(0x20002000, kBase + 8, 256), kEvenResetVector},
        ImageCase{"ResetVectorOnTheLastHalfword", Image(0x20002000, kBase + 255, 256), nullptr},
        ImageCase{"ResetVectorJustPastTheEnd", Image(0x20002000, kBase + 257, 256),
                  kResetVectorOutside},
        ImageCase{"ResetVectorBelowFlash", Image(0x20002000, kBase - 255, 256), kResetVectorOutside},
        ImageCase{"ResetVectorInTheAliasAtZero", Image(0x20002000, 0x11, 256), nullptr},
        ImageCase{"ResetVectorJustPastTheAliasedImage", Image(0x20002000, 257, 256),
                  kResetVectorOutside},
        // Its first halfword must be in the image, and be code, not erased flash.
        ImageCase{"ResetHandlerOnTheLastByteOfAnOddImage", Image(0x20002000, kBase + 255, 255),
                  kResetVectorOutside},
        ImageCase{"ResetHandlerErased", ErasedAt(Image(0x20002000, kBase + 0x81, 256), 0x80),
                  kResetHandlerErased},
        ImageCase{"ResetHandlerHalfErased", ErasedAt(Image(0x20002000, kBase + 0x81, 256), 0x81),
                  nullptr},
        ImageCase{"ResetHandlerErasedInTheAlias", ErasedAt(Image(0x20002000, 0x41, 256), 0x40),
                  kResetHandlerErased}),
    testing_support::CaseName());

// The path itself: each refusal names why, and nothing but a regular file
// is ever opened for reading (a device would act on the open).
struct PathCase {
  const char* name;
  std::function<std::string(const testing_support::TemporaryDirectory&)> make;  // returns the path
  int result;
  const char* why;
};

class ImagePathTest : public BoardFixture, public ::testing::WithParamInterface<PathCase> {
 protected:
  testing_support::TemporaryDirectory dir_;
};

TEST_P(ImagePathTest, IsRefusedWithItsReason) {
  const std::string path = GetParam().make(dir_);
  std::span<const uint8_t> loaded;
  int result = 99;
  const std::string printed = Printed([&] { result = LoadImageFile(path.c_str(), &loaded); });
  EXPECT_EQ(result, GetParam().result);
  const char* first = GetParam().result == -2 ? "Unable to open input file!\n"
                                              : "Error reading input file!\n";
  EXPECT_EQ(printed, std::string(first) + path + ": " + GetParam().why + "\n");
}

std::string Symlink(const testing_support::TemporaryDirectory& dir, const std::string& target,
                    const std::string& name) {
  const std::string path = dir.Join(name);
  EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ImagePathTest,
    ::testing::Values(
        PathCase{"Missing", [](const auto& dir) { return dir.Join("missing.bin"); }, -2,
                 "No such file or directory"},
        PathCase{"DanglingLink",
                 [](const auto& dir) { return Symlink(dir, dir.Join("gone.bin"), "image.bin"); },
                 -2, "No such file or directory"},
        PathCase{"LinkLoop",
                 [](const auto& dir) {
                   Symlink(dir, dir.Join("b.bin"), "a.bin");
                   return Symlink(dir, dir.Join("a.bin"), "b.bin");
                 },
                 -2, "Too many levels of symbolic links"},
        PathCase{"Directory", [](const auto& dir) { return dir.path(); }, -2, "not a regular file"},
        // Opening a FIFO would wait for a writer: it must not even be opened.
        PathCase{"Fifo",
                 [](const auto& dir) {
                   const std::string path = dir.Join("fifo");
                   EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
                   return path;
                 },
                 -2, "not a regular file"},
        PathCase{"CharacterDevice", [](const auto&) { return std::string("/dev/null"); }, -2,
                 "not a regular file"},
        PathCase{"LinkToADevice",
                 [](const auto& dir) { return Symlink(dir, "/dev/zero", "image.bin"); }, -2,
                 "not a regular file"},
        // Its size says 0, its reading gives bytes: it cannot be taken whole.
        PathCase{"SizeAndContentsDisagree", [](const auto&) { return std::string("/proc/version"); },
                 -6,
                 "the file changed while it was read (still being written or copied?): read it "
                 "again once it is complete"}),
    testing_support::CaseName());

// What is no regular file is looked at and never opened: a device's driver
// acts on an open (a watchdog is armed by it). The kernel reports every
// open of a file to an inotify watch on it, but not a mere look (O_PATH).
TEST_F(ImagePathTest, WhatIsNoRegularFileIsNeverOpened) {
  const std::string fifo = dir_.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  std::span<const uint8_t> loaded;
  Printed([&] { EXPECT_EQ(LoadImageFile(fifo.c_str(), &loaded), -2); });
  alignas(inotify_event) char events[4096];
  EXPECT_EQ(read(watch, events, sizeof events), -1) << "the FIFO was opened";
  // The watch itself sees an open when there is one.
  const int opened = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  close(opened);
  EXPECT_GT(read(watch, events, sizeof events), 0);
  close(watch);
}

TEST_F(ImagePathTest, TooManyOpenFilesIsNamed) {
  const std::string path = dir_.Join("image.bin");
  testing_support::WriteFile(path, std::string(64, 'x'));
  // Every descriptor taken, then the load.
  std::span<const uint8_t> loaded;
  int result = 99;
  const std::string printed = Printed([&] {
    std::vector<int> taken;
    for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) taken.push_back(fd);
    result = LoadImageFile(path.c_str(), &loaded);
    for (const int fd : taken) close(fd);
  });
  EXPECT_EQ(result, -2);
  EXPECT_THAT(printed, ::testing::EndsWith(path + ": Too many open files\n"));
}

}  // namespace
