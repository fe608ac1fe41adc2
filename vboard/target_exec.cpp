#include "target_exec.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace vboard {

namespace {

std::vector<std::string> SplitAtBlanks(const std::string& text) {
  std::istringstream words(text);
  std::vector<std::string> split;
  for (std::string word; words >> word;) split.push_back(word);
  return split;
}

// A program's path, looked up in PATH when `name` has no slash (qemu opens
// the file it is given and searches no PATH itself).
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Not execvp: a file the kernel cannot start (a target program without the
// emulator) must fail, not be handed to /bin/sh as a script.
void Exec(const std::vector<std::string>& argv) {
  const std::string path = FindProgram(argv[0]);
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  execv(path.c_str(), pointers.data());
}

}  // namespace

std::vector<std::string> TargetEmulator() {
  if (const char* chosen = std::getenv("BRIMVEX_EMULATOR")) return SplitAtBlanks(chosen);
#ifdef BRIMVEX_BUILD_EMULATOR
  return SplitAtBlanks(BRIMVEX_BUILD_EMULATOR);
#else
  return {};
#endif
}

void ExecTarget(const std::vector<std::string>& argv, const std::string& preload) {
  if (argv.empty()) {
    errno = EINVAL;
    return;
  }
  std::vector<std::string> command = TargetEmulator();
  if (command.empty()) {
    if (!preload.empty()) setenv("LD_PRELOAD", preload.c_str(), 1);
    Exec(argv);
    return;
  }
  if (!preload.empty()) {
    // qemu takes a comma as the end of one -E setting.
    if (preload.find(',') != std::string::npos) {
      errno = EINVAL;
      return;
    }
    command.insert(command.end(), {"-E", "LD_PRELOAD=" + preload});
  }
  command.push_back(FindProgram(argv[0]));
  command.insert(command.end(), argv.begin() + 1, argv.end());
  Exec(command);
}

}  // namespace vboard
