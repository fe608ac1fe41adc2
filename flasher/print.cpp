#include "print.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kLineCapacity = 512;

// Carriage return and "erase to the end of the line" (ECMA-48 EL, CSI K):
// takes the status line off the screen and leaves the cursor at its start.
constexpr std::array<char, 4> kEraseLine{'\r', '\033', '[', 'K'};

// The status line's drawing: carriage return, the text, erase to the end of
// the line (what a longer text before it left), and the terminating null.
constexpr std::size_t kStatusCapacity = 160;
constexpr int kStatusTextMax = static_cast<int>(kStatusCapacity - kEraseLine.size() - 1);

// Hints printed so far in the run, by a hash of their text: a run prints a
// handful, and a hint that finds the list full is printed.
constexpr std::size_t kRememberedHints = 32;

// Whether the log's last write left its line open (no newline at its end).
// The handler's own line changes it, hence sig_atomic_t.
volatile std::sig_atomic_t log_line_open = 0;

// The status line: its drawing (0 bytes: none), whether it is on the screen
// now, and whether standard output writes to the same terminal, so that the
// log's lines must make way for it. The handler reads and clears the flags.
std::array<char, kStatusCapacity> status_drawing{};
std::size_t status_length = 0;
volatile std::sig_atomic_t status_on_screen = 0;
volatile std::sig_atomic_t status_shares_log = 0;

// The hints printed, and the file they went to: a new standard error has
// seen none of them.
std::array<uint64_t, kRememberedHints> printed_hints{};
std::size_t printed_hint_count = 0;
dev_t hints_device = 0;
ino_t hints_inode = 0;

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

}  // namespace

sigset_t HoldInterrupts() {
  sigset_t interrupt;
  sigset_t previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigaddset(&interrupt, SIGTERM);
  sigprocmask(SIG_BLOCK, &interrupt, &previous);
  return previous;
}

void ReleaseInterrupts(const sigset_t& previous) { sigprocmask(SIG_SETMASK, &previous, nullptr); }

namespace {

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

// Whether two descriptors write to the same file: the same terminal, pipe
// or file, whichever descriptors or opens reach it.
bool SameFile(int first, int second) {
  struct stat first_status {};
  struct stat second_status {};
  return fstat(first, &first_status) == 0 && fstat(second, &second_status) == 0 &&
         first_status.st_dev == second_status.st_dev && first_status.st_ino == second_status.st_ino;
}

void NoteLogEnd(const char* text, std::size_t length) {
  if (length > 0) {
    log_line_open = text[length - 1] != '\n' ? 1 : 0;
  }
}

void EraseStatusLine() {
  if (status_on_screen != 0) {
    WriteAll(STDERR_FILENO, kEraseLine.data(), kEraseLine.size());
    status_on_screen = 0;
  }
}

// Puts the status line on the screen, unless the log has left its line
// open on the same terminal: the status line would overwrite it.
void DrawStatusLine() {
  if (status_length == 0 || (status_shares_log != 0 && log_line_open != 0)) {
    return;
  }
  WriteAll(STDERR_FILENO, status_drawing.data(), status_length);
  status_on_screen = 1;
}

// FNV-1a, 64 bits.
uint64_t HashOf(const char* text, std::size_t length) {
  uint64_t hash = 0xcbf29ce484222325U;
  for (std::size_t i = 0; i < length; ++i) {
    hash = (hash ^ static_cast<uint8_t>(text[i])) * 0x100000001b3U;
  }
  return hash;
}

// Whether this hint was printed before on the standard error of now; if
// not, it is remembered as printed.
bool PrintedBefore(const char* text, std::size_t length) {
  struct stat output {};
  if (fstat(STDERR_FILENO, &output) != 0 || output.st_dev != hints_device ||
      output.st_ino != hints_inode) {
    hints_device = output.st_dev;
    hints_inode = output.st_ino;
    printed_hint_count = 0;
  }
  const uint64_t hash = HashOf(text, length);
  for (std::size_t i = 0; i < printed_hint_count; ++i) {
    if (printed_hints[i] == hash) {
      return true;
    }
  }
  if (printed_hint_count < printed_hints.size()) {
    printed_hints[printed_hint_count++] = hash;
  }
  return false;
}

}  // namespace

void Print(const char* format, ...) {
  char line[kLineCapacity];
  va_list arguments;
  va_start(arguments, format);
  const std::size_t length = Format(line, format, arguments);
  va_end(arguments);
  const sigset_t previous = HoldInterrupts();
  const bool makes_way = status_shares_log != 0;
  if (makes_way) {
    EraseStatusLine();
  }
  WriteAll(STDOUT_FILENO, line, length);
  NoteLogEnd(line, length);
  if (makes_way) {
    DrawStatusLine();
  }
  ReleaseInterrupts(previous);
}

void PrintLine(const char* text) { Print("%s\n", text); }

void PrintFromSignalHandler(const char* text) {
  if (status_on_screen != 0 && status_shares_log != 0) {
    WriteAll(STDERR_FILENO, kEraseLine.data(), kEraseLine.size());
    status_on_screen = 0;
  }
  const std::size_t length = strlen(text);
  WriteAll(STDOUT_FILENO, text, length);
  NoteLogEnd(text, length);
}

void PrintHint(const char* format, ...) {
  char text[kLineCapacity];
  va_list arguments;
  va_start(arguments, format);
  const std::size_t length = Format(text, format, arguments);
  va_end(arguments);
  const bool shares_log = SameFile(STDOUT_FILENO, STDERR_FILENO);
  const sigset_t previous = HoldInterrupts();
  if (!PrintedBefore(text, length)) {
    const char* line_start = shares_log && log_line_open != 0 ? "\n" : "";
    char line[kLineCapacity + 16];
    const int written = snprintf(line, sizeof line, "%sflasher: %.*s\n", line_start,
                                 static_cast<int>(length), text);
    EraseStatusLine();
    if (written > 0) {
      WriteAll(STDERR_FILENO, line, static_cast<std::size_t>(written));
      if (shares_log) {
        log_line_open = 0;
      }
    }
    DrawStatusLine();
  }
  ReleaseInterrupts(previous);
}

void PrintStatusLine(const char* text) {
  const bool shares_log = SameFile(STDOUT_FILENO, STDERR_FILENO);
  const sigset_t previous = HoldInterrupts();
  std::array<char, kStatusCapacity> drawing{};
  const int length =
      snprintf(drawing.data(), drawing.size(), "\r%.*s\033[K", kStatusTextMax, text);
  const std::size_t drawing_length = length > 0 ? static_cast<std::size_t>(length) : 0;
  // The same line again is not sent again: over SSH every change is a packet.
  const bool unchanged = status_on_screen != 0 && drawing_length == status_length &&
                         memcmp(drawing.data(), status_drawing.data(), drawing_length) == 0;
  status_drawing = drawing;
  status_length = drawing_length;
  status_shares_log = shares_log ? 1 : 0;
  if (!unchanged) {
    DrawStatusLine();
  }
  ReleaseInterrupts(previous);
}

void ClearStatusLine() {
  const sigset_t previous = HoldInterrupts();
  EraseStatusLine();
  status_length = 0;
  status_shares_log = 0;
  ReleaseInterrupts(previous);
}

const char* FormatText(std::span<char> into, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  static_cast<void>(vsnprintf(into.data(), into.size(), format, arguments));
  va_end(arguments);
  return into.data();
}
