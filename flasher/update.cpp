// The update: the image against the chip, --if-different's comparison,
// --backup of the pages it will erase, the programming plan, and the new
// firmware's answer; after a failure, what the owner can do, with the old
// firmware started again where nothing was erased.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "bootloader.h"
#include "exit_codes.h"
#include "firmware_start.h"
#include "flash_copy.h"
#include "image_file.h"
#include "output_file.h"
#include "print.h"
#include "programming.h"
#include "run.h"
#include "verify.h"

namespace {

// Before the first erase, on a chip that does not start its bootloader by
// itself from an erased flash (or one not known to).
void WarnToKeepPower(const ChipFacts& chip) {
  if (chip.part != nullptr && chip.part->empty_check) {
    return;
  }
  PrintHint("keep the board powered until the update has ended: from the first erase until the "
            "new firmware is complete, this chip (%s) starts nothing by itself, and after a power "
            "cut only BOOT0 brings it back",
            chip.part != nullptr ? chip.part->name : "not known to start its bootloader from "
                                                     "an erased flash");
}

// The hint that the same command finishes the update, where a rerun can:
// the bootloader stays reachable while the board keeps power, and after a
// power cut too on a chip with the empty check.
void HintRerun(const ChipFacts& chip) {
  if (chip.part != nullptr && chip.part->empty_check) {
    PrintHint("the board now waits in its bootloader: running the same command again finishes "
              "the update");
    return;
  }
  PrintHint("the board now waits in its bootloader: keep it powered and run the same command "
            "again, which finishes the update; after a power cut it starts nothing, and only "
            "BOOT0 brings it back (flasher(1), BOOT0)");
}

// The erase of page 0 went unanswered: whether it erased anything is
// unknown, and nothing more may be sent to find out.
void HintPageZeroUnknown(const ChipFacts& chip) {
  if (chip.part != nullptr && chip.part->empty_check) {
    PrintHint("the erase of page 0 did not answer, so nothing more was sent: whether the old "
              "firmware was erased is unknown. The board now waits in its bootloader: running "
              "the same command again finishes the update");
    return;
  }
  PrintHint("the erase of page 0 did not answer, so nothing more was sent: whether the old "
            "firmware was erased is unknown. The board now waits in its bootloader: keep it "
            "powered and run the same command again, which finishes the update; after a power "
            "cut it may start nothing, and then only BOOT0 brings it back (flasher(1), BOOT0)");
}

// A failure before anything was (knowingly) erased: what flash holds decides
// whether the old firmware can start again.
void RestartOldFirmware(FlasherRun& run, int status) {
  switch (StartFirmwareIfItStarts(run)) {
    case Restart::kAnswers:
      PrintHint("nothing was erased: the old firmware was started again");
      return;
    case Restart::kInterrupted:
      PrintHint("nothing was erased: the old firmware was started again; interrupted before it "
                "answered");
      return;
    case Restart::kNotAsked:
      if (status == kExitErasePageZero) {
        HintPageZeroUnknown(run.chip);
        return;
      }
      PrintHint("nothing was erased, but the bootloader did not answer its last command, so "
                "nothing more was sent to it: power-cycle the board to start the firmware that "
                "flash holds");
      return;
    case Restart::kSilent:
      PrintHint("nothing was erased; the old firmware was started again but does not answer at "
                "0x%02x: power-cycle the board",
                static_cast<unsigned>(run.app_address));
      return;
    case Restart::kGoRefused:
      PrintHint("nothing was erased, but the bootloader did not start the old firmware: "
                "power-cycle the board to start it");
      return;
    case Restart::kReadProtected:
      PrintHint("the chip's flash is read-protected: its bootloader refuses to erase, write or "
                "read it, so every update is refused until Readout Unprotect, which erases the "
                "whole flash, the old firmware with it. Nothing was erased: power-cycle the board "
                "to start the old firmware");
      return;
    case Restart::kNoFirmware:
    case Restart::kUnreadable:
      HintRerun(run.chip);
      return;
  }
}

// Says what the owner can do after a failed step, and starts the old
// firmware again where nothing was erased (the erase of page 0 itself may
// have failed before it erased anything: flash, read back, tells).
void AfterFailure(FlasherRun& run, int status, bool erase_started) {
  const bool interrupted = destroy_flag != 0;
  if (interrupted && !erase_started) {
    // The channel is closed: the firmware cannot be started from here, but
    // flash is as it was, and the board boots it.
    PrintHint("interrupted before anything was erased: flash is as it was before this run. The "
              "board waits in its bootloader: power-cycle it to start its firmware, or run the "
              "same command again to update it");
  } else if (!interrupted && (!erase_started || status == kExitErasePageZero)) {
    RestartOldFirmware(run, status);
  } else if (interrupted || status != kExitFirmwareSilent) {
    HintRerun(run.chip);
  }
}

// After Go: the run ends well only when the new firmware answers.
int AwaitNewFirmware(FlasherRun& run) {
  if (run.wait_started_ms == 0) {
    return kExitSuccess;
  }
  const int64_t took_ms = AwaitFirmwareAnswer(run);
  if (took_ms >= 0) {
    PrintHint("the new firmware answers at 0x%02x, %lld ms after it was started",
              static_cast<unsigned>(run.app_address), static_cast<long long>(took_ms));
    return kExitSuccess;
  }
  if (destroy_flag != 0) {
    PrintHint("interrupted while waiting for the new firmware to answer: it was written, "
              "verified and started");
    return kExitSuccess;
  }
  PrintLine("New firmware does not answer");
  PrintHint("the new firmware was written, verified and started, but nothing answers at 0x%02x "
            "after %u ms: power-cycle the board; if it still does not answer, this image does not "
            "run on this board: raise BOOT0, power-cycle and flash a firmware that runs (flasher(1), "
            "BOOT0)",
            static_cast<unsigned>(run.app_address), static_cast<unsigned>(run.wait_started_ms));
  return kExitFirmwareSilent;
}

// --if-different found the image in flash (`flash`, as the comparison read
// it): nothing is erased or written; the firmware is started again and must
// answer.
int KeepUnchanged(FlasherRun& run, std::span<const uint8_t> flash) {
  PrintLine("flash holds the image: nothing to update");
  run.result = "unchanged";
  switch (StartFirmwareIfItStarts(run, flash)) {
    case Restart::kAnswers:
      return kExitSuccess;
    case Restart::kInterrupted:
      PrintHint("interrupted while waiting for the firmware to answer: flash holds the image, "
                "and it was started");
      return kExitSuccess;
    case Restart::kSilent:
      PrintLine("New firmware does not answer");
      PrintHint("flash holds the image, but nothing answers at 0x%02x after it was started: "
                "power-cycle the board",
                static_cast<unsigned>(run.app_address));
      return kExitFirmwareSilent;
    case Restart::kGoRefused:
      Print("Cannot execute code %d\n", run.go_result);
      PrintHint("flash holds the image, but the bootloader did not start it: power-cycle the "
                "board");
      return kExitGo;
    case Restart::kNoFirmware:
    case Restart::kReadProtected:
    case Restart::kUnreadable:
    case Restart::kNotAsked:
      break;
  }
  // Read a moment ago, the flash's start cannot be read back now.
  PrintHint("flash holds the image, but its start could not be read back to start it: "
            "power-cycle the board");
  return kExitReadingBack;
}

// The backup could not be taken: the update stops before any erase. After
// an interrupt, what follows the failure says why.
int BackupFailed(const char* why) {
  PrintLine("Backup failed");
  if (destroy_flag == 0) {
    PrintHint("%s; nothing was erased", why);
  }
  return kExitBackup;
}

// Flash holds no firmware to back up (the erased start of an update that
// was cut off, most often): a file that holds an earlier backup is kept, so
// the rerun that finishes the update keeps the old firmware's backup.
void KeepPreviousBackup(FlasherRun& run, FlashStart start) {
  const char* path = run.line.backup_path;
  const char* why = start == FlashStart::kErased ? "its start is erased"
                                                  : "its vector table starts no code on this chip";
  if (run.outputs.backup.kind == OutputKind::kFile && run.outputs.backup.existed) {
    PrintHint("flash holds no firmware (%s): nothing to back up; %s is kept", why, path);
    run.backup_saved = path;
    run.backup_result = "kept";
    return;
  }
  PrintHint("flash holds no firmware (%s): nothing to back up, and nothing was written to %s",
            why, path);
}

// --backup: the pages the update will erase, read before the first erase
// (but for what the comparison of --if-different read already: `compared`)
// and saved when they hold a firmware.
int SaveBackup(FlasherRun& run, std::span<const uint8_t> compared) {
  const char* path = run.line.backup_path;
  const auto length = static_cast<uint32_t>(ErasePageCount(static_cast<int32_t>(run.image.size()))) *
                      static_cast<uint32_t>(kErasePageSize);
  std::span<const uint8_t> flash;
  if (ReadFlashCopy(length, &flash, compared) != kExitSuccess) {
    return BackupFailed("the flash could not be read for the backup");
  }
  // The check of what boots on this chip, on the bytes just read.
  const FlashStart start = ReadFlashStart(run.chip, flash);
  if (start == FlashStart::kErased || start == FlashStart::kCannotStart) {
    KeepPreviousBackup(run, start);
    return kExitSuccess;
  }
  if (start != FlashStart::kStartsCode) {
    return BackupFailed("the flash could not be read for the backup");
  }
  int64_t previous_size = 0;
  const PreviousContent previous = CompareWithPrevious(run.outputs.backup, flash, &previous_size);
  if (const int error = WriteOutput(run.outputs.backup, flash); error != 0) {
    std::array<char, 512> why{};
    return BackupFailed(FormatText(why, "%s: %s", path, strerror(error)));
  }
  Print("backup of %u bytes saved to %s\n", static_cast<unsigned>(length), path);
  if (previous == PreviousContent::kOther) {
    PrintHint("%s held something else before (%lld bytes), which this backup replaced", path,
              static_cast<long long>(previous_size));
  }
  run.backup_saved = path;
  run.backup_result = "saved";
  return kExitSuccess;
}

// --size: the chip's flash, for a chip whose register could not be read
// (at most its part's largest).
void TakeFlashSizeGiven(FlasherRun& run) {
  ChipFacts& chip = run.chip;
  if (chip.part == nullptr || chip.flash_size_read || run.line.read_size <= 0) {
    return;
  }
  chip.flash_size = static_cast<int32_t>(
      std::min<int64_t>(run.line.read_size, static_cast<int64_t>(chip.part->largest_flash)));
  chip.flash_size_given = true;
}

}  // namespace

