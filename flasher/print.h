// The flasher's output. The log (every line of the run) goes to standard
// output; hints for the person at the keyboard (why a step failed and what to
// do about it) go to standard error, one line each, prefixed "flasher: ".
//
// Each call leaves in one unbuffered write(2), so the interrupt handler's
// line (written with write(2) as well) always comes out in its place among the
// run's lines, whether standard output is a terminal, a pipe or a file.
#pragma once

// Prints a formatted text as it stands (a format carries its own newline).
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints a fixed text and a newline.
void PrintLine(const char* text);

// Writes a fixed text with nothing but write(2): for the signal handler.
void PrintFromSignalHandler(const char* text);

// Prints "flasher: ", the formatted text and a newline on standard error.
void PrintHint(const char* format, ...) __attribute__((format(printf, 1, 2)));
