// The road of every job to the system bootloader: the address, the two
// channels, the image (read once, before anything is sent), the entry
// request, Get, and which chip answered.
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>

#include "bootloader.h"
#include "exit_codes.h"
#include "image_file.h"
#include "pause.h"
#include "print.h"
#include "run.h"

namespace {

constexpr uint32_t kEntryRequestPauseUs = 10000;
constexpr uint32_t kGetReplyPauseUs = 10000;
constexpr const char* kNothingSent =
    "interrupted before the entry request: nothing was sent to the board, and its firmware runs "
    "as before";
// Before Get is sent again after a refusal: the pause of Get's polled wait.
constexpr uint32_t kGetAgainPauseUs = kGetWaitPauseUs;

// Takes the address from the command line. Refuses, before the bus is
// opened, a text that is no whole hexadecimal number, a number above 0x7f
// (no 7-bit address: some of its bits would name another device), and an
// address that I2C reserves (0x00 is the general call, which every device
// on the bus would take as its own entry request). Returns 0 or
// kExitOpeningChannels.
int TakeAddress(FlasherRun& run, bool usage_printed) {
  const char* text = run.line.address_text;
  if (text == nullptr) {
    Print("attempting to default address %x\n", static_cast<unsigned>(run.app_address));
    return kExitSuccess;
  }
  const bool whole = IsWholeHexNumber(text);
  const int address = whole ? ParseAppAddress(text) : kNotASevenBitAddress;
  if (whole && address != kNotASevenBitAddress &&
      !IsReservedI2cAddress(static_cast<uint8_t>(address))) {
    run.app_address = static_cast<uint8_t>(address);
    Print("using address %x\n", static_cast<unsigned>(run.app_address));
    return kExitSuccess;
  }
  run.address_refused = true;
  run.failed_step = "usage";
  if (!usage_printed) {
    PrintUsage(run.line.program);
  }
  if (!whole) {
    PrintHint("\"%s\" is not an address: give the firmware's address in hexadecimal (for "
              "example 15) before the image file",
              text);
  } else if (address == kNotASevenBitAddress) {
    PrintHint("\"%s\" is no 7-bit I2C address (00 to 7f): give the firmware's address in "
              "hexadecimal, for example 15",
              text);
  } else {
    PrintHint("\"%s\" names address 0x%02x, which I2C reserves (0x00-0x07 and 0x78-0x7f "
              "belong to no device): give the firmware's address in hexadecimal, for "
              "example 15",
              text, static_cast<unsigned>(address));
  }
  return kExitOpeningChannels;
}

void CloseAppChannel() {
  if (appI2CFd >= 0) {
    close(appI2CFd);
    appI2CFd = -1;
  }
}

// Both opens are made even when the first one fails. OpenI2C keeps the
// descriptor in sysBootloaderFd itself; storing it again here could bring
// back a descriptor that the interrupt handler has closed in between.
int OpenChannels(const FlasherRun& run) {
  const int bootloader_fd = OpenI2C(run.device, run.bootloader_address);
  appI2CFd = OpenAppI2C(run.device, run.app_address);
  if (bootloader_fd < 0 || appI2CFd < 0) {
    PrintLine("Error opening I2C ports, aborting");
    if (destroy_flag != 0) {
      PrintHint("%s", kNothingSent);
    }
    CloseAppChannel();
    ClosePort();
    return kExitOpeningChannels;
  }
  return kExitSuccess;
}

int LoadImage(FlasherRun& run) {
  if (run.line.image_path == nullptr) {
    Print("Using default input file path %s\n", kDefaultImagePath);
    run.image_path = kDefaultImagePath;
  } else {
    run.image_path = run.line.image_path;
    Print("Input file %s\n", run.image_path);
  }
  return LoadImageFile(run.image_path, &run.image);
}

// One write of the entry request, unless an interrupt came first: the
// signals are held back from the test to the write, so that an interrupt
// either stops the write or comes after it. Returns whether the firmware
// acknowledged it.
bool WriteEntryRequestUnlessInterrupted(std::span<const uint8_t> bytes) {
  const sigset_t previous = HoldInterrupts();
  ssize_t written = -1;
  if (destroy_flag == 0) {
    written = write(appI2CFd, bytes.data(), bytes.size());
  }
  ReleaseInterrupts(previous);
  return written == static_cast<ssize_t>(bytes.size());
}

// Asks the running firmware to restart into the system bootloader, in the
// new firmware's form and then in the old one's. A firmware that does not
// answer (absent, or already in its bootloader) does not stop the run. After
// an interrupt nothing more is sent: the firmware keeps running.
void SendEntryRequest(FlasherRun& run) {
  static constexpr std::array<uint8_t, 3> kEntryRequest{0xFE, 0x01, 0xFE};
  if (destroy_flag != 0) {
    return;
  }
  run.entry_request_sent = true;
  PrintLine("Starting bootloader ");
  run.entry_request_taken = WriteEntryRequestUnlessInterrupted(kEntryRequest);
  Pause(kEntryRequestPauseUs);
  if (destroy_flag != 0) {
    return;
  }
  PrintLine("Starting bootloader old firmware");
  run.entry_request_taken |=
      WriteEntryRequestUnlessInterrupted(std::span(kEntryRequest).first(2));
  Pause(kEntryRequestPauseUs);
}

// Get unanswered, and not because an interrupt closed the channel: either
// the firmware did not restart into its bootloader, or the bootloader
// answers at another address than the one asked (each part has its own).
void HintUnanswered(const FlasherRun& run) {
  const auto app = static_cast<unsigned>(run.app_address);
  const auto bootloader = static_cast<unsigned>(run.bootloader_address);
  if (run.entry_request_taken) {
    PrintHint("the firmware at 0x%02x took the entry request, but no bootloader answered at "
              "0x%02x: this chip's bootloader may answer at another address (3b on STM32F07x, "
              "3e on STM32F04x). i2cdetect -y %s shows it now; give it with "
              "--bootloader-address and run again",
              app, bootloader, BusNumber(run.device));
    return;
  }
  PrintHint("the bootloader did not answer at 0x%02x, and the firmware did not take the entry "
            "request at 0x%02x. Check both with i2cdetect -y %s: the firmware's address (stop "
            "the board's own service if it keeps the firmware busy), or a bootloader already "
            "waiting at another address, which --bootloader-address names; if nothing answers, "
            "the board may be running without firmware",
            bootloader, app, BusNumber(run.device));
}

// One Get: the command frame, the pause, the reply. Returns Receive's result.
int SendGet() {
  PrintLine("Sending get command ");
  static_cast<void>(SendGetCmd());
  Pause(kGetReplyPauseUs);
  return Receive(rcvData.data());
}

// Runs Get and prints what the bootloader reports. A bootloader left between
// the frames of a command (by a run that was cut off) takes Get's frame for
// the one it waits for, refuses it and waits for a command again: a refused
// Get changes nothing on the chip, so it is sent once more before the run
// gives up. Returns 0 or kExitGet.
int ExchangeGet(FlasherRun& run) {
  int result = SendGet();
  if (result == kGetRefused && destroy_flag == 0) {
    PrintHint("the bootloader refused Get (a command of an earlier run left unfinished?): "
              "sending it once more");
    Pause(kGetAgainPauseUs);
    result = SendGet();
  }
  if (result < 0) {
    Print("error receiving data %d\n", result);
    if (result == kGetUnanswered && destroy_flag == 0) {
      HintUnanswered(run);
    }
    return kExitGet;
  }
  run.bootloader_version = rcvData[1];
  // The count byte is one less than the bytes after it: the version, then
  // the command codes (the 13 bytes read hold at most 11 of them).
  const std::size_t codes = std::min<std::size_t>(static_cast<std::size_t>(result), 11);
  run.commands = std::span<const uint8_t>(rcvData).subspan(2, codes);
  Print("data received %d\n", result);
  Print("bootloader version: %x\n", static_cast<unsigned>(rcvData[1]));
  Print("commands: %x, %x, %x, %x, %x, %x, %x, %x, %x, %x\n", static_cast<unsigned>(rcvData[2]),
        static_cast<unsigned>(rcvData[3]), static_cast<unsigned>(rcvData[4]),
        static_cast<unsigned>(rcvData[5]), static_cast<unsigned>(rcvData[6]),
        static_cast<unsigned>(rcvData[7]), static_cast<unsigned>(rcvData[8]),
        static_cast<unsigned>(rcvData[9]), static_cast<unsigned>(rcvData[10]),
        static_cast<unsigned>(rcvData[11]));
  return kExitSuccess;
}

// Interrupted before the entry request: the channel is closed and the
// firmware was asked nothing, so no answer to Get can come. The run ends as
// an unanswered Get ends, without waiting for it.
int EndBeforeEntryRequest() {
  PrintLine("Sending get command ");
  Print("error receiving data %d\n", kGetUnanswered);
  PrintHint("%s", kNothingSent);
  return kExitGet;
}

// What the owner should know of the chip that answered: that it did not
// say which it is, or that its bootloader's documented address is not the
// one it answered at (a board that reaches it at another address, or an
// address in the table that is wrong: either way worth knowing).
void ReportChip(const FlasherRun& run) {
  const ChipFacts& chip = run.chip;
  if (chip.part != nullptr && chip.part->bootloader_address != 0 &&
      chip.part->bootloader_address != run.bootloader_address) {
    PrintHint("this chip (%s, product ID 0x%03x) answered at 0x%02x; ST documents its "
              "bootloader at 0x%02x (AN2606)",
              chip.part->name, static_cast<unsigned>(chip.product_id),
              static_cast<unsigned>(run.bootloader_address),
              static_cast<unsigned>(chip.part->bootloader_address));
  }
  if (chip.product_id < 0) {
    PrintHint("the chip did not give its product ID (Get ID ended with %d): the image is checked "
              "only as any STM32 would take it",
              chip.product_id);
  } else if (chip.part == nullptr) {
    PrintHint("product ID 0x%03x is not one the flasher knows: the image is checked only as any "
              "STM32 would take it, not against this chip's RAM and flash",
              static_cast<unsigned>(chip.product_id));
  }
}

// Get ID or the flash size read went unanswered (not for an interrupt, which
// ends the run at its next exchange): the bootloader may be out of step with
// the run, so nothing more is sent to it (AN4221: a command's answer comes
// before the next command). Nothing was erased.
int EndAfterUnansweredIdentification(FlasherRun& run) {
  Print("error receiving data %d\n", kGetUnanswered);
  run.failed_step = "identify";
  PrintHint("the bootloader did not answer while the chip was identified (Get ID, its flash "
            "size), so nothing more was sent to it: nothing was erased. The board waits in its "
            "bootloader: run the same command again, or power-cycle it to start its firmware");
  return kExitGet;
}

}  // namespace