int RunUpdateJob(FlasherRun& run) {
  TakeFlashSizeGiven(run);
  int status = CheckImageFitsChip(run.image_path, run.image, run.chip);
  // What the comparison read, which the backup does not read again.
  std::span<const uint8_t> compared;
  // A read-protected chip cannot be compared: --if-different then goes the
  // update's way, whose refused erase says what read protection costs.
  if (status == kExitSuccess && run.line.job == Job::kIfDifferent && !run.chip.reads_refused) {
    FlashDifference difference;
    status = CompareFlashWithImage(run.image, &difference, &compared);
    if (status == kExitSuccess && difference.address < 0) {
      return KeepUnchanged(run, compared);
    }
    if (status == kExitSuccess) {
      PrintComparison(difference);
    }
  }
  if (status == kExitSuccess && run.line.backup_path != nullptr) {
    status = SaveBackup(run, compared);
  }
  bool erase_started = false;
  if (status == kExitSuccess) {
    WarnToKeepPower(run.chip);
    erase_started = true;
    status = RunProgrammingPlan(run.image);
    if (status == kExitSuccess) {
      status = AwaitNewFirmware(run);
      if (status == kExitSuccess) {
        run.result = "updated";
      }
      return status;
    }
  }
  AfterFailure(run, status, erase_started);
  return status;
}
