// A regular file the flasher hands to its caller (a saved flash, a backup,
// the run's report): it appears at its path complete, or not at all.
#pragma once

#include <cstdint>
#include <span>

// Writes `bytes` to a new file in the directory of `path` under a temporary
// name of its own (created exclusively, never through a link, mode 0600 from
// the start: flash contents can be a secret), flushes it to the disk, renames
// it over `path` and flushes the directory. Whatever was at `path` (a file, a
// symbolic link) is replaced, never written through. On a failure nothing is
// left behind and `path` keeps what it held. Returns 0 or the errno of the
// step that failed; EISDIR for a `path` that names a directory. Prints
// nothing.
int WriteFileAtomically(const char* path, std::span<const uint8_t> bytes);

// Writes all of `bytes` to `fd`, resuming after an interrupted or short
// write. A file size limit (ulimit -f) ends it with EFBIG rather than ending
// the process with SIGXFSZ. Returns 0 or the errno of the write that failed.
int WriteAllBytes(int fd, std::span<const uint8_t> bytes);
