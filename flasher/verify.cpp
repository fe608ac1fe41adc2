#include "verify.h"

#include <array>

#include "bootloader.h"
#include "exit_codes.h"
#include "image_file.h"
#include "print.h"
#include "programming.h"
#include "progress.h"
#include "run.h"

namespace {

// The blocks of the largest image accepted, as flash holds them.
std::array<uint8_t, kMaxImageSize> flash_copy;

}  // namespace

int CompareFlashWithImage(std::span<const uint8_t> image, FlashDifference* difference) {
  const auto blocks = static_cast<std::size_t>(BlockCount(static_cast<int32_t>(image.size())));
  const std::span<uint8_t> flash = std::span(flash_copy).first(blocks * kBlockSize);
  ProgressBegin(kProgressVerifying, static_cast<int>(blocks));
  const int read = ReadFlashBlocks(kFlashBase, flash);
  ProgressEnd();
  if (read < 0) {
    return kExitReadingBack;
  }
  *difference = FlashDifference{};
  std::array<uint8_t, kBlockSize> expected{};
  for (std::size_t block = 0; block < blocks; ++block) {
    ImageBlock(image, static_cast<int>(block), expected);
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      const uint8_t held = flash[block * kBlockSize + i];
      if (held != expected[i]) {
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
  const int compared = CompareFlashWithImage(run.image, &difference);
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
  StartFirmwareAgain(run);
  return identical ? kExitSuccess : kExitFlashDiffers;
}
