#include "report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "exit_codes.h"

namespace {

// Keys in the order they are set, which is the schema's order in flasher(1).
using Json = nlohmann::ordered_json;

struct Step {
  int status;
  const char* name;
  const char* description;
};

constexpr std::array kSteps{
    Step{kExitOpeningChannels, "open_channels",
         "An I2C channel could not be opened, locked or bound; nothing was sent to the board."},
    Step{kExitOpeningImage, "image",
         "The image file could not be used, or it does not fit the chip."},
    Step{kExitGet, "get", "The bootloader did not answer Get; flash is unchanged."},
    Step{kExitErasePageZero, "erase_page_0", "Erasing flash page 0 failed."},
    Step{kExitEraseBatch, "erase_batch",
         "Erasing a batch of flash pages failed; page 0 is erased."},
    Step{kExitReadingImage, "read_image",
         "The image file could not be read whole; nothing was sent to the board."},
    Step{kExitWritingBlock, "write_block", "Writing a block to flash failed."},
    Step{kExitReadingBack, "read_back", "Reading a block of flash failed."},
    Step{kExitVerify, "verify_block", "A block read back differs from the image just written."},
    Step{kExitGo, "go", "The bootloader did not accept the start of the firmware."},
    Step{kExitFlashDiffers, "compare", "The flash differs from the image."},
    Step{kExitFirmwareSilent, "firmware_start",
         "The started firmware does not answer at its address."},
    Step{kExitBackup, "backup", "The backup could not be read or saved; nothing was erased."},
};

// Steps that end with the status of another and that the report names
// apart: a command line refused before the bus is opened, an output that
// cannot be written (refused before the bus too), a --read of more flash
// than the chip has, a chip that did not answer while it was identified,
// and a --read whose flash was read but whose file could not be written.
constexpr std::array kStepsNamedApart{
    Step{kExitOpeningChannels, "usage",
         "The command line was refused; nothing was sent to the board."},
    Step{kExitOpeningChannels, "output",
         "A file to write (--read, --backup, --report) cannot be written; nothing was sent to "
         "the board."},
    Step{kExitOpeningImage, "size",
         "--read --size names more flash than the chip has; nothing was read."},
    Step{kExitGet, "identify",
         "The bootloader did not answer while the chip was identified (Get ID, its flash "
         "size); nothing more was sent to it, and flash is unchanged."},
    Step{kExitReadingBack, "save_file", "The flash was read, but the file could not be written."},
};

const Step* StepOfStatus(int status) {
  const auto* found = std::find_if(kSteps.begin(), kSteps.end(),
                                   [status](const Step& step) { return step.status == status; });
  return found == kSteps.end() ? nullptr : found;
}

const char* DescriptionOfStep(const char* name) {
  for (const Step& step : kStepsNamedApart) {
    if (strcmp(name, step.name) == 0) {
      return step.description;
    }
  }
  const auto* found = std::find_if(kSteps.begin(), kSteps.end(), [name](const Step& step) {
    return strcmp(step.name, name) == 0;
  });
  return found == kSteps.end() ? nullptr : found->description;
}

Json Text(const char* text) { return text == nullptr ? Json(nullptr) : Json(text); }

Json Number(int64_t value) { return value < 0 ? Json(nullptr) : Json(value); }

Json Flag(int value) { return value < 0 ? Json(nullptr) : Json(value != 0); }

Json Commands(std::span<const uint8_t> codes) {
  return codes.empty() ? Json(nullptr) : Json(codes);
}

// Paths are bytes, not necessarily UTF-8: an invalid sequence is written as
// U+FFFD rather than ending the dump with an exception.
std::string ReportText(const RunReport& report) {
  const char* step = report.step != nullptr ? report.step : StepName(report.status);
  Json json;
  json["flasher_version"] = FLASHER_VERSION;
  json["mode"] = Text(report.mode);
  json["result"] = Text(report.result);
  json["status"] = report.status;
  json["step"] = Text(step);
  json["step_description"] = Text(step != nullptr ? DescriptionOfStep(step) : nullptr);
  json["interrupted"] = report.interrupted;
  json["firmware_answers"] = Flag(report.firmware_answers);
  json["entry_request_taken"] = Flag(report.entry_request_taken);
  json["device"] = Text(report.device);
  json["address"] = Number(report.address);
  json["image"] = Text(report.image);
  json["image_size"] = Number(report.image_size);
  json["bootloader_version"] = Number(report.bootloader_version);
  json["commands"] = Commands(report.commands);
  json["product_id"] = Number(report.product_id);
  json["part"] = Text(report.part);
  json["flash_size"] = Number(report.flash_size);
  json["read_protected"] = Flag(report.read_protected);
  json["backup"] = Text(report.backup);
  json["backup_result"] = Text(report.backup_result);
  json["read_file"] = Text(report.read_file);
  json["difference_address"] = Number(report.difference_address);
  json["flash_byte"] = Number(report.flash_byte);
  json["image_byte"] = Number(report.image_byte);
  json["seconds"] = std::round(report.seconds * 1000.0) / 1000.0;  // milliseconds
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
}

}  // namespace

const char* StepName(int status) {
  const Step* step = StepOfStatus(status);
  return step == nullptr ? nullptr : step->name;
}

const char* StepDescription(int status) {
  const Step* step = StepOfStatus(status);
  return step == nullptr ? nullptr : step->description;
}

// The JSON library reports its failures (no memory, a misuse) with
// exceptions; the flasher handles none, so none may leave here: each becomes
// an errno.
int WriteReport(const OutputFile& output, const RunReport& report) {
  try {
    const std::string text = ReportText(report);
    return WriteOutput(output,
                       std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (...) {
    return EINVAL;
  }
}
