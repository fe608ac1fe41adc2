// The files a run writes, checked before the bus is opened: none of them is
// the image or another of them, each is a kind the flasher writes, and each
// can be written. A slip on the command line then costs nothing: the board
// was not touched and every file is as it was.
#include <array>
#include <cstring>

#include "command_line.h"
#include "exit_codes.h"
#include "image_file.h"
#include "output_file.h"
#include "print.h"
#include "run.h"

namespace {

struct NamedOutput {
  const char* option;
  const char* path;
  OutputFile* output;
  bool usable;
};

constexpr std::size_t kOutputs = 3;
using NamedOutputs = std::array<NamedOutput, kOutputs>;

NamedOutputs OutputsOf(FlasherRun& run) {
  return {NamedOutput{"--read", run.line.read_path, &run.outputs.read, true},
          NamedOutput{"--backup", run.line.backup_path, &run.outputs.backup, true},
          NamedOutput{"--report", run.line.report_path, &run.outputs.report, true}};
}

// The same text, or the same file by another name (a link, "./", a hard link).
bool NameTheSameFile(const char* a, const char* b) {
  if (strcmp(a, b) == 0) {
    return true;
  }
  FileIdentity first;
  FileIdentity second;
  return IdentifyFile(a, &first) && IdentifyFile(b, &second) && SameFile(first, second);
}

// The image the command line names, or the default one of a job that reads
// it.
const char* ImageOf(const CommandLine& line) {
  if (line.image_path != nullptr) {
    return line.image_path;
  }
  return TakesImage(line.job) ? kDefaultImagePath : nullptr;
}

// Refuses, with the usage lines once, each output that names the image or
// another output. Returns whether one did.
bool RefuseClashes(const FlasherRun& run, NamedOutputs& named) {
  bool clash = false;
  const auto refuse = [&](NamedOutput& output) {
    if (!clash) {
      PrintUsage(run.line.program);
    }
    clash = true;
    output.usable = false;
  };
  const char* image = ImageOf(run.line);
  for (std::size_t i = 0; i < kOutputs; ++i) {
    NamedOutput& output = named[i];
    if (output.path == nullptr) {
      continue;
    }
    if (image != nullptr && NameTheSameFile(output.path, image)) {
      refuse(output);
      PrintHint("%s %s names the image file, which an output never replaces: name another file",
                output.option, output.path);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (named[j].path != nullptr && NameTheSameFile(named[j].path, output.path)) {
        refuse(named[j]);
        refuse(output);
        PrintHint("%s %s and %s %s name the same file: give each its own", named[j].option,
                  named[j].path, output.option, output.path);
      }
    }
  }
  return clash;
}

// Says why `named` cannot be written, and leaves it out of the run.
bool Refused(NamedOutput& named, const char* why) {
  if (why == nullptr) {
    return false;
  }
  PrintHint("%s: %s", named.path, why);
  CloseOutput(named.output);
  named.output->kind = OutputKind::kUnchecked;
  named.usable = false;
  return true;
}

}  // namespace

int CheckOutputs(FlasherRun& run) {
  NamedOutputs named = OutputsOf(run);
  const bool clash = RefuseClashes(run, named);
  bool refused = false;
  for (NamedOutput& output : named) {
    if (output.path != nullptr && output.usable) {
      refused |= Refused(output, LocateOutput(output.path, output.output));
    }
  }
  // Opening a device or a FIFO can be felt (the FIFO's reader wakes): only
  // for a run that goes on, and for the report that says why it does not.
  for (NamedOutput& output : named) {
    if (output.path != nullptr && output.usable &&
        (!(clash || refused) || output.output == &run.outputs.report)) {
      refused |= Refused(output, OpenOutput(output.output));
    }
  }
  if (clash || refused) {
    run.failed_step = clash ? "usage" : "output";
    return kExitOpeningChannels;
  }
  return kExitSuccess;
}

void CheckReportOfRefusedLine(int argc, const char* const argv[], FlasherRun& run) {
  const char* report = run.line.report_path;
  if (report == nullptr) {
    return;
  }
  for (int index = 1; index < argc; ++index) {
    const char* argument = argv[index];
    const char* equals = argument[0] == '-' ? strchr(argument, '=') : nullptr;
    const char* value = equals != nullptr ? equals + 1 : argument;
    if (value == report || *value == '\0') {
      continue;  // the report's own, or no file
    }
    if (NameTheSameFile(value, report)) {
      PrintHint("the report is not written to %s: another argument names the same file", report);
      return;
    }
  }
  NamedOutput named{"--report", report, &run.outputs.report, true};
  if (!Refused(named, LocateOutput(report, named.output))) {
    static_cast<void>(Refused(named, OpenOutput(named.output)));
  }
}

void CloseOutputs(FlasherRun& run) {
  CloseOutput(&run.outputs.read);
  CloseOutput(&run.outputs.backup);
  CloseOutput(&run.outputs.report);
}
