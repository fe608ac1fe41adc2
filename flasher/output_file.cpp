#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "atomic_file.h"
#include "print.h"

namespace {

// A reason that names a path, formatted.
std::array<char, 512> why_text;

// The directory part of `path` (through its last '/', "." for a bare
// name) into `directory`; the name after it in `*name`. False when the
// directory part does not fit.
bool SplitPath(const char* path, std::span<char> directory, const char** name) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    *name = path;
    std::strncpy(directory.data(), ".", directory.size());
    return true;
  }
  const auto length = static_cast<std::size_t>(slash - path) + 1;
  if (length >= directory.size()) {
    return false;
  }
  std::memcpy(directory.data(), path, length);
  directory[length] = '\0';
  *name = slash + 1;
  return true;
}

bool SameFileAs(const struct stat& status, int fd) {
  struct stat other {};
  return fstat(fd, &other) == 0 && other.st_dev == status.st_dev && other.st_ino == status.st_ino;
}

// The standard descriptor (1 or 2) that writes to the file `identity`
// names, or -1. Such a file is written through that descriptor: renaming
// over it would take the log's file away from the log.
int StandardDescriptorOf(const FileIdentity& identity) {
  if (!identity.exists) {
    return -1;
  }
  struct stat status {};
  status.st_dev = identity.device;
  status.st_ino = identity.inode;
  constexpr std::array kStandard{STDOUT_FILENO, STDERR_FILENO};
  const auto* found = std::find_if(kStandard.begin(), kStandard.end(),
                                   [&status](int fd) { return SameFileAs(status, fd); });
  return found == kStandard.end() ? -1 : *found;
}

const char* CopyPath(const char* from, OutputFile* output) {
  if (strlen(from) >= sizeof output->path) {
    return strerror(ENAMETOOLONG);
  }
  std::strncpy(output->path, from, sizeof output->path);
  return nullptr;
}

// A regular file at `given`: replaced where it lies, so a link to it leads
// the new file beside it and stays a link.
const char* LocateRegularFile(const char* given, OutputFile* output) {
  output->existed = true;
  struct stat link {};
  if (lstat(given, &link) != 0 || !S_ISLNK(link.st_mode)) {
    return CopyPath(given, output);
  }
  if (realpath(given, output->path) == nullptr) {
    return strerror(errno);
  }
  return nullptr;
}

const char* KindRefused(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a directory: name a file in it";
  }
  if (S_ISBLK(mode)) {
    return "a block device: the flasher writes a file, a character device or a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket: the flasher writes a file, a character device or a FIFO";
  }
  return "neither a file, a character device nor a FIFO";
}

// Nothing at `given`: a new file, in a directory that exists.
const char* LocateNewFile(const char* given, OutputFile* output) {
  struct stat link {};
  if (lstat(given, &link) == 0) {
    return "a symbolic link to nothing: name the file itself";
  }
  if (!IdentifyFile(given, &output->identity)) {
    return strerror(errno);
  }
  if (output->identity.exists) {
    return "changed while it was checked";  // made there in between
  }
  if (*output->identity.name == '\0') {
    return strerror(EISDIR);  // "dir/": a directory by its very form
  }
  output->existed = false;
  return CopyPath(given, output);
}

const char* DirectoryTakesNewFile(const char* path) {
  std::array<char, PATH_MAX> directory{};
  const char* name = nullptr;
  if (!SplitPath(path, directory, &name)) {
    return strerror(ENAMETOOLONG);
  }
  // Writing a name into it, and finding it there, as the effective user.
  if (faccessat(AT_FDCWD, directory.data(), W_OK | X_OK, AT_EACCESS) != 0) {
    return FormatText(why_text, "its directory %s cannot take a new file (%s)",
                      directory.data(), strerror(errno));
  }
  return nullptr;
}

