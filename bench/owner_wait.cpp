// owner-wait: how long the owner of a board waits for a whole firmware update
// of a 64 KiB image on a real I2C bus, at 100 kHz and at 400 kHz, and for the
// check of a board that already holds the image (--verify, and an unchanged
// --if-different, which write nothing); and for every mode, the transfers it
// takes on the bus (--if-different --backup on a board that holds another
// firmware, as the fleet runs it, and --info too). The real
// flasher runs on the virtual board's clock, with every transfer costing its
// bits on the wire and the chip's flash as slow as the datasheet says; the
// run's time splits into the flasher's pauses, bus time, and any time a busy
// chip held the clock. The flash's busy time is shown too: it passes during
// the pauses.
//
//   owner-wait [--image-size BYTES]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "board_store.h"
#include "bus_time.h"
#include "sample_image.h"
#include "summary.h"
#include "target_exec.h"

namespace {

// Flash timings of a 2 KiB-page part of the board's family (STM32F07x,
// datasheet DS9826, "Flash memory characteristics"): page erase 20 ms min,
// 40 ms max (no typical is given); 16-bit programming 53.5 us typical.
constexpr uint64_t kPageEraseUs = 40000;
constexpr uint64_t kHalfWordProgramNs = 53500;
constexpr uint64_t kBlockBytes = 256;  // what one Write Memory of the flasher programs
constexpr uint64_t kBlockProgramUs = kBlockBytes / 2 * kHalfWordProgramNs / 1000;

struct Figures {
  int status = -1;
  bool flash_holds_image = false;
  std::map<std::string, uint64_t> stats;  // the run's last-run.txt
  unsigned long unanswered_reads = 0;     // reads of the bootloader that found it busy
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "owner-wait: %s\n", message.c_str());
  std::exit(2);
}

std::map<std::string, uint64_t> ReadStats(const std::string& path) {
  std::map<std::string, uint64_t> stats;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      stats[line.substr(0, equals)] = std::strtoull(line.c_str() + equals + 1, nullptr, 10);
    }
  }
  return stats;
}

