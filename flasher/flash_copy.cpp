#include "flash_copy.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "bootloader.h"
#include "exit_codes.h"
#include "image_file.h"
#include "output_file.h"
#include "print.h"
#include "programming.h"
#include "progress.h"
#include "run.h"

namespace {

// The largest flash that a chip with 2 KiB pages has.
std::array<uint8_t, kMaxImageSize> flash_bytes;

// The chip's flash size as it says it, or --size.
int64_t SizeToRead(const FlasherRun& run) {
  if (run.line.read_size > 0) {
    return run.line.read_size;
  }
  return run.chip.flash_size_read ? run.chip.flash_size : -1;
}

}  // namespace

int ReadFlashCopy(uint32_t length, std::span<const uint8_t>* flash) {
  // Whole blocks are read; the copy is `length` bytes of them.
  const auto blocks = static_cast<uint32_t>(BlockCount(static_cast<int32_t>(length)));
  const std::span<uint8_t> read = std::span(flash_bytes).first(std::size_t{blocks} * kBlockSize);
  ProgressBegin(kProgressReading, static_cast<int>(blocks));
  const int result = ReadFlashBlocks(kFlashBase, read);
  ProgressEnd();
  if (result < 0) {
    return kExitReadingBack;
  }
  *flash = read.first(length);
  return kExitSuccess;
}

int RunReadJob(FlasherRun& run) {
  // The flash size register's read was refused at its command: a
  // read-protected chip, which refuses every read of its flash.
  if (run.chip.reads_refused) {
    PrintLine("Unable to read flash");
    PrintHint("the chip's flash is read-protected: its bootloader refuses to read it until "
              "Readout Unprotect, which erases the whole flash");
    StartFirmwareAgain(run);
    return kExitReadingBack;
  }
  const int64_t size = SizeToRead(run);
  if (size < 0) {
    PrintLine("Unable to read flash");
    PrintHint("the chip did not tell its flash size: give it with --size BYTES (its datasheet "
              "says how much flash it has)");
    StartFirmwareAgain(run);
    return kExitReadingBack;
  }
  // More than the chip has: refused before a block is read, as an image
  // larger than the flash is.
  if (const char* why = WhyLargerThanChipFlash(size, run.chip); why != nullptr) {
    PrintLine("Unable to read flash");
    PrintHint("--size %lld: %s", static_cast<long long>(size), why);
    run.failed_step = "size";
    StartFirmwareAgain(run);
    return kExitOpeningImage;
  }
  const auto length = static_cast<uint32_t>(size);
  std::span<const uint8_t> flash;
  if (ReadFlashCopy(length, &flash) != kExitSuccess) {
    StartFirmwareAgain(run);
    return kExitReadingBack;
  }
  const int save_error = WriteOutput(run.outputs.read, flash);
  if (save_error == 0) {
    Print("flash of %u bytes saved to %s\n", static_cast<unsigned>(length), run.line.read_path);
    run.read_saved = run.line.read_path;
    run.result = "read";
  } else {
    Print("Unable to save %s\n", run.line.read_path);
    run.failed_step = "save_file";
    PrintHint("%s: %s", run.line.read_path, strerror(save_error));
  }
  StartFirmwareAgain(run);
  return save_error == 0 ? kExitSuccess : kExitReadingBack;
}
