#include "process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
  // Standard error always goes to a file; standard output to a file or a pipe.
  std::FILE* err_file = std::tmpfile();
  std::FILE* out_file = std::tmpfile();
  int out_pipe[2] = {-1, -1};
  if (options.capture == Capture::kPipe && pipe(out_pipe) != 0) {
    throw std::runtime_error("pipe");
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int null_input = open("/dev/null", O_RDONLY);
    dup2(null_input, STDIN_FILENO);
    dup2(options.capture == Capture::kPipe ? out_pipe[1] : fileno(out_file), STDOUT_FILENO);
    dup2(fileno(err_file), STDERR_FILENO);
    // The program starts with standard input, output and error only, as from a shell.
    close_range(3, ~0U, 0);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
    vboard::ExecTarget(argv, options.preload);
    _exit(127);
  }
  ProgramRun run;
  if (options.capture == Capture::kPipe) {
    close(out_pipe[1]);
    run.out = Drain(out_pipe[0]);
    close(out_pipe[0]);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (options.capture == Capture::kFile) {
    std::rewind(out_file);
    run.out = Drain(fileno(out_file));
  }
  std::rewind(err_file);
  run.err = Drain(fileno(err_file));
  std::fclose(out_file);
  std::fclose(err_file);
  return run;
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
