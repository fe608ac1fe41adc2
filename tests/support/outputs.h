// The test process's standard output and standard error sent to a
// pseudo-terminal, files or a pipe while an action runs, and what reached
// each: for the output layer's tests (the log, hints, the status line).
#pragma once

#include <functional>
#include <string>

#include "process.h"

namespace testing_support {

enum class Outputs {
  kOneTerminal,      // both on the terminal
  kTerminalAndFile,  // standard error on the terminal, standard output in a file
  kOneFile,          // both in one file (2>&1)
  kTwoFiles,
  kFileAndPipe,      // standard output in a file, standard error into a pipe
};

struct Written {
  std::string terminal;
  std::string out;  // the file of standard output; with kOneFile, the one file
  std::string err;  // the file or pipe of standard error, when it has its own
};

Written OnOutputs(PseudoTerminal& terminal, Outputs outputs, const std::function<void()>& action);

}  // namespace testing_support
