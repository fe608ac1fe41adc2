// Runs a built executable as a child process and collects what it printed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct ProgramRun {
  int status = -1;   // exit status as a shell sees it; 128 + signal when killed
  std::string out;   // standard output
  std::string err;   // standard error
};

// Where the program's standard output goes: a file, a pipe that is read to
// its end, or a pipe whose reader has gone before the program starts (every
// write then fails with EPIPE and raises SIGPIPE).
enum class Capture { kFile, kPipe, kPipeWithoutReader };

struct ProgramOptions {
  std::vector<std::pair<std::string, std::string>> environment{};  // set in the child
  std::string directory{};                                         // working directory
  Capture capture = Capture::kFile;                               // how stdout is taken
  std::string preload{};                                           // the program's LD_PRELOAD
  std::vector<int> closed{};  // of 0, 1 and 2: closed when the program starts
  std::vector<int> ignored{};  // signals the program starts with ignored (nohup, a background job)
};

ProgramRun RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// A program started in the background, to be stopped and continued while
// another one runs.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // Waits until the program has stopped (SIGSTOP); false when it ended instead.
  bool WaitUntilStopped();
  // Continues a stopped program and waits for its end.
  ProgramRun ContinueToTheEnd();

 private:
  ProgramRun Collect(int status);

  int pid_ = -1;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  bool ended_ = false;
  int end_status_ = 0;
};

// A fresh directory under /tmp, removed with the object.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace testing_support
