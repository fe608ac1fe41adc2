// Runs a built executable as a child process and collects what it printed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct ProgramRun {
  int status = -1;        // exit status as a shell sees it; 128 + signal when killed
  std::string out;        // standard output
  std::string err;        // standard error
  std::string terminal;   // what reached the terminal, when one was given
};

// Where the program's standard output goes: a file, a pipe that is read to
// its end, or a pipe whose reader has gone before the program starts (every
// write then fails with EPIPE and raises SIGPIPE).
enum class Capture { kFile, kPipe, kPipeWithoutReader };

// Which of the program's standard descriptors go to a pseudo-terminal
// (ProgramRun::terminal then holds what it wrote there, and out or err
// nothing). Standard output reaches the terminal only with Capture::kFile.
enum class Terminal { kNone, kStandardError, kStandardOutputAndError };

struct ProgramOptions {
  std::vector<std::pair<std::string, std::string>> environment{};  // set in the child
  std::string directory{};                                         // working directory
  Capture capture = Capture::kFile;                               // how stdout is taken
  std::string preload{};                                           // the program's LD_PRELOAD
  std::vector<int> closed{};  // of 0, 1 and 2: closed when the program starts
  std::vector<int> ignored{};  // signals the program starts with ignored (nohup, a background job)
  Terminal terminal = Terminal::kNone;
};

// A pseudo-terminal in raw mode: what a program writes on its slave side
// comes out on the master side byte for byte (no newline becomes "\r\n"),
// and the slave is still a terminal to the program (isatty).
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int slave() const { return slave_; }
  void CloseSlave();

  // What was written on the slave side so far, without waiting (the kernel
  // hands over what is pending before it answers that nothing is there).
  std::string ReadAvailable();
  // Everything, until every descriptor of the slave side is closed.
  std::string ReadToEnd();

 private:
  int master_ = -1;
  int slave_ = -1;
};

// A terminal's text without the status line drawn on it: every drawing
// (carriage return, text, erase to the end of the line) and every erase
// taken out. What is left is what scrolled: the lines written on it.
std::string WithoutStatusLine(const std::string& terminal);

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
  // Kills the program with SIGKILL (stopped or not) and waits for its end.
  ProgramRun Kill();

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

// A text's bytes, as the programs' byte spans take them.
inline std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace testing_support
