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

enum class Capture { kFile, kPipe };

struct ProgramOptions {
  std::vector<std::pair<std::string, std::string>> environment{};  // set in the child
  std::string directory{};                                         // working directory
  Capture capture = Capture::kFile;                               // how stdout is taken
  std::string preload{};                                           // the program's LD_PRELOAD
};

ProgramRun RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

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
