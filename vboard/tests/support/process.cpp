#include "process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "target_exec.h"

namespace testing_support {

namespace {

std::string Drain(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// In the child: sets up the standard descriptors, the directory and the
// environment, then becomes the program.
[[noreturn]] void ExecChild(const std::vector<std::string>& argv, const ProgramOptions& options,
                            int out_fd, int err_fd) {
  const int null_input = open("/dev/null", O_RDONLY);
  dup2(null_input, STDIN_FILENO);
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  // The program starts with standard input, output and error only, as from a shell.
  close_range(3, ~0U, 0);
  for (const int fd : options.closed) close(fd);
  for (const int signum : options.ignored) signal(signum, SIG_IGN);
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
  for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
  vboard::ExecTarget(argv, options.preload);
  _exit(127);
}

int ShellStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string DrainFile(std::FILE* file) {
  std::rewind(file);
  return Drain(fileno(file));
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
  // Standard error goes to a file or the terminal; standard output to a
  // file, a pipe or the terminal.
  std::FILE* err_file = std::tmpfile();
  std::FILE* out_file = std::tmpfile();
  int out_pipe[2] = {-1, -1};
  const bool piped = options.capture != Capture::kFile;
  if (piped && options.terminal != Terminal::kNone) {
    throw std::runtime_error("a terminal is read to its end: standard output goes to a file");
  }
  if (piped && pipe(out_pipe) != 0) {
    throw std::runtime_error("pipe");
  }
  if (options.capture == Capture::kPipeWithoutReader) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  std::optional<PseudoTerminal> terminal;
  int out_fd = piped ? out_pipe[1] : fileno(out_file);
  int err_fd = fileno(err_file);
  if (options.terminal != Terminal::kNone) {
    terminal.emplace();
    err_fd = terminal->slave();
    if (options.terminal == Terminal::kStandardOutputAndError) out_fd = terminal->slave();
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    ExecChild(argv, options, out_fd, err_fd);
  }
  ProgramRun run;
  if (piped) {
    close(out_pipe[1]);
  }
  if (options.capture == Capture::kPipe) {
    run.out = Drain(out_pipe[0]);
    close(out_pipe[0]);
  }
  if (terminal) {
    terminal->CloseSlave();
    run.terminal = terminal->ReadToEnd();
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  run.status = ShellStatus(status);
  if (options.capture == Capture::kFile) {
    run.out = DrainFile(out_file);
  }
  run.err = DrainFile(err_file);
  std::fclose(out_file);
  std::fclose(err_file);
  return run;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const ProgramOptions& options)
    : out_(std::tmpfile()), err_(std::tmpfile()) {
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) ExecChild(argv, options, fileno(out_), fileno(err_));
  if (pid_ < 0) throw std::runtime_error("fork");
}

BackgroundProgram::~BackgroundProgram() {
  if (!ended_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
    }
  }
  std::fclose(out_);
  std::fclose(err_);
}

bool BackgroundProgram::WaitUntilStopped() {
  int status = 0;
  while (waitpid(pid_, &status, WUNTRACED) < 0) {
  }
  if (WIFSTOPPED(status)) return true;
  ended_ = true;
  end_status_ = status;
  return false;
}

ProgramRun BackgroundProgram::ContinueToTheEnd() {
  if (!ended_) {
    kill(pid_, SIGCONT);
    while (waitpid(pid_, &end_status_, 0) < 0) {
    }
    ended_ = true;
  }
  return Collect(end_status_);
}

ProgramRun BackgroundProgram::Collect(int status) {
  ProgramRun run;
  run.status = ShellStatus(status);
  run.out = DrainFile(out_);
  run.err = DrainFile(err_);
  return run;
}

PseudoTerminal::PseudoTerminal() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error("posix_openpt");
  }
  char path[64];
  if (ptsname_r(master_, path, sizeof path) != 0) throw std::runtime_error("ptsname_r");
  slave_ = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error(std::string("open ") + path);
  termios raw{};
  tcgetattr(slave_, &raw);
  cfmakeraw(&raw);
  if (tcsetattr(slave_, TCSANOW, &raw) != 0) throw std::runtime_error("tcsetattr");
}

PseudoTerminal::~PseudoTerminal() {
  CloseSlave();
  close(master_);
}

void PseudoTerminal::CloseSlave() {
  if (slave_ >= 0) close(slave_);
  slave_ = -1;
}

std::string PseudoTerminal::ReadAvailable() {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(master_, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

std::string PseudoTerminal::ReadToEnd() {
  std::string text;
  char chunk[4096];
  for (;;) {
    pollfd ready{.fd = master_, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t n = read(master_, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      break;  // EIO: the last descriptor of the slave side was closed
    }
  }
  return text;
}

std::string WithoutStatusLine(const std::string& terminal) {
  std::string text;
  for (std::size_t i = 0; i < terminal.size();) {
    if (terminal[i] == '\r') {
      const std::size_t end = terminal.find("\033[K", i);
      if (end == std::string::npos) throw std::runtime_error("a status line that is not erased");
      i = end + 3;
      continue;
    }
    text += terminal[i++];
  }
  return text;
}

TemporaryDirectory::TemporaryDirectory() {
  char pattern[] = "/tmp/brimvex-test.XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace testing_support
