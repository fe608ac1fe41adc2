// Every file the flasher hands over (--read, --backup, --report) goes
// through here. What stands at the path decides how it is written, and that
// is decided before the bus is opened: a regular file (or a link to one) is
// replaced whole or not at all, in its own directory; a character device, a
// FIFO, or the very file that standard output or standard error writes to
// is written directly, never replaced; anything else is refused. Nothing
// the system keeps in /dev changes kind, whoever runs the flasher.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <span>

enum class OutputKind {
  kUnchecked,  // not located yet, or refused
  kFile,       // a regular file, made or replaced whole beside itself
  kStream,     // written directly through a descriptor opened before the bus
};

// Which file a path names: the file itself when one is there (after the
// links), else the directory that would hold it and the name in it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool exists = false;
  const char* name = nullptr;  // when it does not exist: the name in the directory
};

struct OutputFile {
  const char* given = nullptr;  // the path as the command line names it
  OutputKind kind = OutputKind::kUnchecked;
  FileIdentity identity;
  mode_t mode = 0;              // what stands there, after the links (0: nothing yet)
  bool existed = false;         // kFile: a file stood there when it was located
  char path[PATH_MAX] = {};     // kFile: the file written, the links that lead to it followed
  int fd = -1;                  // kStream, once opened
};

// What stands at `given`, and how it would be written. Opens nothing.
// Returns nullptr, or why it cannot take the output, as the owner should
// read it after "PATH: " (a directory, a link to nothing, a socket, a
// missing directory, ...).
const char* LocateOutput(const char* given, OutputFile* output);

// Makes sure a located output can be written, before anything is sent to the
// board: a file's directory can take a new file; a device or FIFO opens for
// writing (a FIFO only while a process reads it) and stays open until
// CloseOutput. Returns nullptr, or why not.
const char* OpenOutput(OutputFile* output);

// Writes `bytes` to an opened output: the whole file, or through the
// descriptor. Returns 0 or the errno of the step that failed.
int WriteOutput(const OutputFile& output, std::span<const uint8_t> bytes);

void CloseOutput(OutputFile* output);

// Whether two paths name the same file (the same device and inode, or the
// same name in the same directory for a file that does not exist yet).
bool SameFile(const FileIdentity& a, const FileIdentity& b);

// The identity of `path`, as LocateOutput takes it. Returns false when the
// path leads nowhere a file could be (its directory does not exist).
bool IdentifyFile(const char* path, FileIdentity* identity);

// What an output that is a regular file held before it is written.
enum class PreviousContent {
  kNone,       // no file there, or not a regular file
  kSame,       // the same bytes
  kOther,      // other bytes (or bytes that could not be read)
};

// Compares what the file of `output` holds with `bytes`, reading it in
// small pieces. `size` receives its size when there is one.
PreviousContent CompareWithPrevious(const OutputFile& output, std::span<const uint8_t> bytes,
                                    int64_t* size);
