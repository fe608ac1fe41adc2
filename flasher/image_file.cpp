/*
 * Reads a raw firmware image from a regular file into one static buffer and checks it in layers.
 * WhyImageCannotBoot judges the first bytes and the size: it looks for containers, text, an
 * oversize file and the vector table. WhyResetHandlerCannotRun then checks the handler's first
 * halfword across the whole image. Once the chip is known, CheckImageFitsChip and
 * CheckImageFitsChipFlash hold the image against the part's page size, flash and RAM. Formatted
 * reasons share why_text, so a returned reason lasts only until the next formatted one. The span
 * LoadImageFile hands out points into image_buffer, and a later load overwrites it.
 */
#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "exit_codes.h"
#include "print.h"
#include "programming.h"

namespace {

// Same value as kBootVectorsSize, as a size_t for span arithmetic; the format tests below read
// exactly this many leading bytes.
constexpr std::size_t kBootVectorBytes = kBootVectorsSize;
constexpr std::array<uint8_t, 4> kElfMagic{0x7F, 'E', 'L', 'F'};
constexpr std::array<uint8_t, 3> kUtf8ByteOrderMark{0xEF, 0xBB, 0xBF};
constexpr uint8_t kErasedByte = 0xFF;
// Ties the literal "1048576" in the size refusal to the constant, so changing one without the
// other fails to compile.
static_assert(kMaxImageSize == 1048576, "the refusal of a larger image names this size");

bool StartsWith(std::span<const uint8_t> bytes, std::span<const uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool IsHexDigit(uint8_t byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'F') ||
         (byte >= 'a' && byte <= 'f');
}

bool AllHexDigits(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), IsHexDigit);
}

// A record ':', then its length, address and type in hex digits.
bool IsIntelHex(std::span<const uint8_t> head) {
  // Needs at least 8 bytes, which WhyImageCannotBoot makes sure of before calling. It checks ':'
  // and seven hex digits, e.g. ":1000000" from ":10000000...".
  return head[0] == ':' && AllHexDigits(head.subspan(1, kBootVectorBytes - 1));
}

// A record 'S', its type (a digit), then its count and address in hex digits.
bool IsMotorolaSRecord(std::span<const uint8_t> head) {
  // The 'S', a decimal type digit, then six hex digits, e.g. "S1130000".
  return head[0] == 'S' && head[1] >= '0' && head[1] <= '9' &&
         AllHexDigits(head.subspan(2, kBootVectorBytes - 2));
}

