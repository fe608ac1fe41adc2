/*
 * Compares the board's flash with an image, for --verify and for --if-different.
 * CompareFlashWithImage reads the covered blocks once through ReadFlashCopy, then checks them byte
 * by byte against ImageBlock's expected block and stops at the first mismatch. PrintComparison
 * reports what it found. RunVerifyJob records the result in the run and calls StartFirmwareAgain
 * on each of its exit paths.
 */
#include "verify.h"

#include <array>

#include "bootloader.h"
#include "exit_codes.h"
#include "flash_copy.h"
#include "image_file.h"
#include "print.h"
#include "programming.h"
#include "progress.h"
#include "run.h"

int CompareFlashWithImage(std::span<const uint8_t> image, FlashDifference* difference,
                          std::span<const uint8_t>* flash_read) {
  const auto blocks = static_cast<std::size_t>(BlockCount(static_cast<int32_t>(image.size())));
  std::span<const uint8_t> flash;
  // With 256-byte blocks, a 300-byte image gives 2 blocks, so 512 bytes are read.
  if (ReadFlashCopy(static_cast<uint32_t>(blocks * kBlockSize), &flash, {}, kProgressVerifying) !=
      kExitSuccess) {
    return kExitReadingBack;
  }
  *flash_read = flash;
  *difference = FlashDifference{};
  std::array<uint8_t, kBlockSize> expected{};
  for (std::size_t block = 0; block < blocks; ++block) {
    ImageBlock(image, static_cast<int>(block), expected);
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      const uint8_t held = flash[block * kBlockSize + i];
      if (held != expected[i]) {
        // For example, block 1 and byte 4 give offset 1*256+4 = 260 past kFlashBase.
        difference->address = kFlashBase + static_cast<int64_t>(block * kBlockSize + i);
        difference->flash_byte = held;
        difference->image_byte = expected[i];
        return kExitSuccess;
      }
    }
  }
  return kExitSuccess;
}

void PrintComparison(const FlashDifference& difference) {
  if (difference.address < 0) {
    PrintLine("flash holds the image");
    return;
  }
  Print("flash differs at 0x%08llx: flash %x, image %x\n",
        static_cast<unsigned long long>(difference.address),
        static_cast<unsigned>(difference.flash_byte), static_cast<unsigned>(difference.image_byte));
}

int RunVerifyJob(FlasherRun& run) {
  // Flash ends before the image does: refused as the update refuses it,
  // before a block is read.
  if (const int refused = CheckImageFitsChipFlash(run.image_path, run.image, run.chip);
      refused != kExitSuccess) {
    StartFirmwareAgain(run);
    return refused;
  }
  FlashDifference difference;
  std::span<const uint8_t> flash;
  const int compared = CompareFlashWithImage(run.image, &difference, &flash);
  if (compared != kExitSuccess) {
    StartFirmwareAgain(run);
    return compared;
  }
  PrintComparison(difference);
  run.difference_address = difference.address;
  run.flash_byte = difference.flash_byte;
  run.image_byte = difference.image_byte;
  const bool identical = difference.address < 0;
  run.result = identical ? "identical" : "differs";
  // The comparison's bytes are handed on; the two earlier exits have none to give.
  StartFirmwareAgain(run, flash);
  return identical ? kExitSuccess : kExitFlashDiffers;
}
