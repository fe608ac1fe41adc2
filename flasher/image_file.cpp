#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "print.h"
#include "programming.h"

namespace {

constexpr std::size_t kBootVectorBytes = kBootVectorsSize;
constexpr std::array<uint8_t, 4> kElfMagic{0x7F, 'E', 'L', 'F'};
constexpr std::array<uint8_t, 3> kUtf8ByteOrderMark{0xEF, 0xBB, 0xBF};
constexpr int32_t kMaxImageSize = kMaxImagePages * kErasePageSize;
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
  return head[0] == ':' && AllHexDigits(head.subspan(1, kBootVectorBytes - 1));
}

// A record 'S', its type (a digit), then its count and address in hex digits.
bool IsMotorolaSRecord(std::span<const uint8_t> head) {
  return head[0] == 'S' && head[1] >= '0' && head[1] <= '9' &&
         AllHexDigits(head.subspan(2, kBootVectorBytes - 2));
}

bool IsTextByte(uint8_t byte) {
  return (byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == '\n' || byte == '\r';
}

// Printable ASCII and white space, after a UTF-8 byte-order mark if any.
bool IsText(std::span<const uint8_t> head) {
  if (StartsWith(head, kUtf8ByteOrderMark)) {
    head = head.subspan(kUtf8ByteOrderMark.size());
  }
  return std::all_of(head.begin(), head.end(), IsTextByte);
}

uint32_t LittleEndianWord(std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8U |
         static_cast<uint32_t>(bytes[2]) << 16U | static_cast<uint32_t>(bytes[3]) << 24U;
}

// Above the start of the region and at most at its end.
bool IsStackTopIn(uint32_t stack_pointer, uint32_t start, uint32_t max_size) {
  return stack_pointer > start && stack_pointer - start <= max_size;
}

bool IsInitialStackPointer(uint32_t stack_pointer) {
  return stack_pointer % 4 == 0 && (IsStackTopIn(stack_pointer, kSramStart, kSramMaxSize) ||
                                    IsStackTopIn(stack_pointer, kCcmRamStart, kCcmRamMaxSize));
}

// The reset handler (the vector without its Thumb bit) lies in the image, as
// it lies in flash or in flash's alias at address 0.
bool PointsIntoImage(uint32_t reset_vector, int32_t size) {
  const uint32_t handler = reset_vector & ~1U;
  const auto length = static_cast<uint32_t>(size);
  return (handler >= kFlashBase && handler - kFlashBase < length) || handler < length;
}

std::FILE* Refuse(const char* why, const char* path) {
  PrintLine("Unable to open input file!");
  Print("%s: %s\n", path, why);
  return nullptr;
}

}  // namespace

const char* WhyImageCannotBoot(std::span<const uint8_t> head, int32_t size) {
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
  if (!IsInitialStackPointer(LittleEndianWord(head.first(4)))) {
    return "its first word is not an initial stack pointer in RAM: not a raw Cortex-M image";
  }
  const uint32_t reset_vector = LittleEndianWord(head.subspan(4, 4));
  if (reset_vector % 2 == 0) {
    return "its second word (reset vector) is even, not a Thumb address: not a raw Cortex-M "
           "image";
  }
  if (!PointsIntoImage(reset_vector, size)) {
    return "its second word (reset vector) points outside the image: not linked for flash at "
           "0x08000000";
  }
  return nullptr;
}

std::FILE* OpenImageFile(const char* path, int32_t* size) {
  // Non-blocking, so that opening a FIFO cannot hang the run before the type
  // check; cleared again below.
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    PrintLine("Unable to open input file!");
    return nullptr;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return Refuse("not a regular file", path);
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) {
    static_cast<void>(fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
  }
  // The first bytes, for the boot check below, read before the stream
  // exists: a stream that has read nothing holds no buffer, so every block
  // the plan reads comes from the file as it is then.
  std::array<uint8_t, kImageHeadBytes> head{};
  const ssize_t head_read = read(fd, head.data(), head.size());
  if (head_read < 0 || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return Refuse("its first bytes cannot be read", path);
  }
  std::FILE* image = fdopen(fd, "rb");
  if (image == nullptr) {
    const int error = errno;
    close(fd);
    return Refuse(strerror(error), path);
  }
  const off_t end = fseeko(image, 0, SEEK_END) == 0 ? ftello(image) : -1;
  if (end < 0) {
    CloseImageFile(image);
    return Refuse("its size cannot be taken", path);
  }
  if (end > std::numeric_limits<int32_t>::max()) {
    CloseImageFile(image);
    return Refuse("larger than 2147483647 bytes", path);
  }
  std::rewind(image);
  const auto image_size = static_cast<int32_t>(end);
  const std::size_t known =
      std::min(static_cast<std::size_t>(head_read), static_cast<std::size_t>(image_size));
  if (const char* why = WhyImageCannotBoot(std::span(head).first(known), image_size)) {
    CloseImageFile(image);
    return Refuse(why, path);
  }
  *size = image_size;
  return image;
}

void CloseImageFile(std::FILE* image) { static_cast<void>(std::fclose(image)); }
