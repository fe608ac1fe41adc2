// vboard-run: starts a program on the virtual board and prints the board's
// state afterwards. The board lives in a directory, so that runs, power
// cycles and inspections can follow each other.
#include <getopt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "board_store.h"
#include "faults.h"
#include "number_text.h"
#include "summary.h"
#include "target_exec.h"

namespace {

constexpr const char* kUsage =
    "Usage: vboard-run [options] [-- program [arguments...]]\n"
    "\n"
    "Runs a program with the virtual board on /dev/i2c-1, then prints the board's state.\n"
    "\n"
    "Board:\n"
    "  --board DIR          the board's directory (default: a temporary one for this call)\n"
    "  --new                put a new board in DIR even if it holds one\n"
    "  --product-id HEX     the part a new board is, by its product ID: 442 (default, the\n"
    "                       board's own: STM32F091xB, bootloader at 41, empty check),\n"
    "                       448 (STM32F070xB/F071xx/F072xx, at 3b, no empty check) or 445\n"
    "                       (STM32F04x/F070x6, at 3e, empty check)\n"
    "  --bootloader-address HEX  a new board's bootloader answers there rather than at its\n"
    "                       part's address\n"
    "  --empty-check on|off a new board's part boots its bootloader at power-on when the\n"
    "                       first word of flash is erased (default: as the part does)\n"
    "  --flash-size BYTES   flash of a new board (default: the part's, 131072 for 442,\n"
    "                       65536 for 448, 32768 for 445)\n"
    "  --app-address HEX    the firmware's I2C address on a new board (default 15)\n"
    "  --old-entry-form     a new board's firmware honours only the old entry request (fe 01)\n"
    "  --in-bootloader      a new board starts in its system bootloader\n"
    "  --boot0 high|low     set the board's BOOT0 pin (kept with the board); high: every\n"
    "                       reset starts the system bootloader, whatever flash holds\n"
    "  --bus-clock HZ       a new board's I2C bus clock (default 100000, fast mode 400000;\n"
    "                       0: transfers take no time)\n"
    "  --clock-stretching   a new board's busy bootloader holds the clock low until it is\n"
    "                       done, rather than not acknowledging its address\n"
    "  --firmware-start-ms N  a new board's firmware answers at its address N ms after the\n"
    "                       reset or Go that starts it (default 50)\n"
    "  --power-cycle        power the board off and on before the run (after --boot0)\n"
    "Run:\n"
    "  --fault LIST         faults of the run, comma-separated (repeatable):\n"
    "%s"
    "  --realtime           sleeps take real time (default: a virtual clock)\n"
    "  --transcript FILE    where the transcript of the run goes (default DIR/transcript.log)\n"
    "  --bus PATH           the device path the board's bus answers at (default /dev/i2c-1)\n"
    "  --all-bytes          the transcript shows every byte of each transfer (default: 16)\n"
    "  --expect IMAGE       check that flash holds IMAGE, padded with 0xff to its last block\n"
    "  --quiet              print no board state\n"
    "\n"
    "Exit status: the program's own (128 + signal when killed); with --expect, 1 when the\n"
    "program reported success but flash does not hold the image.\n";

struct Options {
  std::string board_dir;
  bool new_board = false;
  vboard::BoardConfig config;
  // A new board's part, and what it sets otherwise.
  const vboard::Part* part = &vboard::kBoardsPart;
  std::optional<uint8_t> bootloader_address;
  std::optional<uint32_t> flash_size;
  std::optional<bool> empty_check;
  bool in_bootloader = false;
  std::optional<bool> boot0_high;
  bool power_cycle = false;
  vboard::Faults faults;
  bool realtime = false;
  std::string transcript;
  bool all_bytes = false;
  std::optional<std::string> expect;
  std::string bus;  // the device path the board answers at; empty: /dev/i2c-1
  bool quiet = false;
  std::vector<char*> program;
};

[[noreturn]] void Usage(const char* complaint) {
  if (complaint != nullptr) std::fprintf(stderr, "vboard-run: %s\n", complaint);
  std::fprintf(stderr, kUsage, vboard::Faults::Help());
  std::exit(2);
}

Options ParseOptions(int argc, char* argv[]) {
  enum : int { kBoard = 256, kNew, kProductId, kBootloaderAddress, kEmptyCheck, kFlashSize, kAppAddress, kOldEntry, kInBootloader, kBoot0,
               kBusClock, kClockStretching, kFirmwareStart, kPowerCycle, kFault, kRealtime, kTranscript, kAllBytes,
               kExpect, kQuiet, kBus, kHelp };
  static const option kLong[] = {
      {"board", required_argument, nullptr, kBoard},
      {"new", no_argument, nullptr, kNew},
      {"product-id", required_argument, nullptr, kProductId},
      {"bootloader-address", required_argument, nullptr, kBootloaderAddress},
      {"empty-check", required_argument, nullptr, kEmptyCheck},
      {"flash-size", required_argument, nullptr, kFlashSize},
      {"app-address", required_argument, nullptr, kAppAddress},
      {"old-entry-form", no_argument, nullptr, kOldEntry},
      {"in-bootloader", no_argument, nullptr, kInBootloader},
      {"boot0", required_argument, nullptr, kBoot0},
      {"bus-clock", required_argument, nullptr, kBusClock},
      {"clock-stretching", no_argument, nullptr, kClockStretching},
      {"firmware-start-ms", required_argument, nullptr, kFirmwareStart},
      {"power-cycle", no_argument, nullptr, kPowerCycle},
      {"fault", required_argument, nullptr, kFault},
      {"realtime", no_argument, nullptr, kRealtime},
      {"transcript", required_argument, nullptr, kTranscript},
      {"all-bytes", no_argument, nullptr, kAllBytes},
      {"expect", required_argument, nullptr, kExpect},
      {"quiet", no_argument, nullptr, kQuiet},
      {"bus", required_argument, nullptr, kBus},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0}};
  Options options;
  int choice = 0;
  while ((choice = getopt_long(argc, argv, "+", kLong, nullptr)) != -1) {
    switch (choice) {
      case kBoard: options.board_dir = optarg; break;
      case kNew: options.new_board = true; break;
      case kProductId: {
        uint16_t id = 0;
        options.part = vboard::ParseHex(std::string_view(optarg), &id) ? vboard::FindPart(id) : nullptr;
        if (options.part == nullptr) Usage("--product-id takes 442, 448 or 445");
        break;
      }
      case kBootloaderAddress: {
        uint16_t address = 0;
        if (!vboard::ParseHex(std::string_view(optarg), &address) || address < 0x08 ||
            address > 0x77) {
          Usage("--bootloader-address takes a 7-bit address from 08 to 77");
        }
        options.bootloader_address = static_cast<uint8_t>(address);
        break;
      }
      case kEmptyCheck:
        if (std::string(optarg) != "on" && std::string(optarg) != "off") {
          Usage("--empty-check takes on or off");
        }
        options.empty_check = std::string(optarg) == "on";
        break;
      case kFlashSize: options.flash_size = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 0)); break;
      case kAppAddress: options.config.app_address = static_cast<uint8_t>(std::strtoul(optarg, nullptr, 16)); break;
      case kOldEntry: options.config.entry_form = vboard::EntryForm::kOld; break;
      case kInBootloader: options.in_bootloader = true; break;
      case kBoot0:
        if (std::string(optarg) != "high" && std::string(optarg) != "low") {
          Usage("--boot0 takes high or low");
        }
        options.boot0_high = std::string(optarg) == "high";
        break;
      case kBusClock: options.config.bus_clock_hz = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 10)); break;
      case kClockStretching: options.config.clock_stretching = true; break;
      case kFirmwareStart: {
        uint64_t ms = 0;
        if (!vboard::ParseDigits(std::string_view(optarg), &ms, 10)) {
          Usage("--firmware-start-ms takes a whole number of milliseconds");
        }
        options.config.firmware_start_us = ms * 1000U;
        break;
      }
      case kPowerCycle: options.power_cycle = true; break;
      case kFault: {
        std::string error;
        const auto faults = vboard::Faults::Parse(optarg, &error);
        if (!faults) Usage(error.c_str());
        options.faults.Merge(*faults);
        break;
      }
      case kRealtime: options.realtime = true; break;
      case kTranscript: options.transcript = optarg; break;
      case kAllBytes: options.all_bytes = true; break;
      case kExpect: options.expect = optarg; break;
      case kQuiet: options.quiet = true; break;
      case kBus: options.bus = optarg; break;
      case kHelp: std::printf(kUsage, vboard::Faults::Help()); std::exit(0);
      default: Usage(nullptr);
    }
  }
  // The part's own settings, then those given for it.
  const vboard::BoardConfig given = options.config;
  vboard::BoardConfig config = vboard::ConfigForPart(*options.part);
  config.app_address = given.app_address;
  config.entry_form = given.entry_form;
  config.bus_clock_hz = given.bus_clock_hz;
  config.clock_stretching = given.clock_stretching;
  config.firmware_start_us = given.firmware_start_us;
  if (options.bootloader_address) config.bootloader_address = *options.bootloader_address;
  if (options.flash_size) config.flash_size = *options.flash_size;
  if (options.empty_check) config.empty_check = *options.empty_check;
  options.config = config;
  if (config.flash_size == 0 || config.flash_size % config.page_size != 0) {
    Usage(("the flash size must be a whole number of " + std::to_string(config.page_size) +
           "-byte pages")
              .c_str());
  }
  for (int i = optind; i < argc; ++i) options.program.push_back(argv[i]);
  return options;
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "vboard-run: %s\n", message.c_str());
  std::exit(2);
}

