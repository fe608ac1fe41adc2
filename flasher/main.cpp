// The flasher's entry: process set-up, the command line, one job from the
// bootloader's first answer to the exit status, the report, the clean-up;
// and the interrupt handler.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "bootloader.h"
#include "command_line.h"
#include "exit_codes.h"
#include "pause.h"
#include "print.h"
#include "report.h"
#include "run.h"

void app_terminate_handler(int signum);

namespace {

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
// terminal (SIGHUP), a reader of the log that went away (SIGPIPE) or a log
// file grown past its limit (SIGXFSZ) must not end the run in the middle of
// a command: the update goes on, only its log is lost.
void InstallSignalHandlers() {
  if (!IgnoredAtStart(SIGINT) && signal(SIGINT, app_terminate_handler) == SIG_ERR) {
    PrintLine("\ncan't catch SIGINT");
  }
  if (!IgnoredAtStart(SIGTERM)) {
    static_cast<void>(signal(SIGTERM, app_terminate_handler));
  }
  static_cast<void>(signal(SIGHUP, SIG_IGN));
  static_cast<void>(signal(SIGPIPE, SIG_IGN));
  // A log going to a file over the caller's size limit (ulimit -f) costs
  // the log, not the update: its writes fail with EFBIG instead.
  static_cast<void>(signal(SIGXFSZ, SIG_IGN));
}

double SecondsSince(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

const char* JobName(Job job) {
  switch (job) {
    case Job::kUpdate: return "update";
    case Job::kIfDifferent: return "if-different";
    case Job::kVerify: return "verify";
    case Job::kRead: return "read";
    case Job::kInfo: return "info";
  }
  return "update";
}

int RunJob(FlasherRun& run) {
  if (const int failed = ReachBootloader(run); failed != kExitSuccess) {
    return failed;
  }
  switch (run.line.job) {
    case Job::kUpdate:
    case Job::kIfDifferent:
      return RunUpdateJob(run);
    case Job::kVerify:
      return RunVerifyJob(run);
    case Job::kRead:
      return RunReadJob(run);
    case Job::kInfo:
      return RunInfoJob(run);
  }
  return kExitSuccess;
}

// The report of a run that got as far as `run` shows, ending with `status`,
// to the report's output once it was checked and found writable.
void Report(const FlasherRun& run, int status, const char* step, const timespec& start) {
  if (run.line.report_path == nullptr || run.outputs.report.kind == OutputKind::kUnchecked) {
    return;
  }
  RunReport report;
  report.mode = JobName(run.line.job);
  report.result = status == kExitSuccess ? run.result
                  : status == kExitFlashDiffers ? "differs"
                                                : "failed";
  report.status = status;
  report.step = step;
  report.interrupted = destroy_flag != 0;
  report.firmware_answers = run.firmware_answers;
  report.entry_request_taken = run.entry_request_sent ? (run.entry_request_taken ? 1 : 0) : -1;
  report.device = run.device;
  report.address = run.address_refused ? -1 : run.app_address;
  report.image = run.image_path;
  report.image_size = run.image.empty() ? -1 : static_cast<int64_t>(run.image.size());
  report.bootloader_version = run.bootloader_version;
  report.commands = run.commands;
  if (run.chip_known) {
    report.product_id = run.chip.product_id >= 0 ? run.chip.product_id : -1;
    report.part = run.chip.part != nullptr ? run.chip.part->name : nullptr;
    report.flash_size = run.chip.flash_size_read ? run.chip.flash_size : -1;
    report.read_protected = run.chip.read_protected;
  }
  report.backup = run.backup_saved;
  if (run.line.backup_path != nullptr) {
    report.backup_result = run.backup_result != nullptr ? run.backup_result : "not_taken";
  }
  report.read_file = run.read_saved;
  report.difference_address = run.difference_address;
  report.flash_byte = run.flash_byte;
  report.image_byte = run.image_byte;
  report.seconds = SecondsSince(start);
  if (const int error = WriteReport(run.outputs.report, report); error != 0) {
    PrintHint("cannot write the report %s (%s)", run.line.report_path, strerror(error));
  }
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
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  // Before any output is written: a reader of one that has gone (SIGPIPE)
  // costs that output, not the run.
  InstallSignalHandlers();
  FlasherRun run;
  if (!ParseCommandLine(argc, argv, &run.line)) {
    PrintUsage(run.line.program);
    CheckReportOfRefusedLine(argc, argv, run);
    Report(run, kExitOpeningChannels, "usage", start);
    CloseOutputs(run);
    return kExitOpeningChannels;
  }
  // Asked for help or the version: nothing else is done.
  if (run.line.help) {
    PrintHelp(run.line.program);
    return kExitSuccess;
  }
  if (run.line.version) {
    Print("flasher %s\n", kVersion);
    return kExitSuccess;
  }
  if (run.line.device != nullptr) {
    run.device = run.line.device;
  }
  if (run.line.bootloader_address >= 0) {
    run.bootloader_address = static_cast<uint8_t>(run.line.bootloader_address);
  }
  if (run.line.wait_started_ms >= 0) {
    run.wait_started_ms = static_cast<uint32_t>(run.line.wait_started_ms);
  }
  // Every file the run writes, before the bus is opened.
  int status = CheckOutputs(run);
  if (status == kExitSuccess) {
    TightenTimerSlack();
    status = RunJob(run);
  }
  // Releases what the run holds, each exactly once.
  CloseI2C();
  if (appI2CFd >= 0) {
    close(appI2CFd);
    appI2CFd = -1;
  }
  Report(run, status, status == kExitSuccess ? nullptr : run.failed_step, start);
  CloseOutputs(run);
  return status;
}
