#include "flash_copy.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "atomic_file.h"
#include "bootloader.h"
#include "exit_codes.h"
#include "image_file.h"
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

int SaveFlash(uint32_t length, const char* path, int* save_error) {
  // Whole blocks are read; the file gets `length` bytes of them.
  const auto blocks = static_cast<uint32_t>(BlockCount(static_cast<int32_t>(length)));
  const std::span<uint8_t> read = std::span(flash_bytes).first(std::size_t{blocks} * kBlockSize);
  ProgressBegin(kProgressReading, static_cast<int>(blocks));
  const int result = ReadFlashBlocks(kFlashBase, read);
  ProgressEnd();
  if (result < 0) {
    return kFlashReadFailed;
  }
  *save_error = WriteFileAtomically(path, read.first(length));
  return *save_error == 0 ? kFlashSaved : kFlashSaveFailed;
}

int RunReadJob(FlasherRun& run) {
  const int64_t size = SizeToRead(run);
  if (size < 0) {
    PrintLine("Unable to read flash");
    PrintHint("the chip did not tell its flash size: give it with --size BYTES (its datasheet "
              "says how much flash it has)");
    StartFirmwareAgain(run);
    return kExitReadingBack;
  }
  const auto length = static_cast<uint32_t>(size);
  int save_error = 0;
  const int saved = SaveFlash(length, run.line.read_path, &save_error);
  if (saved == kFlashSaved) {
    Print("flash of %u bytes saved to %s\n", static_cast<unsigned>(length), run.line.read_path);
    run.read_saved = run.line.read_path;
    run.result = "read";
  } else if (saved == kFlashSaveFailed) {
    Print("Unable to save %s\n", run.line.read_path);
    run.failed_step = "save_file";
    PrintHint("%s: %s", run.line.read_path, strerror(save_error));
  } else if (run.chip.reads_refused) {
    PrintHint("the chip's flash is read-protected: its bootloader refuses to read it");
  }
  StartFirmwareAgain(run);
  return saved == kFlashSaved ? kExitSuccess : kExitReadingBack;
}