std::unique_ptr<vboard::Board> Load(const std::string& dir, vboard::Clock& clock) {
  std::string error;
  auto board = vboard::LoadBoard(dir, clock, &error);
  if (!board) Fail(error);
  return board;
}

void PrepareBoard(const Options& options) {
  std::string error;
  if ((options.new_board || !vboard::BoardExists(options.board_dir)) &&
      !vboard::SaveNewBoard(options.config, options.in_bootloader, options.board_dir, &error)) {
    Fail(error);
  }
  if (options.boot0_high && !vboard::SetBoot0(options.board_dir, *options.boot0_high, &error)) {
    Fail(error);
  }
  if (options.power_cycle && !vboard::PowerCycleBoard(options.board_dir, &error)) Fail(error);
}

// Runs the program with the board attached; returns its status as a shell sees it.
int RunProgram(const Options& options) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) Fail("cannot fork");
  if (child == 0) {
    std::string preload = VBOARD_PRELOAD_LIBRARY;
    if (const char* existing = std::getenv("LD_PRELOAD"); existing != nullptr && *existing) {
      preload += std::string(":") + existing;
    }
    // A sanitized program need not have its runtime first in the list.
    std::string asan = "verify_asan_link_order=0";
    if (const char* existing = std::getenv("ASAN_OPTIONS"); existing != nullptr && *existing) {
      asan = std::string(existing) + ":" + asan;
    }
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    setenv("VBOARD_DIR", options.board_dir.c_str(), 1);
    setenv("VBOARD_FAULTS", options.faults.ToString().c_str(), 1);
    setenv("VBOARD_REALTIME", options.realtime ? "1" : "0", 1);
    setenv("VBOARD_TRANSCRIPT",
           (options.transcript.empty() ? options.board_dir + "/transcript.log" : options.transcript)
               .c_str(),
           1);
    if (options.all_bytes) setenv("VBOARD_TRANSCRIPT_BYTES", "all", 1);
    if (!options.bus.empty()) setenv("VBOARD_BUS", options.bus.c_str(), 1);
    vboard::ExecTarget({options.program.begin(), options.program.end()}, preload);
    std::perror(options.program[0]);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadStats(const std::string& dir) {
  std::ifstream in(dir + "/last-run.txt");
  std::string text, line;
  while (std::getline(in, line)) {
    if (!text.empty()) text += ", ";
    text += line;
  }
  return text;
}

}  // namespace

