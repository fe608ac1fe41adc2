// update-bench: a full firmware update of a 64 KiB image with the real
// flasher on the virtual board in real time, side by side with the same
// flasher built with plain sleeps for its pauses (flasher-plain-sleeps, the
// method the flasher used before its pauses were timed to a deadline).
//
//   update-bench [--runs N] [--image-size BYTES] [--virtual] [--check-allocations]
//                [--check-pauses] [--keep]
//
// First one run of each on the board's virtual clock: its transcript gives
// the pauses the program asks for (the board records each as asked), and
// both methods must ask the same. Then N real-time runs of each, taken in
// turn (the order swapped from run to run) so that both meet the same load.
// For each run: the wall time from fork to exit and its ratio to the pauses
// asked; the CPU time (user and system, of the process with the board in
// it); and from the transcript, on the board's clock, each pause from the
// start of its sleep (or of the look at the clock just before it) to the
// program's next call on the board: their sum against the pauses asked, the
// median, 99th percentile and largest of how much longer than asked they
// took, the time between pauses (the transfers) and outside them (process
// start, the board's load and save). The summary gives the median of the N
// runs of each method, column by column.
//
// --virtual makes only the virtual-clock runs: no timing, but the same
// transfers, pauses and allocations, for a quick check.
// --check-allocations fails unless the flasher's heap allocations are only
// the C library's file stream ones and the C++ library's start-up.
// --keep keeps the run's files (transcripts, logs) in /tmp and names them;
// without it nothing is left behind.
// --check-pauses fails unless the two methods' virtual-clock transcripts are
// the same, line for line: every pause recorded as the plain sleep of the
// asked length records it, and every transfer at the same time.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board_store.h"
#include "sample_image.h"
#include "summary.h"
#include "target_exec.h"

namespace {

struct Method {
  const char* name;
  const char* program;
};

constexpr std::array<Method, 2> kMethods{Method{"deadline", FLASHER},
                                         Method{"plain sleeps", FLASHER_PLAIN_SLEEPS}};

struct Options {
  int runs = 3;
  uint32_t image_size = 64 * 1024;
  bool realtime = true;
  bool check_allocations = false;
  bool check_pauses = false;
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

// One line of the transcript: "[    0.010100] sleep 10000 us (slept 10061 us)".
struct TranscriptLine {
  uint64_t time_us = 0;
  bool sleep = false;
  uint64_t asked_us = 0;  // sleep: the length the board recorded
};

struct RunFigures {
  int status = -1;
  double wall_s = 0;
  double cpu_s = 0;
  std::string transcript;  // the text, for comparing two runs
  std::vector<TranscriptLine> lines;
  unsigned long allocations = 0;
  std::map<std::string, unsigned long> allocations_by_caller;
  bool flash_holds_image = false;
};

// How each pause of a real-time run went, against the pauses asked.
struct PauseFigures {
  bool measured = false;  // the run made one sleep per pause asked
  double paused_s = 0;    // from each sleep's start to the next call, summed
  double between_s = 0;   // from each pause's end to the next sleep's start, summed
  double over_p50_us = 0;
  double over_p99_us = 0;
  double over_max_us = 0;
};

// The run's files, removed at the end unless --keep asks for them.
std::string work_directory;
bool keep_files = false;

void RemoveFiles() {
  if (!work_directory.empty() && !keep_files) {
    std::error_code ignored;
    std::filesystem::remove_all(work_directory, ignored);
  }
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "update-bench: %s\n", message.c_str());
  RemoveFiles();
  std::exit(2);
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail("cannot write " + path);
}

void ReadTranscript(const std::string& path, RunFigures& figures) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  figures.transcript = text.str();
  std::istringstream lines(figures.transcript);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long long seconds = 0;
    unsigned long long micros = 0;
    if (std::sscanf(line.c_str(), "[%llu.%llu]", &seconds, &micros) != 2) continue;
    TranscriptLine parsed{.time_us = seconds * 1000000U + micros};
    const std::size_t at = line.find("] sleep ");
    if (at != std::string::npos) {
      parsed.sleep = true;
      parsed.asked_us = std::strtoul(line.c_str() + at + 8, nullptr, 10);
    }
    figures.lines.push_back(parsed);
  }
}

std::vector<uint64_t> PausesOf(const RunFigures& figures) {
  std::vector<uint64_t> pauses;
  for (const TranscriptLine& line : figures.lines) {
    if (line.sleep) pauses.push_back(line.asked_us);
  }
  return pauses;
}

