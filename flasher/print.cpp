#include "print.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kLineCapacity = 512;

void WriteAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, text, length);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // a closed or full output, or a reader gone, is not the run's failure
    }
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

// Writes one line of the run with the interrupt signals held back, so that
// the handler's own line can come only between two lines, never inside one.
void WriteLineOfRun(int fd, const char* text, std::size_t length) {
  sigset_t interrupt;
  sigset_t previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigaddset(&interrupt, SIGTERM);
  sigprocmask(SIG_BLOCK, &interrupt, &previous);
  WriteAll(fd, text, length);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Formats into `line`; returns the length of the text, cut to what the
// buffer holds.
std::size_t Format(char (&line)[kLineCapacity], const char* format, va_list arguments) {
  const int length = vsnprintf(line, sizeof line, format, arguments);
  if (length < 0) {
    return 0;
  }
  const auto size = static_cast<std::size_t>(length);
  return size < sizeof line ? size : sizeof line - 1;
}

}  // namespace

void Print(const char* format, ...) {
  char line[kLineCapacity];
  va_list arguments;
  va_start(arguments, format);
  const std::size_t length = Format(line, format, arguments);
  va_end(arguments);
  WriteLineOfRun(STDOUT_FILENO, line, length);
}

void PrintLine(const char* text) { Print("%s\n", text); }

void PrintFromSignalHandler(const char* text) { WriteAll(STDOUT_FILENO, text, strlen(text)); }

void PrintHint(const char* format, ...) {
  char text[kLineCapacity];
  va_list arguments;
  va_start(arguments, format);
  const std::size_t length = Format(text, format, arguments);
  va_end(arguments);
  char line[kLineCapacity + 16];
  const int written = snprintf(line, sizeof line, "flasher: %.*s\n", static_cast<int>(length), text);
  if (written > 0) {
    WriteLineOfRun(STDERR_FILENO, line, static_cast<std::size_t>(written));
  }
}
