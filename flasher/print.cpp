#include "print.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kLineCapacity = 512;

void WriteAll(const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(STDOUT_FILENO, text, length);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // a closed or full standard output is not the run's failure
    }
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

// Writes one line of the run with SIGINT held back, so that the handler's own
// line can come only between two lines of the run, never inside one.
void WriteLineOfRun(const char* text, std::size_t length) {
  sigset_t interrupt;
  sigset_t previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigprocmask(SIG_BLOCK, &interrupt, &previous);
  WriteAll(text, length);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void Print(const char* format, ...) {
  char line[kLineCapacity];
  va_list arguments;
  va_start(arguments, format);
  const int length = vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length < 0) {
    return;
  }
  const auto size = static_cast<std::size_t>(length);
  WriteLineOfRun(line, size < sizeof line ? size : sizeof line - 1);
}

void PrintLine(const char* text) { Print("%s\n", text); }

void PrintFromSignalHandler(const char* text) { WriteAll(text, strlen(text)); }
