// The flasher's entry: one update run, from the command line to the exit
// status, and the interrupt handler.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bootloader.h"
#include "exit_codes.h"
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

void CloseAppChannel() {
  if (appI2CFd >= 0) {
    close(appI2CFd);
    appI2CFd = -1;
  }
}

// What one run holds until its clean-up.
struct UpdateRun {
  std::FILE* image = nullptr;
  int32_t image_size = 0;
};

// Asks the running firmware to restart into the system bootloader, in the
// new firmware's form and then in the old one's. A firmware that does not
// answer (absent, or already in its bootloader) does not stop the run.
void SendEntryRequest() {
  static constexpr std::array<uint8_t, 3> kEntryRequest{0xFE, 0x01, 0xFE};
  PrintLine("Starting bootloader ");
  [[maybe_unused]] const ssize_t new_form = write(appI2CFd, kEntryRequest.data(), 3);
  Pause(kEntryRequestPauseUs);
  PrintLine("Starting bootloader old firmware");
  [[maybe_unused]] const ssize_t old_form = write(appI2CFd, kEntryRequest.data(), 2);
  Pause(kEntryRequestPauseUs);
}

// Runs Get and prints what the bootloader reports. Returns 0 or kExitGet.
int ExchangeGet() {
  PrintLine("Sending get command ");
  static_cast<void>(SendGetCmd());
  Pause(kGetReplyPauseUs);
  const int result = Receive(rcvData.data());
  if (result < 0) {
    Print("error receiving data %d\n", result);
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

int RunUpdate(UpdateRun& run, int argc, char* argv[]) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "flasher";
  uint8_t app_address = kDefaultAppAddress;
  const char* image_path = kDefaultImagePath;

  if (signal(SIGINT, app_terminate_handler) == SIG_ERR) {
    PrintLine("\ncan't catch SIGINT");
  }
  if (argc != 3) {
    Print("Usage: %s <address> <input file path>\n", program);
    Print("Example: %s 14 ./Filename.binary\n", program);
  }
  if (argc < 2) {
    Print("attempting to default address %x\n", static_cast<unsigned>(app_address));
  } else {
    // Hexadecimal with or without 0x; only the low 8 bits are kept.
    app_address = static_cast<uint8_t>(std::strtol(argv[1], nullptr, 16));
    Print("using address %x\n", static_cast<unsigned>(app_address));
  }

  // Both opens are made even when the first one fails. OpenI2C keeps the
  // descriptor in sysBootloaderFd itself; storing it again here could bring
  // back a descriptor that the interrupt handler has closed in between.
  const int bootloader_fd = OpenI2C(kI2cBusPath);
  appI2CFd = OpenAppI2C(kI2cBusPath, app_address);
  if (bootloader_fd < 0 || appI2CFd < 0) {
    PrintLine("Error opening I2C ports, aborting");
    CloseAppChannel();
    ClosePort();
    return kExitOpeningChannels;
  }

  if (argc < 3) {
    Print("Using default input file path %s\n", kDefaultImagePath);
  } else {
    image_path = argv[2];
    Print("Input file %s\n", image_path);
  }
  run.image = OpenImageFile(image_path, &run.image_size);
  if (run.image == nullptr) {
    return kExitOpeningImage;
  }

  SendEntryRequest();
  const int get_status = ExchangeGet();
  if (get_status != kExitSuccess) {
    return get_status;
  }
  return RunProgrammingPlan(run.image, run.image_size);
}

// Releases what the run holds, each exactly once.
void CleanUp(UpdateRun& run) {
  if (run.image != nullptr) {
    CloseImageFile(run.image);
    run.image = nullptr;
  }
  CloseI2C();
  CloseAppChannel();
}

}  // namespace

// SIGINT: closes the bootloader channel (marking it closed), so that the run
// fails at its next exchange and ends through that step's failure path and
// clean-up. Only async-signal-safe calls.
void app_terminate_handler(int signum) {
  if (signum != SIGINT) {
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
  TightenTimerSlack();
  UpdateRun run;
  const int status = RunUpdate(run, argc, argv);
  CleanUp(run);
  return status;
}