unsigned long UnansweredReads(const std::string& transcript) {
  std::ifstream in(transcript);
  unsigned long count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("] read ") != std::string::npos && line.find("@0x41") != std::string::npos &&
        line.find("-> -1") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// A new board with this bus clock, in `board`.
void NewBoard(const std::string& board, uint32_t bus_clock_hz) {
  vboard::BoardConfig config;
  config.bus_clock_hz = bus_clock_hz;
  config.erase_page_us = kPageEraseUs;
  config.write_us = kBlockProgramUs;
  config.clock_stretching = true;  // as the chip's bootloader does for its standard commands
  if (std::string error; !vboard::SaveNewBoard(config, false, board, &error)) Fail(error);
}

// One run of the real flasher with `arguments` on the board in `board`.
Figures RunFlasher(const std::string& board, const std::vector<std::string>& arguments,
                   const std::vector<uint8_t>& image) {
  const std::string transcript = board + "/transcript.log";
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    setenv("VBOARD_DIR", board.c_str(), 1);
    setenv("VBOARD_REALTIME", "0", 1);
    setenv("VBOARD_TRANSCRIPT", transcript.c_str(), 1);
    // A sanitized flasher need not have its runtime first in the library list.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
    if (std::freopen((board + "/flasher.log").c_str(), "w", stdout) == nullptr) _exit(126);
    // Its hints in a file too: on a terminal it would draw its progress line,
    // and its looks at the clock would count in the time predicted.
    if (std::freopen((board + "/flasher.err").c_str(), "w", stderr) == nullptr) _exit(126);
    std::vector<std::string> argv{FLASHER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    vboard::ExecTarget(argv, VBOARD_PRELOAD);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  Figures figures;
  figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  figures.stats = ReadStats(board + "/last-run.txt");
  figures.unanswered_reads = UnansweredReads(transcript);
  vboard::Clock clock;
  std::string error;
  const auto loaded = vboard::LoadBoard(board, clock, &error);
  if (!loaded) Fail(error);
  figures.flash_holds_image = vboard::FlashHoldsImage(loaded->flash(), image);
  return figures;
}

double Seconds(uint64_t us) { return static_cast<double>(us) / 1e6; }

}  // namespace

int main(int argc, char* argv[]) {
  uint32_t image_size = 64 * 1024;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--image-size") == 0 && i + 1 < argc) {
      image_size = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else {
      Fail("usage: owner-wait [--image-size BYTES]");
    }
  }
  char pattern[] = "/tmp/owner-wait.XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("cannot make a temporary directory");
  const std::string dir = pattern;
  const std::vector<uint8_t> image = bench::SampleImage(image_size);
  {
    std::ofstream out(dir + "/image.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!out) Fail("cannot write " + dir + "/image.bin");
  }

  // At each bus clock: an update on a new board, then the two checks of the
  // board that now holds the image.
  const std::vector<uint32_t> clocks{vboard::kStandardModeHz, vboard::kFastModeHz};
  const std::string image_path = dir + "/image.bin";
  std::vector<Figures> runs;
  std::vector<Figures> verifies;
  std::vector<Figures> unchanged;
  std::vector<Figures> backed_up;
  std::vector<Figures> infos;
  for (const uint32_t clock_hz : clocks) {
    const std::string board = dir + "/board-" + std::to_string(clock_hz);
    NewBoard(board, clock_hz);
    runs.push_back(RunFlasher(board, {"15", image_path}, image));
    verifies.push_back(RunFlasher(board, {"--verify", "15", image_path}, image));
    unchanged.push_back(RunFlasher(board, {"--if-different", "15", image_path}, image));
    infos.push_back(RunFlasher(board, {"--info", "15"}, image));
    // What the fleet runs, on a board that holds another firmware: compare,
    // back up the pages to be erased, update.
    const std::string other = board + "-backup";
    NewBoard(other, clock_hz);
    backed_up.push_back(RunFlasher(
        other, {"--if-different", "--backup", other + "/backup.bin", "15", image_path}, image));
  }

  std::printf("owner-wait: a whole update of a %u-byte image with the real flasher on a real bus\n"
              "(virtual clock; flash: page erase %.0f ms, Write Memory of 256 bytes %.2f ms)\n\n",
              image_size, static_cast<double>(kPageEraseUs) / 1000,
              static_cast<double>(kBlockProgramUs) / 1000);
  std::printf("%-36s", "");
  for (const uint32_t clock_hz : clocks) std::printf("%12s", (std::to_string(clock_hz / 1000) + " kHz").c_str());
  std::printf("\n");
  const auto row = [&runs](const char* name, const auto& value) {
    std::printf("%-36s", name);
    for (const Figures& run : runs) std::printf("%12s", value(run).c_str());
    std::printf("\n");
  };
  const auto seconds = [](uint64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", Seconds(us));
    return std::string(text);
  };
  const auto stat = [](const Figures& run, const char* key) {
    const auto found = run.stats.find(key);
    return found == run.stats.end() ? uint64_t{0} : found->second;
  };
  row("whole update", [&](const Figures& run) { return seconds(stat(run, "board_time_us")); });
  row("  pauses of the flasher", [&](const Figures& run) { return seconds(stat(run, "slept_us")); });
  row("  bus time (bits on the wire)", [&](const Figures& run) { return seconds(stat(run, "bus_us")); });
  row("  clock held by the busy chip", [&](const Figures& run) { return seconds(stat(run, "stretched_us")); });
  row("  anything else", [&](const Figures& run) {
    const uint64_t parts = stat(run, "slept_us") + stat(run, "bus_us") + stat(run, "stretched_us");
    const uint64_t total = stat(run, "board_time_us");
    return seconds(total > parts ? total - parts : 0);
  });
  row("flash busy (passes during the pauses)", [&](const Figures& run) { return seconds(stat(run, "busy_us")); });
  row("reads that found the chip busy", [](const Figures& run) { return std::to_string(run.unanswered_reads); });
  row("transfers", [&](const Figures& run) { return std::to_string(stat(run, "transfers")); });

  std::printf("\nchecking a board that holds the image (nothing erased or written)\n");
  const auto check_rows = [&](const char* name, const std::vector<Figures>& checks) {
    std::printf("%-36s", name);
    for (std::size_t i = 0; i < checks.size(); ++i) {
      std::printf("%12s", seconds(stat(checks[i], "board_time_us")).c_str());
    }
    std::printf("\n%-36s", "  of the update's time");
    for (std::size_t i = 0; i < checks.size(); ++i) {
      const double share = static_cast<double>(stat(checks[i], "board_time_us")) /
                           static_cast<double>(std::max<uint64_t>(stat(runs[i], "board_time_us"), 1));
      std::printf("%11.0f%%", share * 100);
    }
    std::printf("\n");
  };
  check_rows("--verify", verifies);
  check_rows("--if-different, unchanged", unchanged);

  // Every mode: the owner's wait and the bus transfers it took.
  std::printf("\nevery mode: the owner's wait, and the transfers on the bus\n%-36s", "");
  for (const uint32_t clock_hz : clocks) {
    std::printf("%12s%8s", (std::to_string(clock_hz / 1000) + " kHz").c_str(), "xfers");
  }
  std::printf("\n");
  const auto mode_row = [&](const char* name, const std::vector<Figures>& mode) {
    std::printf("%-36s", name);
    for (const Figures& figures : mode) {
      std::printf("%12s%8llu", seconds(stat(figures, "board_time_us")).c_str(),
                  static_cast<unsigned long long>(stat(figures, "transfers")));
    }
    std::printf("\n");
  };
  mode_row("update", runs);
  mode_row("--if-different --backup, differs", backed_up);
  mode_row("--verify", verifies);
  mode_row("--if-different, unchanged", unchanged);
  mode_row("--info", infos);

  bool ok = true;
  const auto expect = [&ok, &clocks](const std::vector<Figures>& checked, const char* what) {
    for (std::size_t i = 0; i < checked.size(); ++i) {
      if (checked[i].status != 0 || !checked[i].flash_holds_image) {
        std::printf("%s at %u Hz failed: exit status %d, flash %s the image\n", what, clocks[i],
                    checked[i].status, checked[i].flash_holds_image ? "holds" : "does not hold");
        ok = false;
      }
    }
  };
  expect(runs, "the update");
  expect(verifies, "--verify");
  expect(unchanged, "--if-different");
  expect(backed_up, "--if-different --backup");
  expect(infos, "--info");
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
