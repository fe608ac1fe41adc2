// i2c-trace-compare: a recording of the kernel's I2C trace events against the
// virtual board's transcript of the same update; or, with --make-trace, such
// a recording made from a transcript.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "compare.h"
#include "make_trace.h"
#include "number_text.h"
#include "recording.h"
#include "trace_text.h"
#include "transcript_text.h"

namespace {

using namespace vboard::trace;

constexpr const char* kUsage =
    "Usage: i2c-trace-compare [options] RECORDING TRANSCRIPT\n"
    "       i2c-trace-compare --make-trace [options] TRANSCRIPT > RECORDING\n"
    "\n"
    "Compares a recording of the kernel's I2C trace events (the text of tracefs's trace\n"
    "file: i2c_write, i2c_read, i2c_reply, i2c_result) with the virtual board's transcript\n"
    "of the same update (transcript.log) and lists every difference in bytes, in their\n"
    "grouping into transfers and in order, with the lines of both files.\n"
    "\n"
    "  --adapter N          the bus in the recording, i2c-N (default 1)\n"
    "  --pauses             compare the pauses between transfers too\n"
    "  --pause-slack-us US  how much longer than the transcript's sleeps a recorded pause\n"
    "                       may be (default 1000)\n"
    "  --make-trace         print the transcript as a recording instead (a transcript made\n"
    "                       by vboard-run --all-bytes, which shows every byte)\n"
    "  --fields             with --make-trace: the events as the trace option \"fields\"\n"
    "                       shows them, every byte (default: as they print themselves)\n"
    "\n"
    "Exit status: 0 no difference, 1 differences or a recording unfit to compare, 2 usage\n"
    "or unreadable files.\n";

struct Options {
  int adapter = 1;
  CompareOptions compare;
  bool make_trace = false;
  EventForm form = EventForm::kPrintk;
  std::vector<std::string> files;
};

[[noreturn]] void Usage(const char* complaint) {
  if (complaint != nullptr) std::fprintf(stderr, "i2c-trace-compare: %s\n", complaint);
  std::fputs(kUsage, stderr);
  std::exit(2);
}

Options ParseOptions(int argc, char* argv[]) {
  enum : int { kAdapter = 256, kPauses, kPauseSlack, kMakeTrace, kFields, kHelp };
  static const option kLong[] = {{"adapter", required_argument, nullptr, kAdapter},
                                 {"pauses", no_argument, nullptr, kPauses},
                                 {"pause-slack-us", required_argument, nullptr, kPauseSlack},
                                 {"make-trace", no_argument, nullptr, kMakeTrace},
                                 {"fields", no_argument, nullptr, kFields},
                                 {"help", no_argument, nullptr, kHelp},
                                 {nullptr, 0, nullptr, 0}};
  Options options;
  int choice = 0;
  while ((choice = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
    switch (choice) {
      case kAdapter:
        if (!vboard::ParseDigits(std::string_view(optarg), &options.adapter, 10)) {
          Usage("--adapter takes the bus number");
        }
        break;
      case kPauses: options.compare.pauses = true; break;
      case kPauseSlack:
        if (!vboard::ParseDigits(std::string_view(optarg), &options.compare.pause_slack_us, 10)) {
          Usage("--pause-slack-us takes microseconds");
        }
        break;
      case kMakeTrace: options.make_trace = true; break;
      case kFields: options.form = EventForm::kFields; break;
      case kHelp: std::fputs(kUsage, stdout); std::exit(0);
      default: Usage(nullptr);
    }
  }
  for (int i = optind; i < argc; ++i) options.files.emplace_back(argv[i]);
  if (options.files.size() != (options.make_trace ? 1U : 2U)) Usage("wrong number of files");
  return options;
}

std::string ReadFileOrExit(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "i2c-trace-compare: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return text.str();
}

int MakeTraceFrom(const std::string& path, const Options& options) {
  const TranscriptTransfers transcript = ReadTranscript(ReadFileOrExit(path));
  for (const std::string& problem : transcript.problems) {
    std::fprintf(stderr, "i2c-trace-compare: %s\n", problem.c_str());
  }
  for (const BusTransfer& transfer : transcript.transfers) {
    if (!transfer.all_bytes_shown) {
      std::fprintf(stderr,
                   "i2c-trace-compare: transcript line %d shows %zu of its %zu bytes; make the "
                   "transcript with vboard-run --all-bytes\n",
                   transfer.line, transfer.bytes.size(), transfer.length);
      return 2;
    }
  }
  if (!transcript.problems.empty()) return 2;
  std::fputs(
      MakeTrace(transcript.transfers, {.adapter = options.adapter, .form = options.form}).c_str(),
      stdout);
  return 0;
}

std::size_t Partly(const std::vector<BusTransfer>& transfers) {
  std::size_t partly = 0;
  for (const BusTransfer& transfer : transfers) partly += transfer.all_bytes_shown ? 0 : 1;
  return partly;
}

int CompareFiles(const Options& options) {
  const Recording recording = ReadRecording(ReadFileOrExit(options.files[0]), options.adapter);
  const TranscriptTransfers transcript = ReadTranscript(ReadFileOrExit(options.files[1]));
  std::printf("recording:  %s: %zu transfers on i2c-%d (%zu events)\n", options.files[0].c_str(),
              recording.transfers.size(), options.adapter, recording.events);
  std::printf("transcript: %s: %zu transfers\n", options.files[1].c_str(),
              transcript.transfers.size());
  if (recording.other_buses > 0) {
    std::printf("note: %zu events of other buses left out\n", recording.other_buses);
  }
  if (const std::size_t partly = Partly(recording.transfers); partly > 0) {
    std::printf(
        "note: %zu recorded transfers longer than %zu bytes compared by their length and "
        "first %zu bytes, all that the trace shows (record-i2c-trace.sh --fields shows "
        "every byte)\n",
        partly, kBytesShownByPrintk, kBytesShownByPrintk);
  }
  if (const std::size_t partly = Partly(transcript.transfers); partly > 0) {
    std::printf(
        "note: the transcript shows only the first bytes of %zu transfers (vboard-run "
        "--all-bytes shows every byte)\n",
        partly);
  }
  for (const std::string& problem : recording.problems) {
    std::printf("unfit: %s\n", problem.c_str());
  }
  for (const std::string& problem : transcript.problems) {
    std::printf("unfit: %s\n", problem.c_str());
  }
  const std::vector<Difference> differences =
      Compare(recording.transfers, transcript.transfers, options.compare);
  for (const Difference& difference : differences) {
    std::printf("%s\n", FormatDifference(difference).c_str());
  }
  if (differences.empty()) {
    std::printf("no differences\n");
  } else {
    std::printf("%zu difference%s\n", differences.size(), differences.size() == 1 ? "" : "s");
  }
  const bool unfit = !recording.problems.empty() || !transcript.problems.empty();
  return differences.empty() && !unfit ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  const Options options = ParseOptions(argc, argv);
  return options.make_trace ? MakeTraceFrom(options.files[0], options) : CompareFiles(options);
}
