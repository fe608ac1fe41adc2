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

#include "bootloader.h"
#include "command_line.h"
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

// The interrupt handler for SIGINT and SIGTERM. A closed terminal (SIGHUP)
// or a reader of the log that went away (SIGPIPE) must not end the run in
// the middle of a command: the update goes on, only its log is lost.
void InstallSignalHandlers() {
  if (signal(SIGINT, app_terminate_handler) == SIG_ERR) {
    PrintLine("\ncan't catch SIGINT");
  }
  static_cast<void>(signal(SIGTERM, app_terminate_handler));
  static_cast<void>(signal(SIGHUP, SIG_IGN));
  static_cast<void>(signal(SIGPIPE, SIG_IGN));
}

const char* ProgramName(int argc, char* argv[]) {
  return argc > 0 && argv[0] != nullptr ? argv[0] : "flasher";
}

bool FirstArgumentIs(int argc, char* argv[], const char* option) {
  return argc >= 2 && strcmp(argv[1], option) == 0;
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
int ExchangeGet(uint8_t app_address) {
  PrintLine("Sending get command ");
  static_cast<void>(SendGetCmd());
  Pause(kGetReplyPauseUs);
  const int result = Receive(rcvData.data());
  if (result < 0) {
    Print("error receiving data %d\n", result);
    // Unanswered, and not because an interrupt closed the channel.
    if (result == -1 && destroy_flag == 0) {
      PrintHint("the bootloader did not answer: the firmware did not take the entry request at "
                "0x%02x. Check the address with i2cdetect -y 1, stop the board's own service, "
                "or the board may be running without firmware",
                static_cast<unsigned>(app_address));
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

int RunUpdate(UpdateRun& run, int argc, char* argv[]) {
  const char* program = ProgramName(argc, argv);
  uint8_t app_address = kDefaultAppAddress;
  const char* image_path = kDefaultImagePath;

  InstallSignalHandlers();
  if (argc != 3) {
    PrintUsage(program);
  }
  if (argc < 2) {
    Print("attempting to default address %x\n", static_cast<unsigned>(app_address));
  } else {
    app_address = ParseAppAddress(argv[1]);
    // Refused before the bus is opened: 0x00 is the general call, which
    // every device on the bus would take as its own entry request.
    if (IsReservedI2cAddress(app_address)) {
      if (argc == 3) {
        PrintUsage(program);
      }
      PrintHint("\"%s\" names address 0x%02x, which I2C reserves (0x00-0x07 and 0x78-0x7f "
                "belong to no device): give the firmware's address in hexadecimal, for "
                "example 15",
                argv[1], static_cast<unsigned>(app_address));
      return kExitOpeningChannels;
    }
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
  const int get_status = ExchangeGet(app_address);
  if (get_status != kExitSuccess) {
    return get_status;
  }
  const int status = RunProgrammingPlan(run.image, run.image_size);
  // The plan fails only after Get: the bootloader runs, and stays reachable
  // until an update completes (page 0 is erased first and written last), so
  // a second run reaches it and starts over.
  if (status != kExitSuccess) {
    PrintHint("the board now waits in its bootloader: running the same command again finishes "
              "the update");
  }
  return status;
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
  // Asked for help or the version: nothing else is done.
  if (FirstArgumentIs(argc, argv, "-h") || FirstArgumentIs(argc, argv, "--help")) {
    PrintUsage(ProgramName(argc, argv));
    return kExitSuccess;
  }
  if (FirstArgumentIs(argc, argv, "--version")) {
    Print("flasher %s\n", kVersion);
    return kExitSuccess;
  }
  TightenTimerSlack();
  UpdateRun run;
  const int status = RunUpdate(run, argc, argv);
  CleanUp(run);
  return status;
}
