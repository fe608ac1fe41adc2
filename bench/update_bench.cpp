// update-bench: a full firmware update of a 64 KiB image with the real
// flasher on the virtual board in real time. Prints the wall time, the sum of
// the pauses the protocol mandates for that run (from the transcript), their
// ratio, the CPU time, the sleep overshoot and the heap allocations of the
// program.
//
//   update-bench [--runs N] [--image-size BYTES] [--virtual] [--check-allocations]
//
// --virtual runs on the board's virtual clock: no timing, but the same
// transfers, pauses and allocations, for a quick check.
// --check-allocations fails unless the program's heap allocations are only
// the C library's file stream ones and the C++ library's start-up.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board_store.h"
#include "sample_image.h"
#include "summary.h"
#include "target_exec.h"

namespace {

struct Options {
  int runs = 3;
  uint32_t image_size = 64 * 1024;
  bool realtime = true;
  bool check_allocations = false;
};

// An allocation the flasher may make: the image file's stream and its
// buffer (C library), and the C++ library's own start-up (no symbol). Any
// allocation by the flasher's code, or through operator new, is not.
bool AllowedAllocation(const std::string& caller) {
  const bool from_libc = caller.starts_with("libc.so");
  const bool from_libstdcxx_startup = caller.starts_with("libstdc++.so") && caller.ends_with("(?)");
  const bool stream = caller.find("fdopen") != std::string::npos ||
                      caller.find("fopen") != std::string::npos ||
                      caller.find("_IO_file_doallocate") != std::string::npos;
  return (from_libc && stream) || from_libstdcxx_startup;
}

struct RunFigures {
  int status = -1;
  double wall_s = 0;
  double cpu_s = 0;
  double mandated_s = 0;      // sum of the pauses in the transcript
  double slept_s = 0;         // what those pauses really took
  double max_overshoot_us = 0;
  unsigned long sleeps = 0;
  unsigned long allocations = 0;
  std::map<std::string, unsigned long> allocations_by_caller;
  bool flash_holds_image = false;
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "update-bench: %s\n", message.c_str());
  std::exit(2);
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail("cannot write " + path);
}

// "[    0.010100] sleep 10000 us (slept 10061 us)"
void ReadTranscript(const std::string& path, RunFigures& figures) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t at = line.find("] sleep ");
    if (at == std::string::npos) continue;
    const unsigned long asked = std::strtoul(line.c_str() + at + 8, nullptr, 10);
    figures.mandated_s += static_cast<double>(asked) / 1e6;
    ++figures.sleeps;
    const std::size_t slept_at = line.find("(slept ");
    if (slept_at != std::string::npos) {
      const unsigned long slept = std::strtoul(line.c_str() + slept_at + 7, nullptr, 10);
      figures.slept_s += static_cast<double>(slept) / 1e6;
      figures.max_overshoot_us =
          std::max(figures.max_overshoot_us, static_cast<double>(slept) - static_cast<double>(asked));
    }
  }
}

void ReadAllocations(const std::string& path, RunFigures& figures) {
  std::ifstream in(path);
  std::string word;
  while (in >> word) {
    if (word == "allocations") {
      in >> figures.allocations;
    } else if (word == "caller") {
      std::string object, symbol;
      unsigned long count = 0;
      in >> object >> symbol >> count;
      const std::string name = object.substr(object.rfind('/') + 1) + " (" + symbol + ")";
      figures.allocations_by_caller[name] += count;
    } else {
      std::string ignored;
      std::getline(in, ignored);
    }
  }
}