int main(int argc, char* argv[]) {
  Options options = ParseOptions(argc, argv);
  std::optional<std::filesystem::path> temporary;
  if (options.board_dir.empty()) {
    char pattern[] = "/tmp/vboard.XXXXXX";
    if (mkdtemp(pattern) == nullptr) Fail("cannot make a temporary directory");
    temporary = pattern;
    options.board_dir = pattern;
  }
  PrepareBoard(options);

  int status = 0;
  if (!options.program.empty()) {
    std::remove((options.board_dir + "/last-run.txt").c_str());
    status = RunProgram(options);
  }

  vboard::Clock clock;
  auto board = Load(options.board_dir, clock);
  std::optional<vboard::ExpectedImage> expected;
  if (options.expect) {
    std::ifstream image(*options.expect, std::ios::binary);
    if (!image) Fail("cannot read " + *options.expect);
    expected = vboard::ExpectedImage{*options.expect,
                                     {std::istreambuf_iterator<char>(image), {}}};
  }
  if (!options.quiet) {
    std::printf("\n--- virtual board ---\n");
    if (!options.program.empty()) {
      std::printf("  program:     %s exited with status %d", options.program[0], status);
      if (status > 128 && status < 256) std::printf(" (%d as main returned it)", status - 256);
      std::printf("\n");
      const std::string stats = ReadStats(options.board_dir);
      if (!stats.empty()) std::printf("  bus:         %s\n", stats.c_str());
    }
    std::printf("%s", vboard::Summarize(*board, expected ? &*expected : nullptr).c_str());
  }
  if (temporary) std::filesystem::remove_all(*temporary);
  if (expected && status == 0 && !vboard::FlashHoldsImage(board->flash(), expected->bytes)) {
    return 1;
  }
  return status;
}
