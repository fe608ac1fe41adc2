// The flasher's output. The log (every line of the run) goes to standard
// output; hints for the person at the keyboard (why a step failed and what to
// do about it) go to standard error, one line each, prefixed "flasher: ";
// on a terminal, a status line (the progress line) sits on standard error
// below them and is rewritten in place.
//
// Each call leaves in unbuffered write(2)s made with the interrupt signals
// held back, so the interrupt handler's line (written with write(2) as well)
// always comes out in its place among the run's lines, whether standard
// output is a terminal, a pipe or a file.
//
// The log's bytes are the same wherever standard error goes: what keeps the
// person's screen readable (a hint on a line of its own, the status line
// making way for a log line) is written on standard error only.
#pragma once

#include <csignal>
#include <span>

// Holds back SIGINT and SIGTERM until ReleaseInterrupts(previous): the
// output is written with them held back, so that the handler's own line can
// come only between two of the run's lines, never inside one, and finds the
// status line's flags as they are on the screen; the entry request is sent
// with them held back, so that an interrupt either stops it or comes after.
sigset_t HoldInterrupts();
void ReleaseInterrupts(const sigset_t& previous);

// Prints a formatted text as it stands (a format carries its own newline).
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats a text into `into` (cut at its end, which still says most of it)
// and returns it: for a reason that names values, printed later.
const char* FormatText(std::span<char> into, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Prints a fixed text and a newline.
void PrintLine(const char* text);

// Writes a fixed text with nothing but write(2): for the signal handler.
// A status line on the same terminal is erased first, so that the text
// starts at the line's start.
void PrintFromSignalHandler(const char* text);

// Prints "flasher: ", the formatted text and a newline on standard error.
// The hint starts on a line of its own: when standard output and standard
// error are the same terminal or file and the log's last write left its line
// open, it starts with a newline. A hint identical to one already printed on
// the same standard error is not printed again (both channels failing to
// open for the same reason make one hint).
void PrintHint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Shows `text` as the status line: carriage return, the text, erase to the
// end of the line, with no newline; the next call rewrites it in place. For
// a terminal on standard error only: the caller decides that it is one.
// While it is shown, a hint (and a log line, when standard output writes to
// the same terminal) erases it, takes the line, and puts it back after.
// Over a log line left open it waits for the log's newline.
void PrintStatusLine(const char* text);

// Erases the status line and forgets it.
void ClearStatusLine();
