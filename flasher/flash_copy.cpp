#include "flash_copy.h"

#include <algorithm>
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

// The largest flash that a chip with 2 KiB pages has: the run's one flash
// buffer, whichever job reads.
std::array<uint8_t, kMaxImageSize> flash_bytes;

// The chip's flash size as it says it, or --size.
int64_t SizeToRead(const FlasherRun& run) {
  if (run.line.read_size > 0) {
    return run.line.read_size;
  }
  return run.chip.flash_size_read ? run.chip.flash_size : -1;
}

}  // namespace

int ReadFlashCopy(uint32_t length, std::span<const uint8_t>* flash,
                  std::span<const uint8_t> held, const char* progress_step) {
  // Whole blocks are read; the copy is `length` bytes of them.
  const auto blocks = static_cast<std::size_t>(BlockCount(static_cast<int32_t>(length)));
  const std::size_t held_blocks =
      held.data() == flash_bytes.data() ? std::min(held.size() / kBlockSize, blocks) : 0;
  const std::span<uint8_t> whole = std::span(flash_bytes).first(blocks * kBlockSize);
  const std::span<uint8_t> missing = whole.subspan(held_blocks * kBlockSize);
  ProgressBegin(progress_step, static_cast<int>(blocks - held_blocks));
  const int result = ReadFlashBlocks(
      kFlashBase + static_cast<uint32_t>(held_blocks * kBlockSize), missing);
  ProgressEnd();
  if (result < 0) {
    return kExitReadingBack;
  }
  *flash = std::span<const uint8_t>(whole).first(length);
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
  StartFirmwareAgain(run, flash);
  return save_error == 0 ? kExitSuccess : kExitReadingBack;
}