// Each pause lasts from the start of its sleep to the program's next call
// on the board; `asked` are the pauses of the virtual-clock run, in order.
PauseFigures MeasurePauses(const RunFigures& figures, const std::vector<uint64_t>& asked) {
  PauseFigures result;
  std::vector<double> overs;
  const auto& lines = figures.lines;
  uint64_t last_end_us = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!lines[i].sleep) continue;
    if (overs.size() == asked.size()) return result;
    if (!overs.empty()) result.between_s += static_cast<double>(lines[i].time_us - last_end_us) / 1e6;
    last_end_us = lines[i + 1].time_us;
    const double span = static_cast<double>(lines[i + 1].time_us - lines[i].time_us);
    overs.push_back(span - static_cast<double>(asked[overs.size()]));
    result.paused_s += span / 1e6;
  }
  if (overs.size() != asked.size() || overs.empty()) return result;
  result.measured = true;
  std::sort(overs.begin(), overs.end());
  result.over_p50_us = overs[overs.size() / 2];
  result.over_p99_us = overs[overs.size() * 99 / 100];
  result.over_max_us = overs.back();
  return result;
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

RunFigures RunOnce(const Method& method, bool realtime, const std::string& dir,
                   const std::string& tag) {
  const std::string board = dir + "/board";
  const std::string transcript = dir + "/transcript-" + tag + ".log";
  const std::string allocation_file = dir + "/allocations-" + tag + ".txt";
  if (std::string error; !vboard::SaveNewBoard({}, false, board, &error)) Fail(error);
  RunFigures figures;
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    setenv("VBOARD_DIR", board.c_str(), 1);
    setenv("VBOARD_REALTIME", realtime ? "1" : "0", 1);
    setenv("VBOARD_TRANSCRIPT", transcript.c_str(), 1);
    setenv("ALLOC_COUNT_FILE", allocation_file.c_str(), 1);
    if (std::freopen((dir + "/flasher-" + tag + ".log").c_str(), "w", stdout) == nullptr) {
      _exit(126);
    }
    // Its hints in a file too: on a terminal it would draw its progress line
    // there, which no run of the comparison should differ by.
    if (std::freopen((dir + "/flasher-" + tag + ".err").c_str(), "w", stderr) == nullptr) {
      _exit(126);
    }
    const std::string image = dir + "/image.bin";
    vboard::ExecTarget({method.program, "15", image},
                       std::string(ALLOC_COUNTER) + ":" + VBOARD_PRELOAD);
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

bool Succeeded(const Method& method, const RunFigures& figures) {
  if (figures.status == 0 && figures.flash_holds_image) return true;
  std::printf("     %s run failed: exit status %d, flash %s the image\n", method.name,
              figures.status, figures.flash_holds_image ? "holds" : "does not hold");
  return false;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One row of the real-time table: a run, or the median of a method's runs.
struct Row {
  double wall_s = 0;
  double cpu_s = 0;
  PauseFigures pauses;
  double outside_s = 0;  // wall time before the first pause and after the last
};

Row RowOf(const RunFigures& run, const PauseFigures& pauses) {
  return {.wall_s = run.wall_s,
          .cpu_s = run.cpu_s,
          .pauses = pauses,
          .outside_s = run.wall_s - pauses.paused_s - pauses.between_s};
}

// Each column the median of the rows' (the median row's figures need not
// add up).
Row MedianRow(const std::vector<Row>& rows) {
  auto median = [&rows](auto field) {
    std::vector<double> values;
    for (const Row& row : rows) values.push_back(field(row));
    return Median(values);
  };
  Row result;
  result.wall_s = median([](const Row& r) { return r.wall_s; });
  result.cpu_s = median([](const Row& r) { return r.cpu_s; });
  result.pauses.measured = std::all_of(rows.begin(), rows.end(),
                                       [](const Row& r) { return r.pauses.measured; });
  result.pauses.paused_s = median([](const Row& r) { return r.pauses.paused_s; });
  result.pauses.between_s = median([](const Row& r) { return r.pauses.between_s; });
  result.pauses.over_p50_us = median([](const Row& r) { return r.pauses.over_p50_us; });
  result.pauses.over_p99_us = median([](const Row& r) { return r.pauses.over_p99_us; });
  result.pauses.over_max_us = median([](const Row& r) { return r.pauses.over_max_us; });
  result.outside_s = median([](const Row& r) { return r.outside_s; });
  return result;
}

void PrintRow(const std::string& label, const Method& method, const Row& row, double asked_s) {
  std::printf("%-6s %-13s %7.3f %10.4f %6.3f %5.2f", label.c_str(), method.name, row.wall_s,
              row.wall_s / asked_s, row.cpu_s, 100 * row.cpu_s / row.wall_s);
  const PauseFigures& pauses = row.pauses;
  if (pauses.measured) {
    std::printf(" %12.4f %8.0f %8.0f %8.0f %9.3f %9.3f\n", pauses.paused_s / asked_s,
                pauses.over_p50_us, pauses.over_p99_us, pauses.over_max_us, pauses.between_s,
                row.outside_s);
  } else {
    std::printf("\n");
  }
}

bool CheckAllocations(const RunFigures& run, bool enforce) {
  bool ok = true;
  std::printf("heap allocations of the flasher (virtual-clock run), by caller:\n");
  for (const auto& [caller, count] : run.allocations_by_caller) {
    const bool allowed = AllowedAllocation(caller);
    std::printf("  %6lu  %s%s\n", count, caller.c_str(), allowed ? "" : "  <- not allowed");
    if (enforce && !allowed) ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char* argv[]) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      options.runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--image-size") == 0 && i + 1 < argc) {
      options.image_size = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (std::strcmp(argv[i], "--virtual") == 0) {
      options.realtime = false;
    } else if (std::strcmp(argv[i], "--check-allocations") == 0) {
      options.check_allocations = true;
    } else if (std::strcmp(argv[i], "--check-pauses") == 0) {
      options.check_pauses = true;
    } else if (std::strcmp(argv[i], "--keep") == 0) {
      keep_files = true;
    } else {
      Fail("usage: update-bench [--runs N] [--image-size BYTES] [--virtual] "
           "[--check-allocations] [--check-pauses] [--keep]");
    }
  }
  char pattern[] = "/tmp/update-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("cannot make a temporary directory");
  const std::string dir = pattern;
  work_directory = dir;
  WriteBytes(dir + "/image.bin", bench::SampleImage(options.image_size));
  bool ok = true;

  // The pauses asked, on the virtual clock.
  std::array<RunFigures, kMethods.size()> reference;
  for (std::size_t m = 0; m < kMethods.size(); ++m) {
    reference[m] = RunOnce(kMethods[m], false, dir, "virtual-" + std::to_string(m));
    ok = Succeeded(kMethods[m], reference[m]) && ok;
  }
  const std::vector<uint64_t> asked = PausesOf(reference[0]);
  uint64_t asked_us = 0;
  for (const uint64_t pause : asked) asked_us += pause;
  const double asked_s = static_cast<double>(asked_us) / 1e6;
  const bool same_pauses = PausesOf(reference[1]) == asked;
  const bool same_transcripts = reference[1].transcript == reference[0].transcript;
  std::printf("update-bench: %u-byte image, %zu pauses asked, %.3f s of them (virtual clock)\n",
              options.image_size, asked.size(), asked_s);
  std::printf("on the virtual clock the two methods' pauses are %s, their transcripts %s\n",
              same_pauses ? "the same" : "NOT the same",
              same_transcripts ? "the same line for line" : "NOT the same");
  if (options.check_pauses && !same_transcripts) ok = false;
  ok = CheckAllocations(reference[0], options.check_allocations) && ok;

  if (options.realtime) {
    std::printf("\n%d real-time run(s) of each method, taken in turn\n", options.runs);
    std::printf(
        "paused: each pause from its sleep's start to the program's next call on the board;\n"
        "over: how much longer than asked a pause took (us); between: from a pause's end to\n"
        "the next one's start (transfers); outside: before the first and after the last pause\n"
        "(process start, the board's load and save)\n");
    std::printf("%-6s %-13s %7s %10s %6s %5s %12s %8s %8s %8s %9s %9s\n", "run", "method",
                "wall s", "wall/asked", "cpu s", "cpu %", "paused/asked", "over p50", "over p99",
                "over max", "between s", "outside s");
    std::array<std::vector<Row>, kMethods.size()> rows;
    for (int run = 1; run <= options.runs; ++run) {
      for (std::size_t turn = 0; turn < kMethods.size(); ++turn) {
        const std::size_t m = run % 2 == 1 ? turn : kMethods.size() - 1 - turn;
        const RunFigures figures =
            RunOnce(kMethods[m], true, dir, std::to_string(run) + "-" + std::to_string(m));
        rows[m].push_back(RowOf(figures, MeasurePauses(figures, asked)));
        PrintRow(std::to_string(run), kMethods[m], rows[m].back(), asked_s);
        ok = Succeeded(kMethods[m], figures) && ok;
      }
    }
    std::printf("median of %d runs, each column on its own:\n", options.runs);
    for (std::size_t m = 0; m < kMethods.size(); ++m) {
      PrintRow("median", kMethods[m], MedianRow(rows[m]), asked_s);
    }
  }
  if (keep_files) {
    std::printf("files: %s\n", dir.c_str());
  }
  RemoveFiles();
  return ok ? 0 : 1;
}
