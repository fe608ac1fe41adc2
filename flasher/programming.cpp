#include "programming.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "bootloader.h"
#include "exit_codes.h"
#include "image_file.h"
#include "pause.h"
#include "print.h"
#include "progress.h"

namespace {

constexpr uint8_t kErased = 0xFF;
constexpr int kDumpReads = 48;
constexpr int kDumpReadLength = 16;

// The results of the block loop, which the plan and ProgramFlash number
// differently.
struct BlockLoopCodes {
  int writing;
  int reading_back;
  int verifying;
};

constexpr BlockLoopCodes kPlanCodes{kExitWritingBlock, kExitReadingBack, kExitVerify};
constexpr BlockLoopCodes kProgramFlashCodes{-5, -6, -7};

using PageList = std::array<uint16_t, kPageListEntries>;

// Whole units of a power-of-two size in `size` bytes, plus one for a partial unit.
int UnitsCovering(int32_t size, int32_t unit) {
  return size / unit + ((size & (unit - 1)) != 0 ? 1 : 0);
}

// Puts the pages first..end-1 at the start of the list.
int ListPages(PageList& pages, int first, int end) {
  for (int page = first; page < end; ++page) {
    pages[static_cast<std::size_t>(page - first)] = static_cast<uint16_t>(page);
  }
  return end - first;
}

// Erases the pages first..end-1 with one command and reports it, success
// with `success_text`. Returns whether it succeeded.
bool ErasePages(PageList& pages, int first, int end, const char* success_text) {
  const int result = ExtendedEraseMemory(pages.data(), ListPages(pages, first, end));
  if (result < 0) {
    Print("erase error %d\n", result);
    return false;
  }
  Print("%s %d\n", success_text, result);
  return true;
}

// Page 0 goes alone and first.
bool ErasePageZero(PageList& pages) { return ErasePages(pages, 0, 1, "first page erase succcess"); }

bool EraseBatch(PageList& pages, int first, int end) {
  return ErasePages(pages, first, end, "erase success");
}

uint32_t BlockAddress(int block) {
  return kFlashBase + static_cast<uint32_t>(block) * static_cast<uint32_t>(kBlockSize);
}

// Writes and verifies the blocks from the last to the first.
int WriteAndCheckBlocks(std::span<const uint8_t> image, int block_count,
                        const BlockLoopCodes& codes) {
  std::array<uint8_t, kBlockSize> data{};
  std::array<uint8_t, kBlockSize> read_back{};
  for (int block = block_count - 1; block >= 0; --block) {
    ImageBlock(image, block, data);
    const int written = WriteMemory(BlockAddress(block), data.data(), kBlockSize);
    if (written < 0) {
      Print("Error writting to EEPROM %d\n", written);
      return codes.writing;
    }
    const int read = ReadMemory(BlockAddress(block), read_back.data(), kBlockSize);
    if (read < 0) {
      Print("error reading %d %d\n", block, read);
      return codes.reading_back;
    }
    if (data != read_back) {
      Print("verify failed %d %d\n", block, read);
      return codes.verifying;
    }
    Print("Page %d programmed successfully\n", block);
    ProgressAdvance(block_count - block);
  }
  return kExitSuccess;
}

// The block loop with its progress line.
int ProgramBlocks(std::span<const uint8_t> image, const BlockLoopCodes& codes) {
  const int block_count = BlockCount(static_cast<int32_t>(image.size()));
  ProgressBegin(kProgressWriting, block_count);
  const int status = WriteAndCheckBlocks(image, block_count, codes);
  ProgressEnd();
  return status;
}

// Page 0 alone and first, then the others in batches. Returns 0 or the exit
// status of the erase that failed.
int ErasePlannedPages(PageList& pages, int page_count) {
  if (!ErasePageZero(pages)) {
    return kExitErasePageZero;
  }
  ProgressAdvance(1);
  for (int first = 1; first < page_count; first += kEraseBatchPages) {
    const int end = std::min(first + kEraseBatchPages, page_count);
    if (!EraseBatch(pages, first, end)) {
      return kExitEraseBatch;
    }
    ProgressAdvance(end);
  }
  return kExitSuccess;
}

// The hand-over to the new firmware. Returns the Go result.
int StartFirmware() {
  PrintLine("EEPROM programming finished successfully");
  Pause(kPauseBeforeGoUs);
  const int result = GoCommand(kFlashBase);
  if (result < 0) {
    Print("Cannot execute code %d\n", result);
  } else {
    PrintLine("Code executed successfully");
  }
  return result;
}

}  // namespace