bool IsTextByte(uint8_t byte) {
  // Tab, newline and carriage return count as text; any other control byte, 0x00 among them, does
  // not.
  return (byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == '\n' || byte == '\r';
}

// Printable ASCII and white space, after a UTF-8 byte-order mark if any.
bool IsText(std::span<const uint8_t> head) {
  // Without skipping the mark, a UTF-8 file saved with one would fail the test on 0xEF and pass as
  // binary.
  if (StartsWith(head, kUtf8ByteOrderMark)) {
    head = head.subspan(kUtf8ByteOrderMark.size());
  }
  return std::all_of(head.begin(), head.end(), IsTextByte);
}

uint32_t LittleEndianWord(std::span<const uint8_t> bytes) {
  // The first byte is least significant: bytes 00 50 00 20 give 0x20005000. Needs four bytes.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8U |
         static_cast<uint32_t>(bytes[2]) << 16U | static_cast<uint32_t>(bytes[3]) << 24U;
}

// Above the start of the region and at most at its end.
bool IsStackTopIn(uint32_t stack_pointer, uint32_t start, uint32_t max_size) {
  // The bound is strictly above the start, since a full-descending stack's top is one past its
  // last word. Because of that test the subtraction never wraps. With start 0x20000000 and size
  // 0x5000, 0x20005000 passes and 0x20005004 fails.
  return stack_pointer > start && stack_pointer - start <= max_size;
}

bool IsInitialStackPointer(uint32_t stack_pointer) {
  // The general check, with the largest SRAM and CCM RAM any such part may have, used before the
  // part is known.
  return stack_pointer % 4 == 0 && (IsStackTopIn(stack_pointer, kSramStart, kSramMaxSize) ||
                                    IsStackTopIn(stack_pointer, kCcmRamStart, kCcmRamMaxSize));
}

// Where the reset handler (the vector without its Thumb bit) lies in the
// image, as it lies in flash or in flash's alias at address 0; -1 when the
// image does not hold its first halfword.
int64_t ResetHandlerOffset(uint32_t reset_vector, int32_t size) {
  // Bit 0 is the Thumb bit, not part of the address: vector 0x08000101 gives handler 0x08000100.
  const uint32_t handler = reset_vector & ~1U;
  const auto length = static_cast<int64_t>(size);
  int64_t offset = -1;
  // An address at or above the flash base gives an offset from it, e.g. 0x08000100 gives 0x100. A
  // smaller one below the image size is read through the alias at 0, e.g. 0x1C0 in a 0x200-byte
  // image. Any other address stays -1.
  if (handler >= kFlashBase) {
    offset = static_cast<int64_t>(handler - kFlashBase);
  } else if (handler < static_cast<uint32_t>(size)) {
    offset = static_cast<int64_t>(handler);
  }
  // The offset is kept in 64 bits, so an address far past the image cannot wrap; it simply fails
  // offset + 2 <= length.
  return offset >= 0 && offset + 2 <= length ? offset : -1;
}

// The buffer of the one image that a run holds: the largest image accepted,
// and one byte more to see a file that grew past it while it was read.
std::array<uint8_t, kMaxImageSize + 1> image_buffer;

// Formatted refusals that name values of the chip.
std::array<char, 256> why_text;

// Returns the exit code so callers can return the refusal directly.
int Refuse(const char* path, const char* why) {
  PrintLine("Unable to open input file!");
  Print("%s: %s\n", path, why);
  return kExitOpeningImage;
}

int RefuseReading(const char* path, const char* why) {
  PrintLine("Error reading input file!");
  Print("%s: %s\n", path, why);
  return kExitReadingImage;
}

bool SameFileAndContents(const struct stat& before, const struct stat& after) {
  // Device and inode tell whether it is the same file; size and modification time to the
  // nanosecond tell whether its contents were replaced.
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
         before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

// Reads until the end of the file or until `buffer` is full. Returns the
// number of bytes read, or -1 with errno.
int64_t ReadWhole(int fd, std::span<uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // A short read is not the end: the loop asks for the rest. An interrupted read is retried, and
    // only 0 means end of file.
    const ssize_t got = read(fd, buffer.data() + done, buffer.size() - done);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return static_cast<int64_t>(done);
}

// Opens `path` for reading only once it is known to be a regular file: an
// O_PATH descriptor lets the type be looked at without opening what it
// names (a device's driver would act on an open), and the file it found is
// then opened through it. Returns the descriptor, or -1 after the refusal.
int OpenRegularFile(const char* path, struct stat* status) {
  // O_PATH opens nothing for I/O, so fstat can learn the type without any driver acting.
  const int located = open(path, O_PATH | O_CLOEXEC);
  if (located < 0) {
    Refuse(path, strerror(errno));
    return -1;
  }
  const int status_result = fstat(located, status);
  // errno is kept before close or Refuse can overwrite it.
  const int status_error = errno;
  if (status_result != 0 || !S_ISREG(status->st_mode)) {
    close(located);
    Refuse(path, status_result != 0 ? strerror(status_error) : "not a regular file");
    return -1;
  }
  std::array<char, 32> reopen{};
  // Reopening through /proc/self/fd reaches the inode already checked, even if the path was
  // replaced in the meantime.
  static_cast<void>(snprintf(reopen.data(), reopen.size(), "/proc/self/fd/%d", located));
  const int fd = open(reopen.data(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  const int open_error = errno;
  close(located);
  if (fd < 0) {
    Refuse(path, strerror(open_error));
    return -1;
  }
  return fd;
}

}  // namespace

bool IsStackTopFor(uint32_t stack_pointer, const StmPart* part) {
  if (part == nullptr) {
    return IsInitialStackPointer(stack_pointer);
  }
  // The part's own RAM sizes apply. CCM RAM counts only where the part lists some; with none, a
  // pointer there fails.
  return stack_pointer % 4 == 0 &&
         (IsStackTopIn(stack_pointer, kSramStart, part->sram_size) ||
          (part->ccm_ram_size != 0 &&
           IsStackTopIn(stack_pointer, kCcmRamStart, part->ccm_ram_size)));
}

const char* WhyImageCannotBoot(std::span<const uint8_t> head, int32_t size) {
  // The checks run in this order on purpose: empty and short first, then containers and text, then
  // size. A large HEX or HTML file is thus named for what it is rather than only for its size.
  if (size == 0) {
    return "empty, not a firmware image";
  }
  if (size < kBootVectorsSize || head.size() < kBootVectorBytes) {
    return "shorter than a vector table (8 bytes), not a firmware image";
  }
  if (StartsWith(head, kElfMagic)) {
    return "an ELF file, not a raw image: convert it with objcopy -O binary";
  }
  if (IsIntelHex(head)) {
    return "an Intel HEX file, not a raw image: convert it with objcopy -I ihex -O binary";
  }
  if (IsMotorolaSRecord(head)) {
    return "a Motorola S-record file, not a raw image: convert it with objcopy -I srec -O binary";
  }
  if (IsText(head)) {
    return "text, not a raw image (an HTML page saved by a failed download?)";
  }
  if (size > kMaxImageSize) {
    return "larger than 1048576 bytes (512 pages of 2048), more than the chip's flash";
  }
  // This test comes after the format tests, so an image reaching it is neither a container nor
  // text. The reset vector tests follow.
  if (!IsInitialStackPointer(LittleEndianWord(head.first(4)))) {
    return "its first word is not an initial stack pointer in RAM: not a raw Cortex-M image";
  }
  const uint32_t reset_vector = LittleEndianWord(head.subspan(4, 4));
  if (reset_vector % 2 == 0) {
    return "its second word (reset vector) is even, not a Thumb address: not a raw Cortex-M "
           "image";
  }
  if (ResetHandlerOffset(reset_vector, size) < 0) {
    return "its second word (reset vector) points outside the image: not linked for flash at "
           "0x08000000";
  }
  return nullptr;
}

const char* WhyResetHandlerCannotRun(std::span<const uint8_t> image) {
  // Assumes the image passed WhyImageCannotBoot, so it holds the 8 bytes of the two vectors.
  const int64_t offset = ResetHandlerOffset(LittleEndianWord(image.subspan(4, 4)),
                                            static_cast<int32_t>(image.size()));
  if (offset < 0) {
    return "its second word (reset vector) points outside the image: not linked for flash at "
           "0x08000000";
  }
  const auto at = static_cast<std::size_t>(offset);
  // Both bytes 0xFF make the erased halfword 0xffff at the handler.
  if (image[at] == kErasedByte && image[at + 1] == kErasedByte) {
    return "its reset vector points at erased bytes (0xffff) in the image: no code to start "
           "there";
  }
  return nullptr;
}

const char* WhyImageDoesNotFitChip(std::span<const uint8_t> image, const ChipFacts& chip) {
  const StmPart& part = *chip.part;
  // The update erases 2048-byte pages. On a part with other pages the page list would not match
  // its flash.
  if (part.page_size != kErasePageSize) {
    return FormatText(
        why_text,
        "this chip (%s, product ID 0x%03x) erases flash in pages of %d bytes; this flasher "
        "erases pages of 2048",
        part.name, static_cast<unsigned>(part.product_id), static_cast<int>(part.page_size));
  }
  if (static_cast<int64_t>(image.size()) > static_cast<int64_t>(chip.flash_size)) {
    // The message names where flash_size came from: the chip's register, --size, or the smallest
    // part sharing the product ID.
    if (chip.flash_size_read) {
      return WhyLargerThanChipFlash(static_cast<int64_t>(image.size()), chip);
    }
    if (chip.flash_size_given) {
      return FormatText(why_text,
                        "%zu bytes, larger than this chip's flash as --size gives it (%d bytes, "
                        "%s)",
                        image.size(), static_cast<int>(chip.flash_size), part.name);
    }
    return FormatText(why_text,
                      "%zu bytes, larger than the flash of %s (%d bytes), the smallest with "
                      "product ID 0x%03x: this chip did not tell its own",
                      image.size(), part.smallest_flash_part, static_cast<int>(chip.flash_size),
                      static_cast<unsigned>(part.product_id));
  }
  const uint32_t stack_pointer = LittleEndianWord(image.first(4));
  if (!IsStackTopFor(stack_pointer, &part)) {
    // A CCM RAM stack on a part that has none is named apart, with the SRAM range to link into
    // instead.
    if (part.ccm_ram_size == 0 && IsStackTopIn(stack_pointer, kCcmRamStart, kCcmRamMaxSize)) {
      return FormatText(
          why_text,
          "its initial stack pointer 0x%08x lies in CCM RAM, which not every %s (product ID "
          "0x%03x) has: link the stack into SRAM (0x%08x to 0x%08x)",
          static_cast<unsigned>(stack_pointer), part.name, static_cast<unsigned>(part.product_id),
          static_cast<unsigned>(kSramStart), static_cast<unsigned>(kSramStart + part.sram_size));
    }
    return FormatText(
        why_text,
        "its initial stack pointer 0x%08x lies outside this chip's SRAM (0x%08x to 0x%08x, %s): "
        "built for another part",
        static_cast<unsigned>(stack_pointer), static_cast<unsigned>(kSramStart),
        static_cast<unsigned>(kSramStart + part.sram_size), part.name);
  }
  return nullptr;
}

int LoadImageFile(const char* path, std::span<const uint8_t>* image) {
  struct stat before {};
  const int fd = OpenRegularFile(path, &before);
  if (fd < 0) {
    return kExitOpeningImage;
  }
  // A file larger than any image is refused for what its first bytes show
  // (a container, text) or for its size, without reading the rest.
  const bool too_large = before.st_size > kMaxImageSize;
  // A too-large file is read only for its first kImageHeadBytes bytes. Otherwise the whole buffer
  // is offered, one byte more than any image, so a grown file reads longer than st_size.
  const std::span<uint8_t> wanted =
      too_large ? std::span<uint8_t>(image_buffer).first(kImageHeadBytes) : std::span(image_buffer);
  const int64_t read_bytes = ReadWhole(fd, wanted);
  // The read's errno is kept before fstat and close can change it.
  const int read_error = errno;
  struct stat after {};
  // The same descriptor is checked after the read, so the comparison is of the file that was
  // actually read.
  const bool unchanged = fstat(fd, &after) == 0 && SameFileAndContents(before, after);
  close(fd);
  if (read_bytes < 0) {
    return RefuseReading(path, strerror(read_error));
  }
  if (too_large) {
    // INT32_MAX exceeds kMaxImageSize, so the head decides between a format refusal and the size
    // refusal.
    const int32_t size = std::numeric_limits<int32_t>::max();
    return Refuse(path, WhyImageCannotBoot(std::span(image_buffer).first(
                                               static_cast<std::size_t>(read_bytes)),
                                           size));
  }
  // Every byte the file had when it was looked at, and no more: a file
  // still being written, or rewritten meanwhile, would give a mix.
  if (read_bytes != before.st_size || !unchanged) {
    return RefuseReading(path, "the file changed while it was read (still being written or "
                               "copied?): read it again once it is complete");
  }
  const auto bytes = std::span<const uint8_t>(image_buffer).first(static_cast<std::size_t>(read_bytes));
  const auto size = static_cast<int32_t>(read_bytes);
  // The head is the first 16 bytes, or all of a shorter image. The size is passed apart, so the
  // length tests still see the whole file.
  const char* why = WhyImageCannotBoot(bytes.first(std::min<std::size_t>(bytes.size(), kImageHeadBytes)), size);
  if (why == nullptr) {
    // Runs only after the vectors passed, since it relies on the reset vector and the 8 bytes.
    why = WhyResetHandlerCannotRun(bytes);
  }
  if (why != nullptr) {
    return Refuse(path, why);
  }
  *image = bytes;
  return kExitSuccess;
}

const char* WhyLargerThanChipFlash(int64_t size, const ChipFacts& chip) {
  // Only a figure read from the chip's register counts here. An unknown part, or a size taken from
  // --size or the smallest part, gives nullptr. Example: 70000 bytes against 65536 read is
  // refused.
  if (chip.part == nullptr || !chip.flash_size_read ||
      size <= static_cast<int64_t>(chip.flash_size)) {
    return nullptr;
  }
  return FormatText(why_text, "%lld bytes, larger than this chip's flash (%d bytes, %s)",
                    static_cast<long long>(size), static_cast<int>(chip.flash_size),
                    chip.part->name);
}

int CheckImageFitsChipFlash(const char* path, std::span<const uint8_t> image,
                            const ChipFacts& chip) {
  const char* why = WhyLargerThanChipFlash(static_cast<int64_t>(image.size()), chip);
  return why == nullptr ? kExitSuccess : Refuse(path, why);
}

int CheckImageFitsChip(const char* path, std::span<const uint8_t> image, const ChipFacts& chip) {
  // With no known part there is nothing to hold the image against, so it passes.
  if (chip.part == nullptr) {
    return kExitSuccess;
  }
  const char* why = WhyImageDoesNotFitChip(image, chip);
  if (why == nullptr) {
    return kExitSuccess;
  }
  const int refused = Refuse(path, why);
  // The hint is shown only when the flash size was neither read nor given and reads were not
  // refused, and the image exceeds the smallest part's flash. A real size given with --size may
  // then let it through.
  if (!chip.flash_size_read && !chip.flash_size_given && !chip.reads_refused &&
      static_cast<int64_t>(image.size()) > static_cast<int64_t>(chip.flash_size)) {
    PrintHint("the chip did not tell its flash size (its flash size register could not be "
              "read), so the image was held against the smallest part with product ID 0x%03x "
              "(%s has %u to %u bytes); if this chip has more flash (its marking tells), give "
              "its size with --size BYTES and run again",
              static_cast<unsigned>(chip.part->product_id), chip.part->name,
              static_cast<unsigned>(chip.part->smallest_flash),
              static_cast<unsigned>(chip.part->largest_flash));
  }
  return refused;
}
