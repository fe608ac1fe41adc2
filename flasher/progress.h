// Progress for the person at a terminal: one line on standard error,
// rewritten in place, with the step, the percentage of its units done and
// the time left ("writing  45%, about 11 s left"). Only when standard error
// is a terminal: on a pipe or in a file nothing of it is written, and
// nothing ever goes to standard output, whose log stays as it is (print.h
// keeps the line and the log apart on a shared terminal).
//
// One step at a time, the same three calls around each loop:
//
//   ProgressBegin(kProgressVerifying, block_count);
//   for (int block = 0; block < block_count; ++block) {
//     ... one Read Memory of the block, its log line, a return on failure ...
//     ProgressAdvance(block + 1);          // the units done so far
//   }
//   ProgressEnd();                         // on every way out: failures too
//
// A loop that returns from inside is wrapped: Begin, call it, End (the
// block loop in programming.cpp). A loop that several jobs share advances,
// and each job names the step around it: ReadFlashBlocks advances by the
// blocks read, and a verify begins kProgressVerifying around it, a read or
// a backup kProgressReading. Advancing with no step begun shows nothing.
//
// Units: erased pages for kProgressErasing, 256-byte blocks for the other
// steps; kProgressWriting counts a block's Write Memory and its read-back
// as one unit, kProgressVerifying and kProgressReading one Read Memory of a
// block. Another unit size still shows the percentage, and its time left
// once the pace is measured.
//
// The time left starts from the owner's wait for those units on the standard
// 100 kHz bus, and follows the pace measured in this step once a few units
// are done. The line changes at most every 100 ms. Not for the interrupt
// handler; no heap.
#pragma once

inline constexpr const char* kProgressErasing = "erasing";
inline constexpr const char* kProgressWriting = "writing";
inline constexpr const char* kProgressVerifying = "verifying";
inline constexpr const char* kProgressReading = "reading";

// Starts a step of `total` units and shows its line at 0 % (when standard
// error is a terminal and total is above 0; otherwise the step shows
// nothing). A step still shown is replaced.
void ProgressBegin(const char* step, int total);

// `done` units of the step are done (counted from its start, not since the
// last call). Rewrites the line when 100 ms have passed since it last did.
void ProgressAdvance(int done);

// Ends the step: its line is erased. Nothing when no step is shown.
void ProgressEnd();