int ErasePageCount(int32_t image_size) { return UnitsCovering(image_size, kErasePageSize); }

int BlockCount(int32_t image_size) { return UnitsCovering(image_size, kBlockSize); }

void ImageBlock(std::span<const uint8_t> image, int block, std::array<uint8_t, kBlockSize>& data) {
  data.fill(kErased);
  const auto start = static_cast<std::size_t>(block) * kBlockSize;
  if (start < image.size()) {
    const std::span<const uint8_t> bytes =
        image.subspan(start, std::min<std::size_t>(kBlockSize, image.size() - start));
    std::copy(bytes.begin(), bytes.end(), data.begin());
  }
}

int RunProgrammingPlan(std::span<const uint8_t> image) {
  const auto image_size = static_cast<int32_t>(image.size());
  const int page_count = ErasePageCount(image_size);
  Print("erase page count %d\n", page_count);

  PageList pages{};
  ProgressBegin(kProgressErasing, page_count);
  const int erased = ErasePlannedPages(pages, page_count);
  ProgressEnd();
  if (erased != kExitSuccess) {
    return erased;
  }
  PrintLine("Erase success");

  const int block_count = BlockCount(image_size);
  Print("page count %d\n", block_count);
  const int programmed = ProgramBlocks(image, kPlanCodes);
  if (programmed != kExitSuccess) {
    return programmed;
  }
  return StartFirmware() < 0 ? kExitGo : kExitSuccess;
}

int ProgramFlash(const char* image_path) {
  std::span<const uint8_t> image;
  const int loaded = LoadImageFile(image_path, &image);
  if (loaded == kExitOpeningImage) {
    return -1;
  }
  if (loaded != kExitSuccess) {
    return -4;
  }
  const auto image_size = static_cast<int32_t>(image.size());
  const int page_count = ErasePageCount(image_size);
  Print("erase page count %d\n", page_count);

  // A failed erase is reported and the blocks are tried all the same. The
  // rest goes in one command when the list holds it, otherwise in several
  // of a full list each: the list is never written past its end.
  PageList pages{};
  static_cast<void>(ErasePageZero(pages));
  for (int first = 1; first < page_count; first += kPageListEntries) {
    static_cast<void>(EraseBatch(pages, first, std::min(first + kPageListEntries, page_count)));
  }

  const int block_count = BlockCount(image_size);
  Print("page count %d\n", block_count);
  int status = ProgramBlocks(image, kProgramFlashCodes);
  if (status == kExitSuccess && StartFirmware() < 0) {
    status = -8;
  }
  return status;
}

int ReadFlashBlocks(uint32_t address, std::span<uint8_t> into) {
  for (std::size_t offset = 0; offset + kBlockSize <= into.size(); offset += kBlockSize) {
    const auto block_address = address + static_cast<uint32_t>(offset);
    const int read = ReadMemory(block_address, into.data() + offset, kBlockSize);
    if (read < 0) {
      Print("error reading %d %d\n", static_cast<int>((block_address - kFlashBase) / kBlockSize),
            read);
      return read;
    }
    ProgressAdvance(static_cast<int>((offset + kBlockSize) / kBlockSize));
  }
  return 0;
}

int ReadFlash() {
  int failed = 0;
  for (int i = 0; i < kDumpReads; ++i) {
    const uint32_t address = kFlashBase + static_cast<uint32_t>(i * kDumpReadLength);
    const int result = ReadMemory(address, rcvData.data(), kDumpReadLength);
    if (result < 0) {
      Print("error reading %d %d\n", i, result);
      ++failed;
      continue;
    }
    for (std::size_t line = 0; line < 2; ++line) {
      const uint8_t* b = rcvData.data() + line * 8;
      Print("commands: %x, %x, %x, %x, %x, %x, %x, %x\n", static_cast<unsigned>(b[0]),
            static_cast<unsigned>(b[1]), static_cast<unsigned>(b[2]), static_cast<unsigned>(b[3]),
            static_cast<unsigned>(b[4]), static_cast<unsigned>(b[5]), static_cast<unsigned>(b[6]),
            static_cast<unsigned>(b[7]));
    }
  }
  return failed;
}