// Opens a device or FIFO for writing without waiting: a FIFO that nobody
// reads refuses at once (ENXIO) instead of holding the run before the bus;
// the writes then wait as usual.
const char* OpenStream(OutputFile* output) {
  const int standard = StandardDescriptorOf(output->identity);
  if (standard >= 0) {
    output->fd = fcntl(standard, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    return output->fd < 0 ? strerror(errno) : nullptr;
  }
  const int fd = open(output->given, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENXIO && S_ISFIFO(output->mode)
               ? "a FIFO that no process reads: start its reader first"
               : strerror(errno);
  }
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || opened.st_dev != output->identity.device ||
      opened.st_ino != output->identity.inode) {
    close(fd);
    return "changed while it was checked";
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    return strerror(error);
  }
  output->fd = fd;
  return nullptr;
}

}  // namespace

bool IdentifyFile(const char* path, FileIdentity* identity) {
  *identity = FileIdentity{};
  struct stat status {};
  if (stat(path, &status) == 0) {
    identity->device = status.st_dev;
    identity->inode = status.st_ino;
    identity->exists = true;
    return true;
  }
  std::array<char, PATH_MAX> directory{};
  const char* name = nullptr;
  if (errno != ENOENT || !SplitPath(path, directory, &name)) {
    return false;
  }
  if (stat(directory.data(), &status) != 0) {
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  identity->device = status.st_dev;
  identity->inode = status.st_ino;
  identity->name = name;
  return true;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  if (a.device != b.device || a.inode != b.inode || a.exists != b.exists) {
    return false;
  }
  return a.exists || strcmp(a.name, b.name) == 0;
}

const char* LocateOutput(const char* given, OutputFile* output) {
  *output = OutputFile{};
  output->given = given;
  if (*given == '\0') {
    return strerror(ENOENT);
  }
  struct stat target {};
  if (stat(given, &target) != 0) {
    if (errno != ENOENT) {
      return strerror(errno);
    }
    const char* why = LocateNewFile(given, output);
    output->kind = why == nullptr ? OutputKind::kFile : OutputKind::kUnchecked;
    return why;
  }
  output->identity.device = target.st_dev;
  output->identity.inode = target.st_ino;
  output->identity.exists = true;
  output->mode = target.st_mode;
  const char* why = nullptr;
  if (S_ISREG(target.st_mode) && StandardDescriptorOf(output->identity) < 0) {
    why = LocateRegularFile(given, output);
    output->kind = OutputKind::kFile;
  } else if (S_ISREG(target.st_mode) || S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode)) {
    output->kind = OutputKind::kStream;
  } else {
    why = KindRefused(target.st_mode);
  }
  if (why != nullptr) {
    output->kind = OutputKind::kUnchecked;
  }
  return why;
}

const char* OpenOutput(OutputFile* output) {
  switch (output->kind) {
    case OutputKind::kFile:
      return DirectoryTakesNewFile(output->path);
    case OutputKind::kStream:
      return OpenStream(output);
    case OutputKind::kUnchecked:
      break;
  }
  return strerror(EINVAL);
}

int WriteOutput(const OutputFile& output, std::span<const uint8_t> bytes) {
  switch (output.kind) {
    case OutputKind::kFile:
      return WriteFileAtomically(output.path, bytes);
    case OutputKind::kStream:
      return output.fd >= 0 ? WriteAllBytes(output.fd, bytes) : EBADF;
    case OutputKind::kUnchecked:
      break;
  }
  return EINVAL;
}

void CloseOutput(OutputFile* output) {
  if (output->fd >= 0) {
    close(output->fd);
    output->fd = -1;
  }
}

PreviousContent CompareWithPrevious(const OutputFile& output, std::span<const uint8_t> bytes,
                                    int64_t* size) {
  if (output.kind != OutputKind::kFile || !output.existed) {
    return PreviousContent::kNone;
  }
  // Never through a link planted since, and never held by a FIFO put there.
  const int fd = open(output.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT ? PreviousContent::kNone : PreviousContent::kOther;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return PreviousContent::kOther;
  }
  *size = status.st_size;
  bool same = status.st_size == static_cast<off_t>(bytes.size());
  std::array<uint8_t, 4096> piece{};
  while (same && !bytes.empty()) {
    const ssize_t got = read(fd, piece.data(), std::min(piece.size(), bytes.size()));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    const auto length = static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    same = got > 0 && std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(length),
                                 bytes.begin());
    bytes = bytes.subspan(std::min(length, bytes.size()));
  }
  close(fd);
  return same ? PreviousContent::kSame : PreviousContent::kOther;
}
