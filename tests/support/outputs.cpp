#include "outputs.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace testing_support {

namespace {

std::string Contents(int fd) {
  std::string text;
  char chunk[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

Written OnOutputs(PseudoTerminal& terminal, Outputs outputs, const std::function<void()>& action) {
  std::fflush(nullptr);
  const int saved_out = dup(STDOUT_FILENO);
  const int saved_err = dup(STDERR_FILENO);
  const int out_file = memfd_create("out", 0);
  int err_file = memfd_create("err", 0);
  int err_pipe[2] = {-1, -1};
  switch (outputs) {
    case Outputs::kOneTerminal:
      dup2(terminal.slave(), STDOUT_FILENO);
      dup2(terminal.slave(), STDERR_FILENO);
      break;
    case Outputs::kTerminalAndFile:
      dup2(out_file, STDOUT_FILENO);
      dup2(terminal.slave(), STDERR_FILENO);
      break;
    case Outputs::kOneFile:
      dup2(out_file, STDOUT_FILENO);
      dup2(out_file, STDERR_FILENO);
      break;
    case Outputs::kTwoFiles:
      dup2(out_file, STDOUT_FILENO);
      dup2(err_file, STDERR_FILENO);
      break;
    case Outputs::kFileAndPipe:
      if (pipe(err_pipe) != 0) throw std::runtime_error("pipe");
      dup2(out_file, STDOUT_FILENO);
      dup2(err_pipe[1], STDERR_FILENO);
      close(err_pipe[1]);
      break;
  }
  action();
  std::fflush(nullptr);
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  Written written{terminal.ReadAvailable(), Contents(out_file), ""};
  if (outputs == Outputs::kFileAndPipe) {
    // Its writer is gone: read to its end (what a test writes fits a pipe's buffer).
    close(err_file);
    err_file = err_pipe[0];
  }
  written.err = Contents(err_file);
  close(out_file);
  close(err_file);
  return written;
}

}  // namespace testing_support