RunFigures RunOnce(const Options& options, const std::string& dir, int index) {
  const std::string board = dir + "/board";
  const std::string transcript = dir + "/transcript-" + std::to_string(index) + ".log";
  const std::string allocation_file = dir + "/allocations-" + std::to_string(index) + ".txt";
  if (std::string error; !vboard::SaveNewBoard({}, false, board, &error)) Fail(error);
  RunFigures figures;
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    setenv("VBOARD_DIR", board.c_str(), 1);
    setenv("VBOARD_REALTIME", options.realtime ? "1" : "0", 1);
    setenv("VBOARD_TRANSCRIPT", transcript.c_str(), 1);
    setenv("ALLOC_COUNT_FILE", allocation_file.c_str(), 1);
    if (std::freopen((dir + "/flasher.log").c_str(), "w", stdout) == nullptr) _exit(126);
    const std::string image = dir + "/image.bin";
    vboard::ExecTarget({FLASHER, "15", image}, std::string(ALLOC_COUNTER) + ":" + VBOARD_PRELOAD);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
  }
  const auto end = std::chrono::steady_clock::now();
  figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  figures.wall_s = std::chrono::duration<double>(end - start).count();
  figures.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  ReadTranscript(transcript, figures);
  ReadAllocations(allocation_file, figures);
  vboard::Clock clock;
  std::string error;
  const auto loaded = vboard::LoadBoard(board, clock, &error);
  if (!loaded) Fail(error);
  std::ifstream image_in(dir + "/image.bin", std::ios::binary);
  const std::vector<uint8_t> image{std::istreambuf_iterator<char>(image_in), {}};
  figures.flash_holds_image = vboard::FlashHoldsImage(loaded->flash(), image);
  return figures;
}

}  // namespace

int main(int argc, char* argv[]) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      options.runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--image-size") == 0 && i + 1 < argc) {
      options.image_size = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (std::strcmp(argv[i], "--virtual") == 0) {
      options.realtime = false;
    } else if (std::strcmp(argv[i], "--check-allocations") == 0) {
      options.check_allocations = true;
    } else {
      Fail("usage: update-bench [--runs N] [--image-size BYTES] [--virtual] [--check-allocations]");
    }
  }
  char pattern[] = "/tmp/update-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("cannot make a temporary directory");
  const std::string dir = pattern;
  WriteBytes(dir + "/image.bin", bench::SampleImage(options.image_size));

  std::printf("update-bench: %u-byte image, %s clock, %d run(s)\n", options.image_size,
              options.realtime ? "real-time" : "virtual", options.runs);
  std::printf("%4s %9s %11s %8s %8s %9s %12s %7s\n", "run", "wall s", "mandated s", "ratio",
              "cpu s", "sleeps", "max over us", "allocs");
  bool ok = true;
  RunFigures last;
  for (int run = 1; run <= options.runs; ++run) {
    last = RunOnce(options, dir, run);
    std::printf("%4d %9.3f %11.3f %8.4f %8.3f %9lu %12.0f %7lu\n", run, last.wall_s,
                last.mandated_s, last.wall_s / last.mandated_s, last.cpu_s, last.sleeps,
                last.max_overshoot_us, last.allocations);
    if (last.status != 0 || !last.flash_holds_image) {
      std::printf("     run failed: exit status %d, flash %s the image\n", last.status,
                  last.flash_holds_image ? "holds" : "does not hold");
      ok = false;
    }
  }
  if (last.slept_s > 0) {
    // Where the wall time beyond the mandated pauses goes (last run).
    std::printf("last run: %.3f s wall = %.3f s mandated pauses + %.3f s overshoot of the pauses "
                "(%.1f us each on average) + %.3f s of everything else (start, transfers, exit)\n",
                last.wall_s, last.mandated_s, last.slept_s - last.mandated_s,
                (last.slept_s - last.mandated_s) * 1e6 / static_cast<double>(last.sleeps),
                last.wall_s - last.slept_s);
  }
  std::printf("heap allocations of the program (last run), by caller:\n");
  for (const auto& [caller, count] : last.allocations_by_caller) {
    const bool allowed = AllowedAllocation(caller);
    std::printf("  %6lu  %s%s\n", count, caller.c_str(), allowed ? "" : "  <- not allowed");
    if (options.check_allocations && !allowed) ok = false;
  }
  std::printf("files: %s\n", dir.c_str());
  return ok ? 0 : 1;
}