bool TakesImage(Job job) {
  return job == Job::kUpdate || job == Job::kIfDifferent || job == Job::kVerify;
}

const char* BusNumber(const char* device) {
  constexpr const char* kPrefix = "/dev/i2c-";
  const std::size_t prefix_length = strlen(kPrefix);
  return strncmp(device, kPrefix, prefix_length) == 0 && device[prefix_length] != '\0'
             ? device + prefix_length
             : device;
}

int ReachBootloader(FlasherRun& run) {
  const bool takes_image = TakesImage(run.line.job);
  // The usage lines when the arguments are not the two that the job takes.
  const bool usage_printed =
      takes_image ? run.line.positional_count != 2 : run.line.positional_count > 1;
  if (usage_printed) {
    PrintUsage(run.line.program);
  }
  if (const int refused = TakeAddress(run, usage_printed); refused != kExitSuccess) {
    return refused;
  }
  if (const int failed = OpenChannels(run); failed != kExitSuccess) {
    return failed;
  }
  if (takes_image) {
    if (const int refused = LoadImage(run); refused != kExitSuccess) {
      return refused;
    }
  }
  SendEntryRequest(run);
  if (!run.entry_request_sent) {
    return EndBeforeEntryRequest();
  }
  if (const int failed = ExchangeGet(run); failed != kExitSuccess) {
    return failed;
  }
  run.chip = IdentifyChip();
  run.chip_known = true;
  if (CommandUnanswered() && destroy_flag == 0) {
    return EndAfterUnansweredIdentification(run);
  }
  ReportChip(run);
  return kExitSuccess;
}
