// The flasher's entry: one update run, from the command line to the exit
// status, and the interrupt handler.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "bootloader.h"
#include "chip.h"
#include "command_line.h"
#include "exit_codes.h"
#include "firmware_start.h"
#include "image_file.h"
#include "pause.h"
#include "print.h"
#include "programming.h"

void app_terminate_handler(int signum);

namespace {

constexpr uint8_t kDefaultAppAddress = 0x15;
constexpr const char* kDefaultImagePath = "Brimvex.elf.binary";
constexpr uint32_t kEntryRequestPauseUs = 10000;
constexpr uint32_t kGetReplyPauseUs = 10000;
constexpr uint32_t kHandlerPauseUs = 100;
constexpr const char* kVersion = FLASHER_VERSION;

// Descriptors 0, 1 and 2 that the process was started without are opened on
// /dev/null, so that neither a bus channel nor the image can take one of
// those numbers (every log line would then go out on the bus). Returns false
// when that cannot be done.
bool OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // The lowest free number: this one, since those below it are open.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd != fd) {
      if (null_fd >= 0) {
        close(null_fd);
      }
      return false;
    }
  }
  return true;
}

bool IgnoredAtStart(int signum) {
  struct sigaction current {};
  return sigaction(signum, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The interrupt handler for SIGINT and SIGTERM, unless the caller had them
// ignored (a background job, nohup): then they stay ignored. A closed
// terminal (SIGHUP) or a reader of the log that went away (SIGPIPE) must not
// end the run in the middle of a command: the update goes on, only its log
// is lost.
void InstallSignalHandlers() {
  if (!IgnoredAtStart(SIGINT) && signal(SIGINT, app_terminate_handler) == SIG_ERR) {
    PrintLine("\ncan't catch SIGINT");
  }
  if (!IgnoredAtStart(SIGTERM)) {
    static_cast<void>(signal(SIGTERM, app_terminate_handler));
  }
  static_cast<void>(signal(SIGHUP, SIG_IGN));
  static_cast<void>(signal(SIGPIPE, SIG_IGN));
}

void PrintUsage(const char* program) {
  Print("Usage: %s <address> <input file path>\n", program);
  Print("Example: %s 14 ./Filename.binary\n", program);
}

void CloseAppChannel() {
  if (appI2CFd >= 0) {
    close(appI2CFd);
    appI2CFd = -1;
  }
}

// What one run holds and learns.
struct UpdateRun {
  CommandLine line;
  uint8_t app_address = kDefaultAppAddress;
  const char* device = kI2cBusPath;
  uint32_t wait_started_ms = kDefaultFirmwareWaitMs;
  std::span<const uint8_t> image;
  ChipFacts chip;
};

// Takes the address from the command line. Refuses, before the bus is
// opened, a text that is no whole hexadecimal number and an address that
// I2C reserves (0x00 is the general call, which every device on the bus
// would take as its own entry request). Returns 0 or kExitOpeningChannels.
int TakeAddress(UpdateRun& run) {
  const char* text = run.line.address_text;
  if (text == nullptr) {
    Print("attempting to default address %x\n", static_cast<unsigned>(run.app_address));
    return kExitSuccess;
  }
  // The usage lines once, also when they were due anyway.
  const bool usage_printed = run.line.positional_count != 2;
  if (!IsWholeHexNumber(text)) {
    if (!usage_printed) {
      PrintUsage(run.line.program);
    }
    PrintHint("\"%s\" is not an address: give the firmware's address in hexadecimal (for "
              "example 15) before the image file",
              text);
    return kExitOpeningChannels;
  }
  run.app_address = ParseAppAddress(text);
  if (IsReservedI2cAddress(run.app_address)) {
    if (!usage_printed) {
      PrintUsage(run.line.program);
    }
    PrintHint("\"%s\" names address 0x%02x, which I2C reserves (0x00-0x07 and 0x78-0x7f "
              "belong to no device): give the firmware's address in hexadecimal, for "
              "example 15",
              text, static_cast<unsigned>(run.app_address));
    return kExitOpeningChannels;
  }
  Print("using address %x\n", static_cast<unsigned>(run.app_address));
  return kExitSuccess;
}

// One write of the entry request, unless an interrupt came first: the
// signals are held back from the test to the write, so that an interrupt
// either stops the write or comes after it.
void WriteEntryRequestUnlessInterrupted(std::span<const uint8_t> bytes) {
  sigset_t interrupt;
  sigset_t previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigaddset(&interrupt, SIGTERM);
  sigprocmask(SIG_BLOCK, &interrupt, &previous);
  if (destroy_flag == 0) {
    [[maybe_unused]] const ssize_t written = write(appI2CFd, bytes.data(), bytes.size());
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Asks the running firmware to restart into the system bootloader, in the
// new firmware's form and then in the old one's. A firmware that does not
// answer (absent, or already in its bootloader) does not stop the run. After
// an interrupt nothing more is sent: the firmware keeps running.
void SendEntryRequest() {
  static constexpr std::array<uint8_t, 3> kEntryRequest{0xFE, 0x01, 0xFE};
  if (destroy_flag != 0) {
    return;
  }
  PrintLine("Starting bootloader ");
  WriteEntryRequestUnlessInterrupted(kEntryRequest);
  Pause(kEntryRequestPauseUs);
  if (destroy_flag != 0) {
    return;
  }
  PrintLine("Starting bootloader old firmware");
  WriteEntryRequestUnlessInterrupted(std::span(kEntryRequest).first(2));
  Pause(kEntryRequestPauseUs);
}

// The bus number i2cdetect takes for the device: N of /dev/i2c-N, else the
// device path itself.
const char* BusNumber(const char* device) {
  constexpr const char* kPrefix = "/dev/i2c-";
  const std::size_t prefix_length = strlen(kPrefix);
  return strncmp(device, kPrefix, prefix_length) == 0 && device[prefix_length] != '\0'
             ? device + prefix_length
             : device;
}

// Runs Get and prints what the bootloader reports. Returns 0 or kExitGet.
int ExchangeGet(const UpdateRun& run, bool entry_request_sent) {
  PrintLine("Sending get command ");
  static_cast<void>(SendGetCmd());
  Pause(kGetReplyPauseUs);
  const int result = Receive(rcvData.data());
  if (result < 0) {
    Print("error receiving data %d\n", result);
    if (!entry_request_sent) {
      PrintHint("interrupted before the entry request: nothing was sent to the board, and its "
                "firmware runs as before");
    } else if (result == -1 && destroy_flag == 0) {
      // Unanswered, and not because an interrupt closed the channel.
      PrintHint("the bootloader did not answer: the firmware did not take the entry request at "
                "0x%02x. Check the address with i2cdetect -y %s, stop the board's own service, "
                "or the board may be running without firmware",
                static_cast<unsigned>(run.app_address), BusNumber(run.device));
    }
    return kExitGet;
  }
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

// What the owner should know of the chip before its flash is touched.
void ReportChip(const ChipFacts& chip) {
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

// The image against the chip, before anything is erased. Returns 0 or
// kExitOpeningImage.
int CheckImageAgainstChip(const UpdateRun& run, const char* image_path) {
  if (run.chip.part == nullptr) {
    return kExitSuccess;
  }
  const char* why = WhyImageDoesNotFitChip(run.image, *run.chip.part, run.chip.flash_size);
  if (why == nullptr) {
    return kExitSuccess;
  }
  PrintLine("Unable to open input file!");
  Print("%s: %s\n", image_path, why);
  return kExitOpeningImage;
}

// After Go: the run ends well only when the new firmware answers.
int AwaitNewFirmware(const UpdateRun& run) {
  if (run.wait_started_ms == 0) {
    return kExitSuccess;
  }
  const int64_t took_ms = WaitForFirmware(run.app_address, run.wait_started_ms);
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

// A failure before anything was (knowingly) erased: what flash holds decides
// whether the old firmware can start again.
void RestartOldFirmware(const UpdateRun& run) {
  switch (ReadFlashStart(run.chip)) {
    case FlashStart::kStartsCode:
      if (GoCommand(kFlashBase) < 0) {
        PrintHint("nothing was erased, but the bootloader did not start the old firmware: "
                  "power-cycle the board to start it");
        return;
      }
      if (run.wait_started_ms > 0 && WaitForFirmware(run.app_address, run.wait_started_ms) < 0) {
        PrintHint("nothing was erased; the old firmware was started again but does not answer at "
                  "0x%02x: power-cycle the board",
                  static_cast<unsigned>(run.app_address));
        return;
      }
      PrintHint("nothing was erased: the old firmware was started again");
      return;
    case FlashStart::kReadsRefused:
      PrintHint("the chip's flash is read-protected: its bootloader refuses to erase, write or "
                "read it, so every update is refused until Readout Unprotect, which erases the "
                "whole flash, the old firmware with it. Nothing was erased: power-cycle the board "
                "to start the old firmware");
      return;
    case FlashStart::kErased:
    case FlashStart::kCannotStart:
    case FlashStart::kUnreadable:
      HintRerun(run.chip);
      return;
  }
}

// Says what the owner can do after a failed step, and starts the old
// firmware again where nothing was erased.
void AfterFailure(const UpdateRun& run, int status) {
  if (destroy_flag != 0) {
    HintRerun(run.chip);
    return;
  }
  switch (status) {
    case kExitOpeningImage:
    case kExitErasePageZero:
      RestartOldFirmware(run);
      return;
    case kExitEraseBatch:
    case kExitWritingBlock:
    case kExitReadingBack:
    case kExitVerify:
    case kExitGo:
      HintRerun(run.chip);
      return;
    default:
      return;
  }
}

// From the first erase to the new firmware's answer. Returns the exit status.
int ProgramTheChip(UpdateRun& run, const char* image_path) {
  run.chip = IdentifyChip();
  ReportChip(run.chip);
  int status = CheckImageAgainstChip(run, image_path);
  if (status == kExitSuccess) {
    WarnToKeepPower(run.chip);
    status = RunProgrammingPlan(run.image);
    if (status == kExitSuccess) {
      return AwaitNewFirmware(run);
    }
  }
  AfterFailure(run, status);
  return status;
}

int RunUpdate(UpdateRun& run) {
  InstallSignalHandlers();
  if (run.line.positional_count != 2) {
    PrintUsage(run.line.program);
  }
  if (const int refused = TakeAddress(run); refused != kExitSuccess) {
    return refused;
  }

  // Both opens are made even when the first one fails. OpenI2C keeps the
  // descriptor in sysBootloaderFd itself; storing it again here could bring
  // back a descriptor that the interrupt handler has closed in between.
  const int bootloader_fd = OpenI2C(run.device);
  appI2CFd = OpenAppI2C(run.device, run.app_address);
  if (bootloader_fd < 0 || appI2CFd < 0) {
    PrintLine("Error opening I2C ports, aborting");
    CloseAppChannel();
    ClosePort();
    return kExitOpeningChannels;
  }

  const char* image_path = kDefaultImagePath;
  if (run.line.image_path == nullptr) {
    Print("Using default input file path %s\n", kDefaultImagePath);
  } else {
    image_path = run.line.image_path;
    Print("Input file %s\n", image_path);
  }
  if (const int refused = LoadImageFile(image_path, &run.image); refused != kExitSuccess) {
    return refused;
  }

  const bool entry_request_sent = destroy_flag == 0;
  SendEntryRequest();
  if (const int failed = ExchangeGet(run, entry_request_sent); failed != kExitSuccess) {
    return failed;
  }
  return ProgramTheChip(run, image_path);
}

// Releases what the run holds, each exactly once.
void CleanUp() {
  CloseI2C();
  CloseAppChannel();
}

}  // namespace

// SIGINT and SIGTERM: closes the bootloader channel (marking it closed), so
// that the run fails at its next exchange and ends through that step's
// failure path and clean-up. Only async-signal-safe calls.
void app_terminate_handler(int signum) {
  if (signum != SIGINT && signum != SIGTERM) {
    return;
  }
  const int saved_errno = errno;
  ClosePort();
  destroy_flag = 1;
  Pause(kHandlerPauseUs);
  PrintFromSignalHandler("Server stopped\n");
  errno = saved_errno;
}

int main(int argc, char* argv[]) {
  // Before anything else: nothing may be opened while 0, 1 or 2 is free.
  if (!OpenStandardDescriptors()) {
    return kExitOpeningChannels;
  }
  UpdateRun run;
  if (!ParseCommandLine(argc, argv, &run.line)) {
    PrintUsage(run.line.program);
    return kExitOpeningChannels;
  }
  // Asked for help or the version: nothing else is done.
  if (run.line.help) {
    PrintUsage(run.line.program);
    return kExitSuccess;
  }
  if (run.line.version) {
    Print("flasher %s\n", kVersion);
    return kExitSuccess;
  }
  if (run.line.device != nullptr) {
    run.device = run.line.device;
  }
  if (run.line.wait_started_ms >= 0) {
    run.wait_started_ms = static_cast<uint32_t>(run.line.wait_started_ms);
  }
  TightenTimerSlack();
  const int status = RunUpdate(run);
  CleanUp();
  return status;
}
